"""The vector environment under every task family: one Batch, Gymnasium's conventions.

A family (one folder each, as mujoco/) builds the Batch and the spaces, and says
how actions reach the simulations and how a reset state is drawn; its tasks turn
the bound arrays into observations, rewards, terminations and infos for all
environments at once. This module holds the rest: seeding, the time limit, the
three autoreset modes, infos with their `_key` masks, and rendering.
"""

from __future__ import annotations

from typing import Any

import mujoco
import numpy as np
from gymnasium import spaces
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from simloom import _rules as rules
from simloom._bindings import Batch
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

    def __init__(self, *, num_envs: int, max_episode_steps: int | None,
                 autoreset_mode: str | AutoresetMode, render_mode: str | None):
        super().__init__()
        check_render_mode(render_mode)
        self.num_envs = num_envs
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
        mask = self._reset_mask(options)
        self._seed(seed, mask)
        self._reset_envs(mask)
        self._autoreset[mask] = False
        self._started = True
        # the bound fields of the others still hold their last step: their rows
        # come out as that step returned them
        return self._observe(slice(None)), masked_info(self._reset_info(), mask)

    def _reset_mask(self, options: dict[str, Any] | None) -> np.ndarray:
        mask = rules.pop_reset_mask(options, self.num_envs)
        return np.ones(self.num_envs, dtype=np.bool_) if mask is None else mask

    def _reset_envs(self, mask: np.ndarray) -> None:
        ids = np.flatnonzero(mask)
        self._reset_rows(ids, mask, [self._rng(int(i)) for i in ids])
        self._elapsed[ids] = 0

    # -- step -----------------------------------------------------------------

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray,
                                          dict[str, Any]]:
        if not self._started:
            raise RuntimeError(NO_RESET_YET)
        actions = np.asarray(actions)
        if actions.dtype.kind not in REAL_KINDS:
            raise TypeError(BAD_ACTION_DTYPE.format(dtype=actions.dtype))
        expected = (self.num_envs, *(self.single_action_space.shape or ()))
        if actions.shape != expected:
            raise ValueError(f"actions must have shape {expected}, got {actions.shape}")
        if self.autoreset_mode == AutoresetMode.NEXT_STEP:
            result = self._step_next(actions)
        elif self.autoreset_mode == AutoresetMode.SAME_STEP:
            result = self._step_same(actions)
        else:
            if self._autoreset.any():
                raise RuntimeError(PENDING_RESET.format(ids=np.flatnonzero(self._autoreset)))
            result = self._step_all(actions)
        self._autoreset = result[2] | result[3]
        return result

    def _advance(self, actions: np.ndarray, mask: np.ndarray | None) -> dict[str, Any]:
        """Steps the environments in `mask` (all if None); returns what the rewards need from before."""
        before = self._before()
        self._act(actions, mask)
        if mask is None:
            self._elapsed += 1
        else:
            self._elapsed[mask] += 1
        return before

    def _truncated(self) -> np.ndarray:
        if self.max_episode_steps is None:
            return np.zeros(self.num_envs, dtype=np.bool_)
        return self._elapsed >= self.max_episode_steps

    def _step_raw(self, actions: np.ndarray):
        before = self._advance(actions, None)
        obs = self._observe(slice(None))
        reward, terminated, info = self._evaluate(before, actions)
        return obs, reward, terminated, self._truncated(), info

    def _step_all(self, actions: np.ndarray):
        obs, reward, terminated, truncated, info = self._step_raw(actions)
        everyone = np.ones(self.num_envs, dtype=np.bool_)
        return obs, reward, terminated, truncated, masked_info(info, everyone)

    def _step_next(self, actions: np.ndarray):
        resetting = self._autoreset.copy()
        if not resetting.any():
            return self._step_all(actions)
        stepping = ~resetting
        before = self._advance(actions, stepping) if stepping.any() else self._before()
        self._reset_envs(resetting)
        obs = self._observe(slice(None))
        reward, terminated, info = self._evaluate(before, actions)
        truncated = self._truncated() & stepping
        reward[resetting] = 0.0
        terminated[resetting] = False
        infos: dict[str, Any] = {}
        merge_info(infos, info, stepping)
        merge_info(infos, self._reset_info(), resetting)
        return obs, reward, terminated, truncated, infos

    def _step_same(self, actions: np.ndarray):
        obs, reward, terminated, truncated, info = self._step_raw(actions)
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

    # -- family hooks ---------------------------------------------------------

    def _act(self, actions: np.ndarray, mask: np.ndarray | None) -> None:
        """Applies the actions of the environments in `mask` (all if None) and steps them."""
        raise NotImplementedError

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
        return self._renderer.frames(self.batch.bind("state"))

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
