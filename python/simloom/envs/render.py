"""Frames of the first few environments, drawn with MuJoCo's own Renderer.

Headless machines render through OSMesa: set MUJOCO_GL=osmesa (and
PYOPENGL_PLATFORM=osmesa) before mujoco is first imported.
"""

from __future__ import annotations

from typing import Any

import mujoco
import numpy as np

STATE = mujoco.mjtState.mjSTATE_INTEGRATION


class FrameRenderer:
    """One offscreen context and a scratch MjData that takes each environment's state in turn.

    The frames use the template model, so per-environment model fields that were
    expanded (sizes, colours) are not drawn.
    """

    def __init__(self, model: mujoco.MjModel, *, width: int, height: int, camera_id: int | None,
                 camera_name: str | None, max_geom: int, default_camera_config: dict | None,
                 visual_options: dict[int, bool] | None, num_envs: int):
        if camera_id is not None and camera_name is not None:
            raise ValueError("camera_id and camera_name cannot both be given")
        self.model = model
        self.data = mujoco.MjData(model)
        self.num_envs = num_envs
        self.renderer = mujoco.Renderer(model, height=height, width=width, max_geom=max_geom)
        self.options = mujoco.MjvOption()
        for flag, value in (visual_options or {}).items():
            self.options.flags[flag] = value
        if camera_name is not None:
            camera_id = mujoco.mj_name2id(model, mujoco.mjtObj.mjOBJ_CAMERA, camera_name)
        self.camera: Any = camera_id if camera_id is not None and camera_id >= 0 else self._free_camera(
            default_camera_config or {})

    def _free_camera(self, config: dict) -> mujoco.MjvCamera:
        camera = mujoco.MjvCamera()
        mujoco.mjv_defaultFreeCamera(self.model, camera)
        for key, value in config.items():
            if isinstance(value, np.ndarray):
                getattr(camera, key)[:] = value
            else:
                setattr(camera, key, value)
        if config.get("trackbodyid", -1) >= 0:
            camera.type = mujoco.mjtCamera.mjCAMERA_TRACKING
        return camera

    def frame(self, state_row: np.ndarray) -> np.ndarray:
        mujoco.mj_setState(self.model, self.data, state_row, STATE)
        mujoco.mj_forward(self.model, self.data)
        self.renderer.update_scene(self.data, camera=self.camera, scene_option=self.options)
        return self.renderer.render()

    def close(self) -> None:
        self.renderer.close()


def render_frames(renderer: FrameRenderer, state: np.ndarray) -> tuple[np.ndarray, ...]:
    count = min(renderer.num_envs, state.shape[0])
    return tuple(renderer.frame(state[i]) for i in range(count))
