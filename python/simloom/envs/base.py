"""The vector environment under every task family: one Batch, Gymnasium's conventions.

A family (one folder each, as mujoco/) builds the Batch and the spaces, and says
how actions reach the simulations and how a reset state is drawn; its tasks turn
the bound arrays into observations, rewards, terminations and infos for all
environments at once. This module holds the rest: seeding, the time limit, the
three autoreset modes, infos with their `_key` masks, and rendering.
"""

from __future__ import annotations

from typing import Any, Callable

import mujoco
import numpy as np
from gymnasium import spaces
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from simloom import _bindings
from simloom import _rules as rules
from simloom._bindings import Batch
from simloom.envs.pixels import pixel_class, wants_pixels
from simloom.envs.render import FrameRenderer, check_render_mode, render_modes

NO_RESET_YET = "call reset() before step()"
BAD_ACTION_DTYPE = ("actions must be real numbers (bool, integer or floating dtype), got dtype {dtype}: "
                    "the tasks compute their rewards in the action's dtype")
# the kinds NumPy casts into ctrl as Gymnasium's tasks do: bool, signed, unsigned, floating
REAL_KINDS = "biuf"
# attributes that differ per environment (each a tuple already); the rest are shared
PER_ENV_ATTRS = ("np_random", "np_random_seed")
# what a single environment's attribute is called on the vector env
SINGLE_ATTRS = {"observation_space": "single_observation_space",
                "action_space": "single_action_space"}
PENDING_RESET = (
    "with autoreset_mode=DISABLED, environments {ids} ended and must be reset "
    "(reset(options={{'reset_mask': mask}})) before they are stepped again"
)


def merge_info(infos: dict[str, Any], part: dict[str, np.ndarray], mask: np.ndarray) -> None:
    """Adds the rows of `part` selected by `mask` to `infos`, with `_key` masks.

    Rows not selected keep what they had, zero where a key is new: what
    Gymnasium's vector envs build one environment at a time; no row, no key.
    """
    if not mask.any():
        return
    everyone = not infos and mask.all()
    for key, value in part.items():
        if everyone:
            # every row: the task's arrays are fresh, so they are the infos themselves
            infos[key], infos[f"_{key}"] = value, mask.copy()
        elif key in infos:
            infos[key][mask] = value[mask]
            infos[f"_{key}"] |= mask
        else:
            # as Gymnasium fills the rows that did not report: zero, or None for objects
            array = (np.full(value.shape, None, dtype=object) if value.dtype == object
                     else np.zeros_like(value))
            array[mask] = value[mask]
            infos[key], infos[f"_{key}"] = array, mask.copy()


def same_value(a: Any, b: Any) -> bool:
    if a is b:
        return True
    try:
        return bool(np.all(a == b))
    except (TypeError, ValueError):
        return False


def obs_row(obs: Any, i: int) -> Any:
    """One environment's observation (a copy), of an array or a dict of arrays."""
    if isinstance(obs, dict):
        return {key: value[i].copy() for key, value in obs.items()}
    return obs[i].copy()


def put_obs(obs: Any, rows: np.ndarray, part: Any) -> None:
    if isinstance(obs, dict):
        for key, value in obs.items():
            value[rows] = part[key]
    else:
        obs[rows] = part


class _Step:
    """One step in the making: what its second half needs once the physics ran."""

    def __init__(self, actions, stepping, resetting, before, handle):
        self.actions, self.stepping, self.resetting = actions, stepping, resetting
        self.before, self.handle = before, handle


def masked_info(part: dict[str, np.ndarray], mask: np.ndarray) -> dict[str, Any]:
    infos: dict[str, Any] = {}
    merge_info(infos, part, mask)
    return infos


class BatchVectorEnv(VectorEnv):
    """N environments of one task in one simloom.Batch.

    A family subclass creates `self.batch` and `self.model`, then calls
    `_set_spaces` and `_set_renderer`, and implements `_act` and `_reset_rows`;
    a task implements the hooks (`_before`, `_observe`, `_evaluate`, `_reset_info`).
    """

    batch: Batch
    model: mujoco.MjModel

    def __init_subclass__(cls, **kwargs: Any) -> None:
        # Some RL libraries (skrl's wrap_env) tell a Gymnasium vector env by a
        # gymnasium class among the direct bases of the env's class: every task
        # class names VectorEnv there too (it is already in the MRO, so C3 keeps it).
        super().__init_subclass__(**kwargs)
        if VectorEnv not in cls.__bases__:
            cls.__bases__ = (*cls.__bases__, VectorEnv)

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
        batch_size = num_envs if batch_size is None else int(batch_size)
        if not 1 <= batch_size <= num_envs:
            raise ValueError(f"batch_size must be in [1, num_envs={num_envs}], got {batch_size}")
        self.num_envs = num_envs
        self.batch_size = batch_size
        # MuJoCo's process-wide timer callback is cleared for each Batch call
        # unless True (see docs/envs/index.md)
        self.mujoco_timers = bool(mujoco_timers)
        self._timers_cleared = False
        self._pending: _Step | None = None        # Gymnasium's step_async
        # the send() in flight: at most one, so that the env reads and writes its
        # arrays only while no simulation runs
        self._groups: list[tuple[np.ndarray, _Step]] = []
        self._ready: list[tuple] = []             # received results not yet returned
        self._busy = np.zeros(num_envs, dtype=np.bool_)  # sent or awaiting recv
        self.max_episode_steps = max_episode_steps
        self.autoreset_mode = AutoresetMode(autoreset_mode)
        self.render_mode = render_mode
        self._rngs: list[np.random.Generator | None] = [None] * num_envs
        self._seeds: list[int | None] = [None] * num_envs
        self._elapsed = np.zeros(num_envs, dtype=np.int64)
        self._autoreset = np.zeros(num_envs, dtype=np.bool_)
        self._started = False
        self._renderer: FrameRenderer | None = None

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
              options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        self._settle()
        mask = self._reset_now(seed, options)
        # the bound fields of the others still hold their last step: their rows
        # come out as that step returned them
        return self._observe(slice(None)), masked_info(self._reset_info(), mask)

    def _reset_now(self, seed, options) -> np.ndarray:
        mask = self._reset_mask(options)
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

    # -- Batch calls ------------------------------------------------------------

    def _call(self, method: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        """A Batch call, with MuJoCo's timer callback cleared for its span unless mujoco_timers."""
        if self.mujoco_timers:
            return method(*args, **kwargs)
        cleared = _bindings.set_mujoco_timers(False)
        try:
            return method(*args, **kwargs)
        finally:
            if cleared:
                _bindings.set_mujoco_timers(True)

    def _start_async(self, method: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        """A Batch call left running; the timers stay cleared until _async_done()."""
        if not self.mujoco_timers and not self._timers_cleared:
            self._timers_cleared = bool(_bindings.set_mujoco_timers(False))
        return method(*args, **kwargs)

    def _async_done(self) -> None:
        if self._timers_cleared and self._pending is None and not self._groups:
            _bindings.set_mujoco_timers(True)
            self._timers_cleared = False

    def _settle(self) -> None:
        """Waits out steps still in flight (their results are dropped), for a sync call."""
        pending = [self._pending] + [step for _, step in self._groups]
        self._pending, self._groups, self._ready = None, [], []
        self._busy[:] = False
        try:
            for step in pending:
                if step is not None and step.handle is not None:
                    step.handle.wait()
        finally:
            self._async_done()

    # -- step -----------------------------------------------------------------

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray,
                                          dict[str, Any]]:
        self._settle()
        return self._complete(self._begin(actions, wait=True))

    def step_async(self, actions: Any) -> None:
        """Gymnasium's asynchronous step: the physics runs until step_wait()."""
        self._settle()
        self._pending = self._begin(actions, wait=False)

    def step_wait(self, **kwargs: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray,
                                                dict[str, Any]]:
        if self._pending is None:
            raise RuntimeError("step_wait() without step_async()")
        step, self._pending = self._pending, None
        try:
            if step.handle is not None:
                step.handle.wait()
        finally:
            self._async_done()
        return self._complete(step)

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

    def _begin(self, actions: Any, wait: bool) -> _Step:
        """The first half of a step of every environment: checks, then the one dispatch."""
        actions = self._check_actions(actions, self.num_envs)
        if self.autoreset_mode == AutoresetMode.DISABLED and self._autoreset.any():
            raise RuntimeError(PENDING_RESET.format(ids=np.flatnonzero(self._autoreset)))
        resetting = None
        if self.autoreset_mode == AutoresetMode.NEXT_STEP and self._autoreset.any():
            resetting = self._autoreset.copy()
        return self._launch_step(actions, resetting, wait)

    def _launch_step(self, actions: np.ndarray, resetting: np.ndarray | None,
                     wait: bool) -> _Step:
        """Steps the environments not in `resetting` (None: all) and resets those in it."""
        before = self._before()
        if resetting is None:
            handle = self._dispatch(actions, None, None, wait)
            self._elapsed += 1
            return _Step(actions, None, None, before, handle)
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
        return _Step(actions, stepping, resetting, before, handle)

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

    def _complete(self, step: _Step):
        """The second half: observations, rewards and infos once the physics ran."""
        if self._launch is not None and step.resetting is not None:
            self._after_reset(np.flatnonzero(step.resetting))
        if step.resetting is None:
            result = self._finish_all(step)
        else:
            result = self._finish_next(step)
        self._autoreset = result[2] | result[3]
        return result

    def _truncated(self) -> np.ndarray:
        if self.max_episode_steps is None:
            return np.zeros(self.num_envs, dtype=np.bool_)
        return self._elapsed >= self.max_episode_steps

    def _finish_all(self, step: _Step):
        obs = self._observe(slice(None))
        reward, terminated, info = self._evaluate(step.before, step.actions)
        truncated = self._truncated()
        if self.autoreset_mode == AutoresetMode.SAME_STEP:
            return self._same_step_resets(obs, reward, terminated, truncated, info)
        everyone = np.ones(self.num_envs, dtype=np.bool_)
        return obs, reward, terminated, truncated, masked_info(info, everyone)

    def _finish_next(self, step: _Step):
        stepping, resetting = step.stepping, step.resetting
        obs = self._observe(slice(None))
        reward, terminated, info = self._evaluate(step.before, step.actions)
        truncated = self._truncated() & stepping
        reward[resetting] = 0.0
        terminated[resetting] = False
        infos: dict[str, Any] = {}
        merge_info(infos, info, stepping)
        merge_info(infos, self._reset_info(), resetting)
        return obs, reward, terminated, truncated, infos

    def _same_step_resets(self, obs, reward, terminated, truncated, info):
        done = terminated | truncated
        if not done.any():
            everyone = np.ones(self.num_envs, dtype=np.bool_)
            return obs, reward, terminated, truncated, masked_info(info, everyone)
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
        return obs, reward, terminated, truncated, infos

    # -- EnvPool's asynchronous API -------------------------------------------

    def async_reset(self, *, seed: int | list[int | None] | None = None,
                    options: dict[str, Any] | None = None) -> None:
        """Resets the environments (all, or options["reset_mask"]); recv() returns them."""
        self._check_async_mode()
        self._settle()
        ids = np.flatnonzero(self._reset_now(seed, options))
        obs = self._observe(ids)
        rows = {key: value[ids] for key, value in self._reset_info().items()}
        zeros = np.zeros(len(ids), dtype=np.bool_)
        self._ready.append((ids, obs, np.zeros(len(ids)), zeros, zeros.copy(), rows))
        self._busy[ids] = True

    def send(self, actions: Any, env_id: Any = None) -> None:
        """Starts a step of the environments env_id (all if None), actions[j] for env_id[j]."""
        self._check_async_mode()
        if self._pending is not None:
            raise RuntimeError("send() while a step_async() waits for step_wait()")
        ids = self._check_env_ids(env_id)
        actions = self._check_actions(actions, len(ids))
        # the step in flight finishes first (the Batch runs one call at a time):
        # its results are made now, while no simulation runs
        while self._groups:
            self._ready.append(self._receive_group())
        group = np.zeros(self.num_envs, dtype=np.bool_)
        group[ids] = True
        if self.autoreset_mode == AutoresetMode.DISABLED and (self._autoreset & group).any():
            raise RuntimeError(PENDING_RESET.format(ids=np.flatnonzero(self._autoreset & group)))
        full = np.zeros((self.num_envs, *actions.shape[1:]), dtype=actions.dtype)
        full[ids] = actions
        resetting = group & self._autoreset
        stepping = group & ~resetting
        before = self._before()
        resets = (np.flatnonzero(resetting), resetting) if resetting.any() else None
        handle = self._dispatch(full, stepping, resets, wait=False)
        self._elapsed[stepping] += 1
        self._busy[ids] = True
        self._groups.append((ids, _Step(full, stepping, resetting, before, handle)))

    def recv(self):
        """The next batch_size results, oldest sends first: (obs, reward, terminated,
        truncated, info) with info["env_id"] the environment of each row. Waits for the
        step in flight when the results at hand are fewer."""
        while sum(len(part[0]) for part in self._ready) < self.batch_size:
            if not self._groups:
                raise RuntimeError("recv() with fewer than batch_size environments sent")
            self._ready.append(self._receive_group())
        taken, need = [], self.batch_size
        while need:
            part = self._ready[0]
            if len(part[0]) <= need:
                taken.append(self._ready.pop(0))
            else:
                taken.append(self._rows(part, slice(0, need)))
                self._ready[0] = self._rows(part, slice(need, None))
            need -= len(taken[-1][0])
        ids = np.concatenate([part[0] for part in taken])
        self._busy[ids] = False
        obs, reward, terminated, truncated = (np.concatenate([part[k] for part in taken])
                                              for k in range(1, 5))
        keys = list(dict.fromkeys(key for part in taken for key in part[5]))
        info = {key: np.concatenate([self._info_rows(part, key) for part in taken])
                for key in keys}
        info["env_id"] = ids.astype(np.int32)
        info["elapsed_step"] = self._elapsed[ids].astype(np.int32)
        return obs, reward, terminated, truncated, info

    def _receive_group(self) -> tuple:
        ids, step = self._groups.pop(0)
        try:
            step.handle.wait()
        finally:
            self._async_done()
        if step.resetting.any():
            self._after_reset(np.flatnonzero(step.resetting))
        obs = self._observe(ids)
        reward, terminated, info = self._evaluate(step.before, step.actions)
        truncated = self._truncated() & step.stepping
        reward[step.resetting] = 0.0
        terminated[step.resetting] = False
        reset_info = self._reset_info() if step.resetting.any() else {}
        rows = {}
        for key in dict.fromkeys([*info, *reset_info]):
            like = info[key] if key in info else reset_info[key]
            value = np.zeros_like(like)
            if key in info:
                value[step.stepping] = info[key][step.stepping]
            if key in reset_info:
                value[step.resetting] = reset_info[key][step.resetting]
            rows[key] = value[ids]
        done = terminated | truncated
        self._autoreset[ids] = done[ids]
        return ids, obs, reward[ids], terminated[ids], truncated[ids], rows

    @staticmethod
    def _rows(part: tuple, rows: slice) -> tuple:
        return (*(value[rows] for value in part[:5]), {k: v[rows] for k, v in part[5].items()})

    @staticmethod
    def _info_rows(part: tuple, key: str) -> np.ndarray:
        if key in part[5]:
            return part[5][key]
        return np.zeros(len(part[0]))

    def _check_env_ids(self, env_id: Any) -> np.ndarray:
        if env_id is None:
            ids = np.arange(self.num_envs)
        else:
            ids = np.asarray(env_id).reshape(-1)
            if ids.dtype.kind not in "iu":
                raise TypeError(f"env_id must hold integers, got {ids.dtype}")
            ids = ids.astype(np.int64)
        if len(ids) == 0:
            raise ValueError("env_id is empty")
        if np.min(ids) < 0 or np.max(ids) >= self.num_envs or len(np.unique(ids)) != len(ids):
            raise ValueError(f"env_id must be unique ids in [0, {self.num_envs})")
        if self._busy[ids].any():
            raise RuntimeError(f"environments {ids[self._busy[ids]]} were sent or reset and "
                               "not received yet")
        return ids

    def _check_async_mode(self) -> None:
        if self.autoreset_mode == AutoresetMode.SAME_STEP:
            raise NotImplementedError(
                "send/recv follow EnvPool's autoreset: use autoreset_mode NEXT_STEP or DISABLED")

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
        return self._renderer.frames(self.batch.bind("state"), self._drawn_hfield_data())

    def _drawn_hfield_data(self) -> np.ndarray | None:
        """The environments' own height fields, (N, nhfielddata), where they have them."""
        return None

    # -- SyncVectorEnv's attribute access -------------------------------------

    def get_attr(self, name: str) -> tuple[Any, ...]:
        """One value per environment, as SyncVectorEnv gives: shared attributes repeated."""
        if name in PER_ENV_ATTRS:
            return tuple(getattr(self, name))
        return (getattr(self, SINGLE_ATTRS.get(name, name)),) * self.num_envs

    def call(self, name: str, *args: Any, **kwargs: Any) -> tuple[Any, ...]:
        """Calls `name` once for all environments; `call("render")` is render()'s frames."""
        if name == "render":
            return self.render() or ()
        values = self.get_attr(name)
        if name in PER_ENV_ATTRS or not callable(values[0]):
            return values
        return (values[0](*args, **kwargs),) * self.num_envs

    def set_attr(self, name: str, values: Any) -> None:
        """Sets `name` per environment (np_random) or, for a shared attribute, once: then
        every environment must be given the same value."""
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
        # also run by __del__ on an env whose __init__ failed before it made the renderer
        renderer = getattr(self, "_renderer", None)
        if renderer is not None:
            renderer.close()
            self._renderer = None
