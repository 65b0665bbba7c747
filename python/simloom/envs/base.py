"""The vector environment shared by every task: one Batch, Gymnasium's conventions.

A task (one small module each) says which fields it reads, how it draws a reset
state, and how it turns the bound arrays into observations, rewards,
terminations and infos for all environments at once. This module holds the rest:
the Batch, the spaces, seeding, the time limit, the three autoreset modes, infos
with their `_key` masks, and rendering.
"""

from __future__ import annotations

import os
from typing import Any

import gymnasium
import mujoco
import numpy as np
from gymnasium import spaces
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from simloom._bindings import Batch
from simloom.envs.render import FrameRenderer, render_frames

DEFAULT_SIZE = 480
# Gymnasium's task models, found without importing its MuJoCo envs (which need imageio)
GYM_ASSETS = os.path.join(os.path.dirname(gymnasium.__file__), "envs", "mujoco", "assets")

NO_RESET_YET = "call reset() before step()"
PENDING_RESET = (
    "with autoreset_mode=DISABLED, environments {ids} ended and must be reset "
    "(reset(options={{'reset_mask': mask}})) before they are stepped again"
)


def expand_model_path(model_path: str) -> str:
    """A bare file name is one of Gymnasium's models; '~', '.' and '/' paths are the caller's."""
    if model_path.startswith((".", "/")):
        fullpath = model_path
    elif model_path.startswith("~"):
        fullpath = os.path.expanduser(model_path)
    else:
        fullpath = os.path.join(GYM_ASSETS, model_path)
    if not os.path.exists(fullpath):
        raise OSError(f"File {fullpath} does not exist")
    return fullpath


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
            array = np.zeros_like(value)
            array[mask] = value[mask]
            infos[key], infos[f"_{key}"] = array, mask.copy()


def masked_info(part: dict[str, np.ndarray], mask: np.ndarray) -> dict[str, Any]:
    infos: dict[str, Any] = {}
    merge_info(infos, part, mask)
    return infos


def clip(x: Any, low: float, high: float) -> np.ndarray:
    """np.clip without its Python-level wrappers, for nonzero bounds.

    The same values, NaN included; at a bound of zero the two may differ in the sign
    of a zero result, so bounds that callers choose go through np.clip itself.
    """
    return np.minimum(np.maximum(x, low), high)


def position_info(qpos: np.ndarray) -> dict[str, np.ndarray]:
    """x, y and np.linalg.norm(qpos[0:2]) per row (the same dot product, so the same bits)."""
    xy = qpos[:, 0:2]
    return {"x_position": qpos[:, 0].copy(), "y_position": qpos[:, 1].copy(),
            "distance_from_origin": np.sqrt(np.vecdot(xy, xy))}


def norm3(v: np.ndarray) -> np.ndarray:
    return np.sqrt(np.vecdot(v, v))


def noisy_states(rngs: list[np.random.Generator], qpos: np.ndarray, qvel: np.ndarray,
                 scale: float, normal_qvel: bool) -> tuple[np.ndarray, np.ndarray]:
    """The v5 tasks' reset noise for k environments: each generator draws uniform
    noise on qpos, then uniform or normal noise on qvel, in that order.

    uniform(low, high, n) is low + (high - low) * random(n), and consecutive
    uniform draws are one longer draw, so only the draws loop over environments.
    """
    nq, nv = qpos.shape[1], qvel.shape[1]
    low, high = -scale, scale
    if normal_qvel:
        draws = [(rng.random(nq), rng.standard_normal(nv)) for rng in rngs]
        uniform = np.array([u for u, _ in draws]).reshape(len(rngs), nq)
        normal = np.array([n for _, n in draws]).reshape(len(rngs), nv)
        return qpos + (low + (high - low) * uniform), qvel + scale * normal
    uniform = low + (high - low) * np.array([rng.random(nq + nv) for rng in rngs]).reshape(
        len(rngs), nq + nv)
    return qpos + uniform[:, :nq], qvel + uniform[:, nq:]


def scalar_square(x: np.ndarray) -> np.ndarray:
    """x ** 2 as a NumPy float64 scalar computes it, for every element of x.

    A scalar power calls libm's pow, whose result can differ by one ulp from x * x
    (and from NumPy's vectorised power loop) where x * x lies near a rounding
    midpoint. With an error bound of 0.52 ulp that can only happen when the exact
    square is within 0.02 ulp of a midpoint, so x * x is pow's result elsewhere and
    the scalar power runs only for those elements (about 4% of them) and for
    non-finite or extreme magnitudes.
    """
    # non-finite and extreme values go to the scalar path, which warns as Gymnasium's does
    with np.errstate(all="ignore"):
        hi = x * x
        split = 134217729.0 * x  # Veltkamp split: hi + lo is the exact square
        xh = split - (split - x)
        xl = x - xh
        lo = ((xh * xh - hi) + 2 * xh * xl) + xl * xl
        magnitude = np.abs(x)
        hard = ~((np.abs(lo) < 0.48 * np.spacing(hi)) & (magnitude > 1e-140)
                 & (magnitude < 1e140) & (np.frexp(hi)[0] != 0.5))
    if hard.any():
        hi[hard] = [v**2 for v in x[hard]]
    return hi


class MujocoVectorEnv(VectorEnv):
    """N copies of one MuJoCo task in one simloom.Batch.

    A task subclass takes Gymnasium's keyword arguments, passes its model file and
    frame_skip on, and implements the hooks (`_bind_task`, `_observation_size`,
    `_before`, `_observe`, `_evaluate`, `_reset_info`, `_after_reset`, and
    `_initial_state` or `_initial_states`).
    """

    rne_post_constraint = False  # True where the task reads cfrc_ext

    def __init__(
        self,
        xml_file: str,
        frame_skip: int,
        *,
        num_envs: int = 1,
        num_threads: int = 0,
        max_episode_steps: int | None = None,
        autoreset_mode: str | AutoresetMode = AutoresetMode.NEXT_STEP,
        render_mode: str | None = None,
        width: int = DEFAULT_SIZE,
        height: int = DEFAULT_SIZE,
        camera_id: int | None = None,
        camera_name: str | None = None,
        default_camera_config: dict[str, Any] | None = None,
        max_geom: int = 1000,
        visual_options: dict[int, bool] | None = None,
        num_render_envs: int = 4,
    ):
        super().__init__()
        if render_mode not in (None, "rgb_array"):
            raise ValueError(f"render_mode must be None or 'rgb_array', got {render_mode!r}")
        self.fullpath = expand_model_path(xml_file)
        self.model = mujoco.MjModel.from_xml_path(self.fullpath)
        self.model.vis.global_.offwidth = max(self.model.vis.global_.offwidth, width)
        self.model.vis.global_.offheight = max(self.model.vis.global_.offheight, height)
        self.frame_skip = frame_skip
        # the Batch copied the model: its timestep is the one the simulations use
        self.timestep = self.model.opt.timestep
        self._dt = self.timestep * frame_skip
        self.num_envs = num_envs
        self.max_episode_steps = max_episode_steps
        self.autoreset_mode = AutoresetMode(autoreset_mode)

        self.batch = self._make_batch(num_threads)
        self.qpos = self.batch.bind("qpos")
        self.qvel = self.batch.bind("qvel")
        self.ctrl = self.batch.bind("ctrl")
        self._bind_task()

        self.metadata = {
            "render_modes": ["rgb_array"],
            "render_fps": int(np.round(1.0 / self.dt)),
            "autoreset_mode": self.autoreset_mode,
        }
        bounds = self.model.actuator_ctrlrange.copy().astype(np.float32)
        self.single_action_space = spaces.Box(low=bounds[:, 0], high=bounds[:, 1], dtype=np.float32)
        self.action_space = batch_space(self.single_action_space, num_envs)
        self.single_observation_space = spaces.Box(
            low=-np.inf, high=np.inf, shape=(self._observation_size(),), dtype=np.float64
        )
        self.observation_space = batch_space(self.single_observation_space, num_envs)

        # as in Gymnasium, the reset noise is around the model's qpos0 at construction
        self.init_qpos = np.tile(self.model.qpos0, (num_envs, 1))
        self.init_qvel = np.zeros((num_envs, self.model.nv))
        self._rngs: list[np.random.Generator | None] = [None] * num_envs
        self._seeds: list[int | None] = [None] * num_envs
        self._elapsed = np.zeros(num_envs, dtype=np.int64)
        self._autoreset = np.zeros(num_envs, dtype=np.bool_)
        self._started = False

        self.render_mode = render_mode
        self._make_renderer = lambda: FrameRenderer(
            self.model, width=width, height=height, camera_id=camera_id, camera_name=camera_name,
            max_geom=max_geom, default_camera_config=default_camera_config,
            visual_options=visual_options, num_envs=num_render_envs)
        self._renderer: FrameRenderer | None = None

    def _make_batch(self, num_threads: int) -> Batch:
        if self.rne_post_constraint:
            return Batch(self.model, self.num_envs, num_threads=num_threads,
                         rne_post_constraint=True)
        return Batch(self.model, self.num_envs, num_threads=num_threads)

    @property
    def dt(self) -> float:
        return self._dt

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
        if seed is None:
            seeds: list[int | None] = [None] * self.num_envs
        elif isinstance(seed, (int, np.integer)):
            seeds = [int(seed) + i for i in range(self.num_envs)]
        else:
            seeds = list(seed)
            if len(seeds) != self.num_envs:
                raise ValueError(
                    f"If seeds are passed as a list the length must match num_envs={self.num_envs} "
                    f"but got length={len(seeds)}."
                )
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
        if options is None or "reset_mask" not in options:
            return np.ones(self.num_envs, dtype=np.bool_)
        mask = options.pop("reset_mask")
        if not isinstance(mask, np.ndarray):
            raise TypeError(f"`options['reset_mask']` must be a numpy array, got {type(mask)}")
        if mask.shape != (self.num_envs,):
            raise ValueError(
                f"`options['reset_mask']` must have shape `({self.num_envs},)`, got {mask.shape}")
        if mask.dtype != np.bool_:
            raise TypeError(f"`options['reset_mask']` must have `dtype=np.bool_`, got {mask.dtype}")
        if not mask.any():
            raise ValueError("`options['reset_mask']` must contain at least one True value")
        return mask.copy()

    def _reset_envs(self, mask: np.ndarray) -> None:
        """mj_resetData, each environment's own noise, set_state, mj_forward: one reset call.

        The noisy state is written before the reset, which keeps every element
        that differs from the state before it; an element that happens to equal
        its old value reads as unchanged and gets the reset's value, so such rows
        are written again and run through forward.
        """
        ids = np.flatnonzero(mask)
        sel = None if len(ids) == self.num_envs else mask
        rngs = [self._rng(int(i)) for i in ids]
        qpos, qvel = self._initial_states(rngs, self.init_qpos[ids], self.init_qvel[ids])
        self.qpos[ids] = qpos
        self.qvel[ids] = qvel
        self.batch.reset(sel)
        lost = (self.qpos[ids] != qpos).any(axis=1) | (self.qvel[ids] != qvel).any(axis=1)
        if lost.any():
            again = np.zeros(self.num_envs, dtype=np.bool_)
            again[ids[lost]] = True
            self.qpos[ids[lost]] = qpos[lost]
            self.qvel[ids[lost]] = qvel[lost]
            self.batch.forward(again)
        self._after_reset(ids)
        self._elapsed[ids] = 0

    def _initial_states(self, rngs: list[np.random.Generator], qpos: np.ndarray,
                        qvel: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The reset states of k environments (rows of qpos0 and zeros given)."""
        for k, rng in enumerate(rngs):
            qpos[k], qvel[k] = self._initial_state(rng, qpos[k].copy(), qvel[k].copy())
        return qpos, qvel

    def _after_reset(self, ids: np.ndarray) -> None:
        """Fields mj_resetData zeroes and mj_forward leaves alone (cfrc_ext)."""

    # -- step -----------------------------------------------------------------

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray,
                                          dict[str, Any]]:
        if not self._started:
            raise RuntimeError(NO_RESET_YET)
        actions = np.asarray(actions)
        if actions.shape != (self.num_envs, self.model.nu):
            raise ValueError(f"actions must have shape {(self.num_envs, self.model.nu)}, "
                             f"got {actions.shape}")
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
        """ctrl = action, frame_skip substeps; returns what the rewards need from before."""
        before = self._before()
        if mask is None:
            self.ctrl[:] = actions
        else:
            self.ctrl[mask] = actions[mask]
        self.batch.step(mask, nstep=self.frame_skip)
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
            final_obs[i] = obs[i].copy()
        infos: dict[str, Any] = {
            "final_obs": final_obs, "_final_obs": done.copy(),
            "final_info": masked_info(info, done), "_final_info": done.copy(),
        }
        self._reset_envs(done)
        obs[ids] = self._observe(ids)
        merge_info(infos, info, ~done)
        merge_info(infos, self._reset_info(), done)
        return obs, reward, terminated, truncated, infos

    # -- task hooks -----------------------------------------------------------

    def _bind_task(self) -> None:
        """Bind the derived fields the task reads (copies, refreshed by every call)."""

    def _observation_size(self) -> int:
        raise NotImplementedError

    def _before(self) -> dict[str, Any]:
        """What the rewards need from the state before the step, for every environment."""
        return {}

    def _observe(self, rows: Any) -> np.ndarray:
        """Observations of the selected rows (a slice, a mask or indices)."""
        raise NotImplementedError

    def _evaluate(self, before: dict[str, Any], actions: np.ndarray):
        """(reward, terminated, info) for every environment after a step."""
        raise NotImplementedError

    def _reset_info(self) -> dict[str, np.ndarray]:
        return {}

    def _initial_state(self, rng: np.random.Generator, qpos: np.ndarray, qvel: np.ndarray):
        """The reset state of one environment, drawn from its own generator."""
        raise NotImplementedError

    # -- rendering ------------------------------------------------------------

    def render(self) -> tuple[np.ndarray, ...] | None:
        if self.render_mode is None:
            return None
        if self._renderer is None:
            self._renderer = self._make_renderer()
        return render_frames(self._renderer, self.batch.bind("state"))

    def close_extras(self, **kwargs: Any) -> None:
        if self._renderer is not None:
            self._renderer.close()
            self._renderer = None
