"""Frames of the environments, drawn by Gymnasium's own MujocoRenderer.

One renderer (one OpenGL context) over a scratch MjData draws the environments in
turn: each frame loads that environment's state first, so the camera, the lighting
and the options are Gymnasium's, and for the same state the pixels are too, while
the memory does not grow with the number of environments drawn. On a machine
without a display and without MUJOCO_GL, the frames are drawn through OSMesa.
"""

from __future__ import annotations

import ctypes.util
import importlib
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


NO_OFFSCREEN = ("rendering needs a display or an offscreen OpenGL: this machine has no display "
                "(DISPLAY and WAYLAND_DISPLAY are not set) and no libOSMesa; install libosmesa6, "
                "or set MUJOCO_GL=egl where EGL works")


def choose_headless_gl() -> None:
    """Chooses OSMesa when there is no display and MUJOCO_GL is not set, before the first
    OpenGL context is made; fails in one line naming MUJOCO_GL where OSMesa is missing."""
    if (os.environ.get("MUJOCO_GL") or os.environ.get("DISPLAY")
            or os.environ.get("WAYLAND_DISPLAY") or os.name != "posix"):
        return
    if ctypes.util.find_library("OSMesa") is None:
        raise RuntimeError(NO_OFFSCREEN)
    os.environ["MUJOCO_GL"] = "osmesa"
    os.environ.setdefault("PYOPENGL_PLATFORM", "osmesa")
    try:  # `import mujoco` chose its GL backend already: let it choose again
        from mujoco.rendering.classic import gl_context
    except ImportError:  # pragma: no cover - another mujoco layout
        return
    importlib.reload(gl_context)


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
    """One Gymnasium MujocoRenderer over a scratch MjData, drawing environments in turn.

    The frames use the template model, so per-environment model fields that were
    expanded (sizes, colours) are not drawn, but for per-environment height fields:
    given each environment's hfield_data, a frame shows that environment's terrain.
    `num_envs`: how many environments render() draws (None: all). `model_free_camera`:
    the free camera (-1) is MuJoCo's default one for the model, wherever the state is,
    as dm_control's physics.render draws it, rather than Gymnasium's aimed one.
    """

    def __init__(self, model: mujoco.MjModel, render_mode: str, pose: dict[str, np.ndarray], *,
                 width: int, height: int, camera_id: int | None, camera_name: str | None,
                 max_geom: int, default_camera_config: dict | None,
                 visual_options: dict[int, bool] | None, num_envs: int | None = None,
                 model_free_camera: bool = False):
        # imported here: it needs glfw and imageio, which only rendering uses
        from gymnasium.envs.mujoco.mujoco_rendering import MujocoRenderer

        if camera_id is not None and not -1 <= camera_id < model.ncam:
            # MuJoCo would end the process at the first frame
            raise ValueError(f"camera_id {camera_id} is not a camera of the model "
                             f"(it has {model.ncam}; -1 is the free camera)")
        if num_envs is not None and int(num_envs) < 1:
            raise ValueError(f"num_render_envs must be at least 1 (or None: all), got {num_envs}")
        if render_mode != "human":
            choose_headless_gl()
        self.model = model
        self.render_mode = render_mode
        self.model_free_camera = model_free_camera
        self.pose = pose
        total = next(iter(pose.values())).shape[0] if pose else 1
        self.count = 1 if render_mode == "human" else min(total, num_envs or total)
        self.data = mujoco.MjData(model)
        # the heights the OpenGL context holds (None: the model's, uploaded when the
        # context was made)
        self.uploaded: np.ndarray | None = None
        # each environment's camera target: Gymnasium's renderer aims its free camera at
        # the median of the geoms of the state it first draws, and keeps it there
        self.lookats: dict[int, np.ndarray] = {}
        self._pose_row: Any = None
        self.renderer: Any = MujocoRenderer(
            model, self.data, default_camera_config, width=width, height=height,
            max_geom=max_geom, camera_id=camera_id, camera_name=camera_name,
            visual_options=visual_options or {})

    def _load(self, i: int, state_row: np.ndarray) -> None:
        """The scratch data takes environment i's state and the pose draw() was given."""
        data = self.data
        mujoco.mj_setState(self.model, data, state_row, STATE)
        mujoco.mj_forward(self.model, data)
        for name in self.pose:
            getattr(data, name)[...] = self._pose_row(name)

    def draw(self, env: int, state_row: np.ndarray, pose_row: Any,
             heights: np.ndarray | None = None, out: np.ndarray | None = None,
             model_rows: dict[str, np.ndarray] | None = None) -> Any:
        """One frame of environment `env`, whose state, pose (pose_row(name)) and heights
        (None: the model's) are given, with its own rows of the model fields in
        `model_rows` (colours); written into `out` where given (rgb_array)."""
        # the model's own values come back after the frame: the env takes what it
        # finds written in the model for a user's write
        names = [*(model_rows or {}), *(["hfield_data"] if heights is not None else [])]
        kept = {name: getattr(self.model, name).copy() for name in names}
        try:
            for name, row in (model_rows or {}).items():
                getattr(self.model, name)[...] = row
            if heights is not None:
                # before the forward too: contacts with the terrain are drawn where asked
                self.model.hfield_data[:] = heights
            self._pose_row = pose_row
            self._load(env, state_row)
            self._aim(env)
            if heights is not None:
                self._upload_hfields()
            frame = self.renderer.render(self.render_mode)
        finally:
            for name, value in kept.items():
                getattr(self.model, name)[...] = value
        if out is not None:
            out[...] = frame
            return out
        return frame

    def frames(self, state: np.ndarray,
               hfield_data: np.ndarray | None = None) -> tuple[Any, ...] | None:
        """A frame per drawn environment; `hfield_data`: each environment's heights
        (rows of the Batch's expanded hfield_data), None where all have the model's."""
        out = []
        for i in range(self.count):
            frame = self.draw(i, state[i], lambda name: self.pose[name][i],
                              None if hfield_data is None else hfield_data[i])
            # a frame of its own: the renderer reuses its buffers
            out.append(tuple(np.array(f) for f in frame) if isinstance(frame, tuple)
                       else None if frame is None else np.array(frame))
        return None if self.render_mode == "human" else tuple(out)

    def _viewer(self) -> Any:
        """The renderer's viewer, made at the first frame. An offscreen one's buffers are
        only as large as the frames: it draws the same viewport, so the same pixels, as in
        the model's larger ones (vis.global_.offwidth x offheight)."""
        renderer = self.renderer
        if self.render_mode == "human" or self.render_mode in renderer._viewers:
            return renderer._get_viewer(self.render_mode)
        vis = self.model.vis.global_
        kept = vis.offwidth, vis.offheight
        vis.offwidth, vis.offheight = renderer.width, renderer.height
        try:
            return renderer._get_viewer(self.render_mode)
        finally:
            vis.offwidth, vis.offheight = kept

    def _aim(self, env: int) -> None:
        viewer = self._viewer()
        if self.render_mode != "human":
            # another renderer of the process (dm_control's, a second env's) may hold it
            viewer.make_context_current()
            mujoco.mjr_setBuffer(mujoco.mjtFramebuffer.mjFB_OFFSCREEN, viewer.con)
        if self.model_free_camera and self.renderer.camera_id == -1:
            mujoco.mjv_defaultFreeCamera(self.model, viewer.cam)
            return
        lookat = self.lookats.get(env)
        if lookat is None:
            # as a renderer of this environment's own would be made now
            viewer._init_camera()
            self.renderer._set_cam_config()
            self.lookats[env] = np.array(viewer.cam.lookat)
        else:
            viewer.cam.lookat[:] = lookat

    def _upload_hfields(self) -> None:
        """The context gets the model's heights (this environment's) where it holds
        others: MuJoCo draws a height field from the copy uploaded to the context."""
        viewer = self._viewer()
        viewer.make_context_current()
        heights, held = self.model.hfield_data, self.uploaded
        if held is not None and np.array_equal(held, heights):
            return
        for hfield in range(self.model.nhfield):
            mujoco.mjr_uploadHField(self.model, viewer.con, hfield)
        self.uploaded = heights.copy()

    def close(self) -> None:
        if self.renderer is not None:
            # MuJoCo frees a context's OpenGL objects in whichever context is current:
            # this renderer's then, not that of another env (a copy's original) that drew
            # last, whose textures would go with them
            for mode, viewer in self.renderer._viewers.items():
                if mode != "human":
                    viewer.make_context_current()
                    viewer.con.free()
            self.renderer.close()
        self.renderer = None


def pose_fields(batch: Any) -> dict[str, np.ndarray]:
    """The bound copies of the pose fields, refreshed by every call of the batch."""
    return {name: batch.bind(name) for name in POSE_FIELDS}
