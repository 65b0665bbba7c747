"""The v5 task family: one of Gymnasium's MuJoCo models, ctrl = action, frame_skip substeps.

A task (one small module each) says which fields it reads, how it draws a reset
state, and how it turns the bound arrays into observations, rewards,
terminations and infos for all environments at once. Its hooks index the
environments' axis first and count the others from the end (`qpos[..., 0]`,
`xpos[rows, body, :]`, sums over axis=-1): the same hooks then compute one
environment's numbers from its row alone, which is how the single env steps
(envs/single.py), in NumPy scalars as Gymnasium's task does.
"""

from __future__ import annotations

import os
from typing import Any

import gymnasium
import mujoco
import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode

from simloom.envs.model_sync import ModelSync
from simloom.envs.vector import BatchVectorEnv, rows_view
from simloom.envs.render import FrameRenderer, pose_fields

DEFAULT_SIZE = 480
# Gymnasium's task models, found without importing its MuJoCo envs (which need imageio)
GYM_ASSETS = os.path.join(os.path.dirname(gymnasium.__file__), "envs", "mujoco", "assets")
# the reset noise's centre, one row per environment, beside the Batch's arrays
ROW_ARRAYS = ("init_qpos", "init_qvel")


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


class MujocoVectorEnv(BatchVectorEnv):
    """N copies of one MuJoCo task in one simloom.Batch.

    A task subclass takes Gymnasium's keyword arguments, passes its model file and
    frame_skip on, and implements the hooks (`_bind_task`, `_observation_size`,
    `_before`, `_observe`, `_evaluate`, `_reset_info`, `_after_reset`, and
    `_initial_state` or `_initial_states`).

    Args:
      xml_file: str, a model file: a bare name is one of Gymnasium's, a path starting
        with ".", "/" or "~" the caller's.
      frame_skip: int, physics steps per env step.
      num_envs: int >= 1, simulations in the Batch.
      num_threads: int, the Batch's threads; 0 for every CPU the process may run on (in
        a Ray worker, the CPUs Ray gave it).
      max_episode_steps: int or None, the time limit in env steps.
      autoreset_mode: Gymnasium's AutoresetMode (or its name).
      render_mode: None, "rgb_array", "depth_array", "rgbd_tuple" or "human".
      width: int, frame width in pixels.
      height: int, frame height in pixels.
      camera_id: int or None, as Gymnasium's.
      camera_name: str or None, as Gymnasium's.
      default_camera_config: dict or None, the free camera's settings, as Gymnasium's.
      max_geom: int, the scene's geom capacity.
      visual_options: dict {mjtVisFlag: bool} or None.
      num_render_envs: int or None, how many environments render() draws (the first).
      batch_size: int in [1, num_envs] or None, environments per recv().
      mujoco_timers: bool; False clears MuJoCo's timer callback for each Batch call.
      rne_post_constraint: bool or None; True computes cfrc_ext after every step
        (None: the task's own setting).

    Raises:
      OSError: xml_file does not exist.
      ValueError: an argument out of range.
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
        num_render_envs: int | None = None,
        batch_size: int | None = None,
        mujoco_timers: bool = False,
        rne_post_constraint: bool | None = None,
    ):
        super().__init__(num_envs=num_envs, max_episode_steps=max_episode_steps,
                         autoreset_mode=autoreset_mode, render_mode=render_mode,
                         batch_size=batch_size, mujoco_timers=mujoco_timers)
        if rne_post_constraint is not None:
            # True for a single env: Gymnasium's env computes cfrc_ext after every step
            self.rne_post_constraint = bool(rne_post_constraint)
        self.fullpath = expand_model_path(xml_file)
        self.model = mujoco.MjModel.from_xml_path(self.fullpath)
        # as Gymnasium's envs: the offscreen buffer only grows
        self.model.vis.global_.offwidth = max(self.model.vis.global_.offwidth, width)
        self.model.vis.global_.offheight = max(self.model.vis.global_.offheight, height)
        self.frame_skip = frame_skip
        self.timestep = self.model.opt.timestep

        extra = {"rne_post_constraint": True} if self.rne_post_constraint else {}
        self.batch = self._make_batch(self.model, num_envs, num_threads, **extra)
        self._model_sync = ModelSync(self.batch, self.model)
        # a fresh Batch's rows hold mj_resetData's state; where qpos and qvel sit in a row
        self._reset_row = self.batch.bind("state")[0].copy()
        start = mujoco.mj_stateSize(self.model, mujoco.mjtState.mjSTATE_TIME)
        self._qpos_cols = slice(start, start + self.model.nq)
        self._qvel_cols = slice(start + self.model.nq, start + self.model.nq + self.model.nv)
        self.qpos = self.batch.bind("qpos")
        self.qvel = self.batch.bind("qvel")
        self.ctrl = self.batch.bind("ctrl")
        self._bind_task()

        bounds = self.model.actuator_ctrlrange.copy().astype(np.float32)
        self._set_spaces(
            spaces.Box(low=bounds[:, 0], high=bounds[:, 1], dtype=np.float32),
            spaces.Box(low=-np.inf, high=np.inf, shape=(self._observation_size(),),
                       dtype=np.float64))

        # as in Gymnasium, the reset noise is around the model's qpos0 at construction
        self.init_qpos = np.tile(self.model.qpos0, (num_envs, 1))
        self.init_qvel = np.zeros((num_envs, self.model.nv))

        # what frames drawn for pixel observations take from the task
        self.render_options = {"max_geom": max_geom, "visual_options": visual_options,
                               "default_camera_config": default_camera_config}
        if render_mode is not None:
            # bound now, so that every step from here on keeps the pose a frame draws
            pose = pose_fields(self.batch)
            self._set_renderer(FrameRenderer(
                self.model, render_mode, pose, width=width, height=height, camera_id=camera_id,
                camera_name=camera_name, max_geom=max_geom,
                default_camera_config=default_camera_config, visual_options=visual_options,
                num_envs=num_render_envs))

    @property
    def dt(self) -> float:
        """Simulated seconds per env step, as Gymnasium's MujocoEnv.dt.

        Returns:
          float: model.opt.timestep * frame_skip, read at each access: a write to
          the model's timestep changes it, as it does Gymnasium's.
        """
        return self.model.opt.timestep * self.frame_skip

    def _act(self, actions: np.ndarray, mask: np.ndarray | None) -> None:
        self._launch(actions, mask, None, None, wait=True)

    def _launch(self, actions: np.ndarray, stepping: np.ndarray | None,
                resets: tuple[np.ndarray, np.ndarray] | None,
                rngs: list[np.random.Generator] | None, wait: bool):
        """ctrl = action for the stepping environments, then one step call that also resets."""
        if stepping is None:
            self.ctrl[:] = actions
        else:
            self.ctrl[stepping] = actions[stepping]
        kwargs = {}
        if resets is not None and rngs is not None:
            kwargs = {"reset": resets[1], "state": self._reset_states(resets[0], rngs)}
        if wait:
            return self._call(self.batch.step, stepping, nstep=self.frame_skip, **kwargs)
        return self._start_async(self.batch.step_async, stepping, nstep=self.frame_skip, **kwargs)

    def _own_rows(self, ids: np.ndarray) -> Any:
        # the tasks' hooks read the bound arrays and ROW_ARRAYS, environments' axis first
        return rows_view(self, ROW_ARRAYS, ids)

    def _reset_rows(self, ids: np.ndarray, mask: np.ndarray,
                    rngs: list[np.random.Generator]) -> None:
        """mj_resetData, each environment's own noise as its state, mj_forward: one reset call."""
        sel = None if len(ids) == self.num_envs else mask
        self._call(self.batch.reset, sel, state=self._reset_states(ids, rngs))
        self._after_reset(ids)

    def _reset_states(self, ids: np.ndarray, rngs: list[np.random.Generator]) -> np.ndarray:
        """Full state rows: mj_resetData's state with each environment's noisy qpos and qvel."""
        qpos, qvel = self._initial_states(rngs, self.init_qpos[ids], self.init_qvel[ids])
        rows = np.repeat(self._reset_row[None], len(ids), axis=0)
        rows[:, self._qpos_cols] = qpos
        rows[:, self._qvel_cols] = qvel
        return rows

    def _initial_states(self, rngs: list[np.random.Generator], qpos: np.ndarray,
                        qvel: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The reset states of k environments (rows of qpos0 and zeros given)."""
        for k, rng in enumerate(rngs):
            qpos[k], qvel[k] = self._initial_state(rng, qpos[k].copy(), qvel[k].copy())
        return qpos, qvel

    def _after_reset(self, ids: np.ndarray) -> None:
        """Fields mj_resetData zeroes and mj_forward leaves alone: cfrc_ext, which the
        Batch's rne_post_constraint computes after the reset's forward too."""
        if self.rne_post_constraint:
            self.batch.bind("cfrc_ext")[ids] = 0.0

    # -- task hooks -----------------------------------------------------------

    def _bind_task(self) -> None:
        """Bind the derived fields the task reads (copies, refreshed by every call)."""

    def _observation_size(self) -> int:
        raise NotImplementedError

    def _initial_state(self, rng: np.random.Generator, qpos: np.ndarray, qvel: np.ndarray):
        """The reset state of one environment, drawn from its own generator."""
        raise NotImplementedError
