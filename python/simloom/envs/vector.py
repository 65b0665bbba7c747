"""The vector environment under every task family: one Batch, Gymnasium's conventions.

A family (one folder each: mujoco/, dm_control/) builds the model and the
spaces, and says how actions reach the simulations and how an episode starts;
its tasks turn the bound arrays into observations, rewards, terminations and
infos for all environments at once. The rest is this shared layer, which a
family cannot skip: every Batch call (calls.py), the asynchronous APIs
(async_api.py), seeding, the time limit, the three autoreset modes, infos with
their `_key` masks (infos.py), rendering and closing.
"""

from __future__ import annotations

from dataclasses import replace
from typing import Any, Callable, NamedTuple

import mujoco
import numpy as np
from gymnasium import spaces
from gymnasium.error import AlreadyPendingCallError, NoAsyncCallError
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from simloom import _rules as rules
from simloom._bindings import Batch, SimulationError
from simloom.envs.async_api import PENDING_RESET, AsyncAPI, Group, PendingStep
from simloom.envs.calls import BatchCalls
from simloom.envs.copies import (EnvBatch, array_key, attach, detach, renderer_from,
                                 renderer_state)
from simloom.envs.infos import masked_info, merge_info, obs_row, put_obs, same_value
from simloom.envs.model_sync import ModelSync
from simloom.envs.pixels import pixel_class, positive, wants_pixels
from simloom.envs.render import FrameRenderer, check_render_mode, render_modes

NO_RESET_YET = "call reset() before step()"
NO_STEP_ASYNC = "step_wait() without step_async(): call step_async(actions) first"
PENDING_STEP = ("{name}() while a step_async() waits for its step_wait(): call step_wait() "
                "first to take that step's results")
BAD_ACTION_DTYPE = ("actions must be real numbers (bool, integer or floating dtype), got dtype {dtype}: "
                    "the tasks compute their rewards in the action's dtype")
# the kinds NumPy casts into ctrl as Gymnasium's tasks do: bool, signed, unsigned, floating
REAL_KINDS = "biuf"
# attributes that differ per environment (each a tuple already); the rest are shared
PER_ENV_ATTRS = ("np_random", "np_random_seed")
# what a single environment's attribute is called on the vector env
SINGLE_ATTRS = {"observation_space": "single_observation_space",
                "action_space": "single_action_space"}
# where rows_view's attributes are kept (row_keys), in the env's __dict__
ROW_KEYS = "_row_keys"


def rows_view(vector: BatchVectorEnv, names: tuple[str, ...], rows: Any) -> Any:
    """The task over some environments alone: the vector env's object, with every array
    of its Batch it holds (bind, expand) and the per-environment arrays in `names`
    replaced by their `rows`. An index (0) gives one environment's rows as views; an
    array of ids gives copies of those environments' rows, read now, with num_envs
    their count.

    A task's hooks index the environments' axis first (`qpos[..., 0]`, `xpos[rows,
    body, :]`, sums over axis=-1), so the same hooks compute those environments'
    numbers alone, and read no other environment's rows. It shares the vector env's
    settings and Batch, and never closes them.
    """
    view = object.__new__(type(vector))
    own = view.__dict__
    own.update(vector.__dict__)
    for key in row_keys(vector, names):
        own[key] = own[key][rows]
    if not np.isscalar(rows):
        view.num_envs = len(rows)
    view.closed = True
    return view


def row_keys(vector: BatchVectorEnv, names: tuple[str, ...]) -> tuple[str, ...]:
    """The attributes rows_view replaces, found once (two views a step, with a few dozen
    attributes to look through, would cost a send and its recv more than the rest of
    their Python): the vector env forgets them when one of its attributes is set, and
    they are found again when its Batch hands out another array."""
    handed = vector.batch.handed_out() if hasattr(vector.batch, "handed_out") else {}
    found = vector.__dict__.setdefault(ROW_KEYS, {})
    known = found.get(names)
    if known is not None and known[0] == len(handed):
        return known[1]
    # an array that owns its memory is none the Batch handed out (those are views of
    # the Batch's memory): only views are looked up
    keys = tuple(key for key, value in vector.__dict__.items()
                 if isinstance(value, np.ndarray) and value.ndim and (
                     key in names or (value.base is not None and array_key(value) in handed)))
    found[names] = (len(handed), keys)
    return keys


def settled(step: PendingStep | None) -> PendingStep | None:
    """A step whose physics ran, without its handle: what a copy of the env holds."""
    return None if step is None else replace(step, handle=None)


class StepResult(NamedTuple):
    """What step() returns, one row per environment (a tuple, as Gymnasium's)."""

    obs: Any
    reward: np.ndarray
    terminated: np.ndarray
    truncated: np.ndarray
    info: dict[str, Any]


class ResetResult(NamedTuple):
    """What reset() returns (a tuple, as Gymnasium's)."""

    obs: Any
    info: dict[str, Any]


class BatchVectorEnv(BatchCalls, AsyncAPI, VectorEnv):
    """N environments of one task in one simloom.Batch.

    A family subclass creates `self.batch` and `self.model`, then calls
    `_set_spaces` and `_set_renderer`, and implements `_act` and `_reset_rows`;
    a task implements the hooks (`_before`, `_observe`, `_evaluate`, `_reset_info`).

    Every task class that is registered names gymnasium's VectorEnv among its
    direct bases as well (it is in the MRO already, so C3 keeps the order): some
    RL libraries (skrl's wrap_env) tell a Gymnasium vector env by a gymnasium
    class among the direct bases of the env's class.

    Args:
      num_envs: int >= 1, the number of environments (simulations of the Batch).
      max_episode_steps: int or None; an episode is truncated after this many steps.
      autoreset_mode: Gymnasium's AutoresetMode (or its name): NEXT_STEP, SAME_STEP or
        DISABLED.
      render_mode: None, "rgb_array", "depth_array", "rgbd_tuple" or "human".
      batch_size: int in [1, num_envs], what recv() returns; None for num_envs.
      mujoco_timers: bool; False clears MuJoCo's timer callback for each Batch call.

    Raises:
      ValueError: num_envs < 1, a batch_size out of range or an unknown render_mode.
      RuntimeError: render_mode "human" where no window can be opened.
    """

    batch: Batch
    model: mujoco.MjModel

    def __new__(cls, *args: Any, **kwargs: Any) -> BatchVectorEnv:
        # pixel observations (pixels=, frame_stack=, ...) are a layer of their own,
        # put over the task's class when asked for
        if wants_pixels(kwargs):
            cls = pixel_class(cls)
        return super().__new__(cls)

    def __init__(self, *, num_envs: int, max_episode_steps: int | None,
                 autoreset_mode: str | AutoresetMode, render_mode: str | None,
                 batch_size: int | None = None, mujoco_timers: bool = False):
        super().__init__()
        check_render_mode(render_mode)
        num_envs = positive("num_envs", num_envs)
        batch_size = num_envs if batch_size is None else int(batch_size)
        if not 1 <= batch_size <= num_envs:
            raise ValueError(f"batch_size must be in [1, num_envs={num_envs}], got {batch_size}")
        self.num_envs = num_envs
        self.batch_size = batch_size
        # MuJoCo's process-wide timer callback is cleared for each Batch call
        # unless True (see docs/envs/index.md)
        self._init_calls(mujoco_timers)
        self._pending: PendingStep | None = None        # Gymnasium's step_async
        self._init_async(num_envs)
        self.max_episode_steps = max_episode_steps
        self.autoreset_mode = AutoresetMode(autoreset_mode)
        self.render_mode = render_mode
        self._rngs: list[np.random.Generator | None] = [None] * num_envs
        self._seeds: list[int | None] = [None] * num_envs
        self._elapsed = np.zeros(num_envs, dtype=np.int64)
        self._autoreset = np.zeros(num_envs, dtype=np.bool_)
        self._started = False
        self._renderer: FrameRenderer | None = None
        # set by the family once its Batch is made: writes to self.model reach the Batch
        self._model_sync: ModelSync | None = None

    def _set_spaces(self, single_action_space: spaces.Box,
                    single_observation_space: spaces.Space) -> None:
        self.single_action_space = single_action_space
        self.action_space = batch_space(single_action_space, self.num_envs)
        self.single_observation_space = single_observation_space
        self.observation_space = batch_space(single_observation_space, self.num_envs)
        self.metadata = {
            "render_modes": render_modes(),
            "render_fps": int(np.round(1.0 / self.dt)),
            "autoreset_mode": self.autoreset_mode,
        }

    def _set_renderer(self, renderer: FrameRenderer) -> None:
        """Made with the env, so that bad camera options fail here; its OpenGL contexts
        are made at the first render() call."""
        self._renderer = renderer

    @property
    def dt(self) -> float:
        """Simulated seconds per env step, as the single env's `dt`; each family defines it.

        Returns:
          float: the control step, the model's timestep times the substeps per step.
        """
        raise NotImplementedError

    # -- seeding --------------------------------------------------------------

    # one per environment, as SyncVectorEnv's
    @property  # type: ignore[misc]
    def np_random(self) -> tuple[np.random.Generator, ...]:  # type: ignore[override]
        return tuple(self._rng(i) for i in range(self.num_envs))

    @property
    def np_random_seed(self) -> tuple[int | None, ...]:  # type: ignore[override]
        for i in range(self.num_envs):
            self._rng(i)
        return tuple(self._seeds)

    def _rng(self, i: int) -> np.random.Generator:
        if self._rngs[i] is None:
            self._rngs[i], self._seeds[i] = seeding.np_random()
        return self._rngs[i]  # type: ignore[return-value]

    def _seed(self, seed: int | list[int | None] | None, mask: np.ndarray) -> None:
        seeds = rules.env_seeds(seed, self.num_envs)
        for i in np.flatnonzero(mask):
            if seeds[i] is not None:
                self._rngs[i], self._seeds[i] = seeding.np_random(seeds[i])

    # -- reset ----------------------------------------------------------------

    def reset(self, *, seed: int | list[int | None] | None = None,
              options: dict[str, Any] | None = None) -> ResetResult:
        self._refuse_pending("reset")
        self._settle()
        mask = self._reset_now(seed, options)
        # the bound fields of the others still hold their last step: their rows
        # come out as that step returned them
        return ResetResult(self._observe(slice(None)), masked_info(self._reset_info(), mask))

    def _reset_now(self, seed, options) -> np.ndarray:
        mask = self._reset_mask(options)
        self._sync_model(assets=True)
        self._seed(seed, mask)
        self._reset_envs(mask)
        self._autoreset[mask] = False
        self._started = True
        return mask

    def _reset_mask(self, options: dict[str, Any] | None) -> np.ndarray:
        mask = rules.pop_reset_mask(options, self.num_envs)
        return np.ones(self.num_envs, dtype=np.bool_) if mask is None else mask

    def _reset_envs(self, mask: np.ndarray) -> None:
        ids = np.flatnonzero(mask)
        self._reset_rows(ids, mask, [self._rng(int(i)) for i in ids])
        self._elapsed[ids] = 0

    def _settle(self) -> None:
        """Waits out steps still in flight (their results are dropped), for a sync call.

        Every one is waited for before the first error among them is raised."""
        pending = [self._pending] + [group.step for group in self._groups]
        handles = [step.handle for step in pending if step is not None and step.handle is not None]
        error: BaseException | None = None
        for handle in handles:
            try:
                handle.wait()
            except BaseException as exc:  # noqa: BLE001 - raised below, once all are done
                error = error or exc
                if not isinstance(exc, SimulationError):
                    break   # Ctrl-C: the steps stay in flight, and their records with them
        else:
            self._pending, self._groups, self._ready = None, [], []
            self._busy[:] = False
        self._restore_timers()
        if error is not None:
            raise error

    def _in_flight(self) -> bool:
        return self._pending is not None or bool(self._groups)

    # -- step -----------------------------------------------------------------

    def step(self, actions: Any) -> StepResult:
        self._refuse_pending("step")
        self._settle()
        return self._complete(self._begin(actions, wait=True))

    def step_async(self, actions: Any) -> None:
        """Gymnasium's asynchronous step: the physics runs until step_wait().

        Args:
          actions: (num_envs, *action_shape) array of a real dtype, one row per
            environment.

        Raises:
          AlreadyPendingCallError: a step_async() already waits for its step_wait().
          TypeError: actions of a non-real dtype.
          ValueError: actions of the wrong shape.
        """
        self._refuse_pending("step_async")
        self._settle()
        self._pending = self._begin(actions, wait=False)

    def step_wait(self, **kwargs: Any) -> StepResult:
        """The results of the step step_async() started, once its physics ran.

        Args:
          **kwargs: Gymnasium's (a timeout it passes); unused, as the step is one call.

        Returns:
          StepResult: (obs, reward, terminated, truncated, info) of all num_envs
          environments, as step() gives them: obs batched as observation_space,
          reward a float array of shape (num_envs,), terminated and truncated
          bool arrays of shape (num_envs,), info a dict of arrays of num_envs rows
          with a bool `_key` mask beside each key.

        Raises:
          NoAsyncCallError: no step_async() is waiting for its results.
          SimulationError: simulations failed in the step; its `failed` (int64)
            names them. The step is over: reset those environments.
          KeyboardInterrupt: Ctrl-C during the wait; the step stays in flight and
            step_wait() can be called again.
        """
        step = self._pending
        if step is None:
            raise NoAsyncCallError(NO_STEP_ASYNC, "step")
        try:
            if step.handle is not None:
                step.handle.wait()
        except SimulationError:
            self._pending = None   # the step ran: its failed environments are named
            self._restore_timers()
            raise
        # only now: after Ctrl-C the step stays pending (with MuJoCo's timers as they
        # are) even where its physics has finished meanwhile, and step_wait() can be
        # called again
        self._pending = None
        self._restore_timers()
        return self._complete(step)

    def _refuse_pending(self, name: str) -> None:
        if self._pending is not None:
            raise AlreadyPendingCallError(PENDING_STEP.format(name=name), "step")

    def _check_actions(self, actions: Any, count: int) -> np.ndarray:
        if not self._started:
            raise RuntimeError(NO_RESET_YET)
        actions = np.asarray(actions)
        if actions.dtype.kind not in REAL_KINDS:
            raise TypeError(BAD_ACTION_DTYPE.format(dtype=actions.dtype))
        expected = (count, *(self.single_action_space.shape or ()))
        if actions.shape != expected:
            raise ValueError(f"actions must have shape {expected}, got {actions.shape}")
        return actions

    def _begin(self, actions: Any, wait: bool) -> PendingStep:
        """The first half of a step of every environment: checks, then the one dispatch."""
        actions = self._check_actions(actions, self.num_envs)
        if self.autoreset_mode == AutoresetMode.DISABLED and self._autoreset.any():
            raise RuntimeError(PENDING_RESET.format(ids=np.flatnonzero(self._autoreset)))
        resetting = None
        if self.autoreset_mode == AutoresetMode.NEXT_STEP and self._autoreset.any():
            resetting = self._autoreset.copy()
        return self._launch_step(actions, resetting, wait)

    def _launch_step(self, actions: np.ndarray, resetting: np.ndarray | None,
                     wait: bool) -> PendingStep:
        """Steps the environments not in `resetting` (None: all) and resets those in it."""
        before = self._before()
        if resetting is None:
            handle = self._dispatch(actions, None, None, wait)
            self._elapsed += 1
            return PendingStep(actions, None, None, before, handle)
        stepping = ~resetting
        handle = None
        if self._launch is not None:
            handle = self._dispatch(actions, stepping, (np.flatnonzero(resetting), resetting), wait)
        else:
            # a family without the one-dispatch hook: its step, then its reset
            if stepping.any():
                self._act(actions, stepping)
            self._reset_envs(resetting)
        self._elapsed[stepping] += 1
        return PendingStep(actions, stepping, resetting, before, handle)

    def _dispatch(self, actions: np.ndarray, stepping: np.ndarray | None,
                  resets: tuple[np.ndarray, np.ndarray] | None, wait: bool) -> Any:
        if self._launch is None:
            if not wait:
                raise NotImplementedError(f"{type(self).__name__} cannot step asynchronously")
            self._act(actions, stepping)
            return None
        rngs = None
        if resets is not None:
            self._elapsed[resets[0]] = 0
            rngs = [self._rng(int(i)) for i in resets[0]]
        return self._launch(actions, stepping, resets, rngs, wait)

    def _complete(self, step: PendingStep) -> StepResult:
        """The second half: observations, rewards and infos once the physics ran."""
        if self._launch is not None and step.resetting is not None:
            self._after_reset(np.flatnonzero(step.resetting))
        if step.resetting is None:
            result = self._finish_all(step)
        else:
            result = self._finish_next(step)
        self._autoreset = result.terminated | result.truncated
        return result

    def _truncated(self) -> np.ndarray:
        if self.max_episode_steps is None:
            return np.zeros(self.num_envs, dtype=np.bool_)
        return self._elapsed >= self.max_episode_steps

    def _finish_all(self, step: PendingStep):
        obs = self._observe(slice(None))
        reward, terminated, info = self._evaluate(step.before, step.actions)
        truncated = self._truncated()
        if self.autoreset_mode == AutoresetMode.SAME_STEP:
            return self._same_step_resets(obs, reward, terminated, truncated, info)
        everyone = np.ones(self.num_envs, dtype=np.bool_)
        return StepResult(obs, reward, terminated, truncated, masked_info(info, everyone))

    def _finish_next(self, step: PendingStep):
        stepping, resetting = step.stepping, step.resetting
        assert stepping is not None and resetting is not None, "a step that resets has its masks"
        obs = self._observe(slice(None))
        reward, terminated, info = self._evaluate(step.before, step.actions)
        truncated = self._truncated() & stepping
        reward[resetting] = 0.0
        terminated[resetting] = False
        infos: dict[str, Any] = {}
        merge_info(infos, info, stepping)
        merge_info(infos, self._reset_info(), resetting)
        return StepResult(obs, reward, terminated, truncated, infos)

    def _same_step_resets(self, obs, reward, terminated, truncated, info):
        done = terminated | truncated
        if not done.any():
            everyone = np.ones(self.num_envs, dtype=np.bool_)
            return StepResult(obs, reward, terminated, truncated, masked_info(info, everyone))
        ids = np.flatnonzero(done)
        final_obs = np.full(self.num_envs, None, dtype=object)
        for i in ids:
            final_obs[i] = self._final_obs_row(obs, int(i))
        infos: dict[str, Any] = {
            "final_obs": final_obs, "_final_obs": done.copy(),
            "final_info": masked_info(info, done), "_final_info": done.copy(),
        }
        self._reset_envs(done)
        put_obs(obs, ids, self._observe(ids))
        merge_info(infos, info, ~done)
        merge_info(infos, self._reset_info(), done)
        return StepResult(obs, reward, terminated, truncated, infos)

    # -- family hooks ---------------------------------------------------------

    def _act(self, actions: np.ndarray, mask: np.ndarray | None) -> None:
        """Applies the actions of the environments in `mask` (all if None) and steps them."""
        raise NotImplementedError

    # optional: a family that sets it steps and resets in one dispatch and can
    # step asynchronously. Called as _launch(actions, stepping, resets, rngs, wait):
    # applies the actions of `stepping` (all if None) and in one Batch call (through
    # _call, or _start_async when not wait) steps them and resets resets=(ids, mask)
    # (or none), each drawing from its own generator in rngs; returns the AsyncStep
    # when not wait. _after_reset(ids) follows once the physics ran.
    _launch: Callable[..., Any] | None = None

    def _after_reset(self, ids: np.ndarray) -> None:
        """Fields a reset leaves that the task sets itself, once the reset ran."""

    def _reset_rows(self, ids: np.ndarray, mask: np.ndarray,
                    rngs: list[np.random.Generator]) -> None:
        """Resets environments `ids` (`mask` as a mask), each drawing from its own generator."""
        raise NotImplementedError

    # -- task hooks -----------------------------------------------------------

    def _before(self) -> dict[str, Any]:
        """What the rewards need from the state before the step, for every environment."""
        return {}

    def _observe(self, rows: Any) -> Any:
        """Observations of the selected rows (a slice, a mask or indices): an array, or a
        dict of arrays for a Dict observation space."""
        raise NotImplementedError

    def _evaluate(self, before: dict[str, Any], actions: np.ndarray):
        """(reward, terminated, info) for every environment after a step."""
        raise NotImplementedError

    def _reset_info(self) -> dict[str, np.ndarray]:
        return {}

    def _final_obs_row(self, obs: Any, i: int) -> Any:
        """The last observation of environment i's episode, as its single env returns it."""
        return obs_row(obs, i)

    # -- rendering ------------------------------------------------------------

    def render(self) -> tuple[np.ndarray, ...] | None:
        if self.render_mode is None:
            return None
        assert self._renderer is not None
        self._sync_model()
        try:
            return self._renderer.frames(self.batch.bind("state"), self._drawn_hfield_data())
        finally:
            # what drawing puts into the model (an environment's colours) is not a write
            if self._model_sync is not None:
                self._model_sync.accept(self._model_sync.watch.changed_fields())

    def set_const(self) -> None:
        """mj_setConst on `model`, then every environment's derived constants (body_subtreemass,
        dof_invweight0, ...) from its own model values: writes to the model's masses,
        inertias or lengths reach the derived constants only through it, as on one MjModel."""
        self._settle()
        assert self._model_sync is not None
        self._model_sync.set_const()

    def _drawn_hfield_data(self) -> np.ndarray | None:
        """The environments' own height fields, (N, nhfielddata), where they have them."""
        return None

    # -- SyncVectorEnv's attribute access -------------------------------------

    def get_attr(self, name: str) -> tuple[Any, ...]:
        """One value per environment, as SyncVectorEnv gives: shared attributes repeated.

        Args:
          name: str, an attribute of the env (np_random per environment).

        Returns:
          tuple: num_envs values.
        """
        if name in PER_ENV_ATTRS:
            return tuple(getattr(self, name))
        return (getattr(self, SINGLE_ATTRS.get(name, name)),) * self.num_envs

    def call(self, name: str, *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        """Calls `name` once for all environments; `call("render")` is render()'s frames.

        Args:
          name: str, a method or attribute of the env.
          *args: passed to the method.
          **kwargs: passed to the method.

        Returns:
          tuple: num_envs results (a shared method's one result repeated, an
          attribute's values as get_attr gives them).
        """
        if name == "render":
            return self.render() or ()
        values = self.get_attr(name)
        if name in PER_ENV_ATTRS or not callable(values[0]):
            return values
        return (values[0](*args, **kwargs),) * self.num_envs

    def set_attr(self, name: str, values: Any) -> None:
        """Sets `name` per environment (np_random) or, for a shared attribute, once: then
        every environment must be given the same value.

        Args:
          name: str, the attribute.
          values: one value for all, or a list or tuple of num_envs values.

        Raises:
          ValueError: a list of another length, or different values for a shared
            attribute.
        """
        if not isinstance(values, (list, tuple)):
            values = [values] * self.num_envs
        if len(values) != self.num_envs:
            raise ValueError("Values must be a list or tuple with length equal to the number of "
                             f"environments. Got `{len(values)}` values for {self.num_envs} environments.")
        if name == "np_random":
            for i, rng in enumerate(values):
                self._rngs[i], self._seeds[i] = rng, None
            return
        if name in PER_ENV_ATTRS or not all(same_value(v, values[0]) for v in values[1:]):
            raise ValueError(f"{name!r} is shared by all {self.num_envs} environments of the batch: "
                             "set_attr takes one value for it (or the same value for each)")
        setattr(self, SINGLE_ATTRS.get(name, name), values[0])

    def close_extras(self, **kwargs: Any) -> None:
        """Waits out a step in flight (MuJoCo's timer callback comes back) and closes the
        renderers; close() calls it.

        Args:
          **kwargs: Gymnasium's close() options; unused.
        """
        # also run by __del__ on an env whose __init__ failed before it made the renderer;
        # a step in flight is waited out, so that MuJoCo's timer callback is put back
        if getattr(self, "batch", None) is not None and hasattr(self, "_groups"):
            self._settle()
        renderer = getattr(self, "_renderer", None)
        if renderer is not None:
            renderer.close()
            self._renderer = None

    # -- copies: pickle and copy.deepcopy --------------------------------------

    def __getstate__(self) -> dict[str, Any]:
        """The env without what lives only in this process: the views of its Batch become
        the calls that made them, steps in flight are finished (their results still to be
        taken, by this env and by the copy), and the renderer its arguments."""
        for step in [self._pending, *(group.step for group in self._groups)]:
            if step is not None and step.handle is not None:
                step.handle.wait()
        handed = self.batch.handed_out() if isinstance(self.batch, EnvBatch) else {}
        state = {key: detach(value, handed, f"{type(self).__name__}.{key}")
                 for key, value in self.__dict__.items() if key not in ("_renderer", ROW_KEYS)}
        state["_pending"] = settled(self._pending)
        state["_groups"] = [Group(group.ids, replace(group.step, handle=None))
                            for group in self._groups]
        state["_timers_cleared"] = False
        renderer = self.__dict__.get("_renderer")
        state["_renderer"] = None if renderer is None else renderer_state(renderer, handed)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        batch = state["batch"]
        renderer = state.pop("_renderer")
        self.__dict__.update(attach(state, batch))
        self._renderer = None if renderer is None else renderer_from(renderer, batch)

    def __setattr__(self, name: str, value: Any) -> None:
        # an attribute set may add or replace an array rows_view slices
        self.__dict__.pop(ROW_KEYS, None)
        super().__setattr__(name, value)

    def __delattr__(self, name: str) -> None:
        self.__dict__.pop(ROW_KEYS, None)
        super().__delattr__(name)

    def __del__(self) -> None:
        if not getattr(self, "closed", True):
            self.close()
