"""Frames of the first few environments, drawn by Gymnasium's own MujocoRenderer.

Each drawn environment has a renderer over a scratch MjData that takes the
environment's state before every frame, so the camera, the lighting and the
options are Gymnasium's, and for the same state the pixels are too. Headless
machines render through OSMesa: set MUJOCO_GL=osmesa (and PYOPENGL_PLATFORM=osmesa)
before mujoco is first imported.
"""

from __future__ import annotations

import os
from typing import Any

import mujoco
import numpy as np

STATE = mujoco.mjtState.mjSTATE_INTEGRATION
OFFSCREEN_MODES = ("rgb_array", "depth_array", "rgbd_tuple")
HEADLESS_BACKENDS = ("egl", "osmesa")
NO_DISPLAY = ("render_mode='human' needs a display: {why}. Use render_mode='rgb_array' "
              "(or 'depth_array', 'rgbd_tuple') to get frames")

# After mj_step these hold the pose of the state before the last substep, which
# is what Gymnasium's envs draw; mj_forward on the new state would move every body
# by one substep. They are copied from the stepping data over the scratch data.
POSE_FIELDS = ("xpos", "xmat", "xquat", "xipos", "ximat", "subtree_com", "geom_xpos", "geom_xmat",
               "site_xpos", "site_xmat", "cam_xpos", "cam_xmat", "light_xpos", "light_xdir",
               "ten_wrapadr", "ten_wrapnum", "wrap_obj", "wrap_xpos")


def display_problem() -> str | None:
    """Why a window cannot open here, or None where one can."""
    backend = os.environ.get("MUJOCO_GL", "").lower()
    if backend in HEADLESS_BACKENDS:
        return NO_DISPLAY.format(why=f"MUJOCO_GL={backend} draws offscreen only")
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return NO_DISPLAY.format(why="DISPLAY and WAYLAND_DISPLAY are not set")
    return None


def render_modes() -> list[str]:
    """The modes that work on this machine."""
    return list(OFFSCREEN_MODES) + ([] if display_problem() else ["human"])


def check_render_mode(render_mode: str | None) -> None:
    if render_mode is None or render_mode in OFFSCREEN_MODES:
        return
    if render_mode != "human":
        raise ValueError(f"render_mode must be None or one of "
                         f"{[*OFFSCREEN_MODES, 'human']}, got {render_mode!r}")
    problem = display_problem()
    if problem:
        raise RuntimeError(problem)


class FrameRenderer:
    """One Gymnasium MujocoRenderer per drawn environment, each over its own scratch MjData.

    The frames use the template model, so per-environment model fields that were
    expanded (sizes, colours) are not drawn, but for per-environment height fields:
    given each environment's hfield_data, a frame shows that environment's terrain.
    """

    def __init__(self, model: mujoco.MjModel, render_mode: str, pose: dict[str, np.ndarray], *,
                 width: int, height: int, camera_id: int | None, camera_name: str | None,
                 max_geom: int, default_camera_config: dict | None,
                 visual_options: dict[int, bool] | None, num_envs: int):
        # imported here: it needs glfw and imageio, which only rendering uses
        from gymnasium.envs.mujoco.mujoco_rendering import MujocoRenderer

        if camera_id is not None and not -1 <= camera_id < model.ncam:
            # MuJoCo would end the process at the first frame
            raise ValueError(f"camera_id {camera_id} is not a camera of the model "
                             f"(it has {model.ncam}; -1 is the free camera)")
        self.model = model
        self.render_mode = render_mode
        self.pose = pose
        count = 1 if render_mode == "human" else min(num_envs, next(iter(pose.values())).shape[0])
        self.datas = [mujoco.MjData(model) for _ in range(count)]
        # the heights each renderer's OpenGL context holds (None: the model's, uploaded
        # when the context was made)
        self.uploaded: list[np.ndarray | None] = [None] * count
        self.renderers = [
            MujocoRenderer(model, data, default_camera_config, width=width, height=height,
                           max_geom=max_geom, camera_id=camera_id, camera_name=camera_name,
                           visual_options=visual_options or {})
            for data in self.datas]

    def _load(self, i: int, state_row: np.ndarray) -> None:
        data = self.datas[i]
        mujoco.mj_setState(self.model, data, state_row, STATE)
        mujoco.mj_forward(self.model, data)
        for name, rows in self.pose.items():
            getattr(data, name)[...] = rows[i]

    def frames(self, state: np.ndarray,
               hfield_data: np.ndarray | None = None) -> tuple[Any, ...] | None:
        """A frame per drawn environment; `hfield_data`: each environment's heights
        (rows of the Batch's expanded hfield_data), None where all have the model's."""
        out = []
        for i, renderer in enumerate(self.renderers):
            if hfield_data is not None:
                # before the forward too: contacts with the terrain are drawn where asked
                self.model.hfield_data[:] = hfield_data[i]
            self._load(i, state[i])
            if hfield_data is not None:
                self._upload_hfields(i, renderer)
            elif renderer.viewer is not None and len(self.renderers) > 1:
                # one OpenGL context per environment: draw in this one's
                renderer.viewer.make_context_current()
            out.append(renderer.render(self.render_mode))
        return None if self.render_mode == "human" else tuple(out)

    def _upload_hfields(self, i: int, renderer: Any) -> None:
        """Renderer i's context gets the model's heights (environment i's) where it holds
        others: MuJoCo draws a height field from the copy uploaded to the context."""
        viewer = renderer._get_viewer(self.render_mode)  # made here at the first frame
        viewer.make_context_current()
        heights, held = self.model.hfield_data, self.uploaded[i]
        if held is not None and np.array_equal(held, heights):
            return
        for hfield in range(self.model.nhfield):
            mujoco.mjr_uploadHField(self.model, viewer.con, hfield)
        self.uploaded[i] = heights.copy()

    def close(self) -> None:
        for renderer in self.renderers:
            renderer.close()
        self.renderers = []


def pose_fields(batch: Any) -> dict[str, np.ndarray]:
    """The bound copies of the pose fields, refreshed by every call of the batch."""
    return {name: batch.bind(name) for name in POSE_FIELDS}
