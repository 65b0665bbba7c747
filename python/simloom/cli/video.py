"""Grid videos of recorded simulations, for `rollout --video` and `simloom render`.

Each of the first k simulations is drawn with mujoco.Renderer from its
recorded qpos and its own drawn model fields, in a tile of a grid; a failed
simulation's tile keeps its last good frame, tinted red. Headless machines
render through OSMesa: when there is no display and MUJOCO_GL is not set,
MUJOCO_GL=osmesa is chosen before MuJoCo's GL context is made. MP4 is written
with imageio-ffmpeg (which ships its own ffmpeg), GIF with Pillow: the file
asked for, or a refusal before anything runs.
"""

import copy
import importlib
import math
import os

import numpy as np

from simloom.cli.common import Output, UsageError, output_path, progress, write_output

SUFFIXES = [".mp4", ".gif"]
_MAX_FPS = 60


class Request:
    """What to render: where, how many simulations and the tile size."""

    def __init__(self, path, sims, width, height, flag):
        self.path, self.sims, self.width, self.height = path, sims, width, height
        self.flag, self.output = flag, None

    def claim(self):
        """Creates the video's part file now (see Output): a path that cannot be written
        is refused before the run."""
        self.output = Output(str(self.path), "video", SUFFIXES)


def _size(text, flag):
    try:
        width, height = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise UsageError(f"{flag} expects WIDTHxHEIGHT, got {text!r}") from None
    if not (16 <= width <= 4096 and 16 <= height <= 4096):
        raise UsageError(f"{flag} {text}: each side must be 16 to 4096 pixels")
    # yuv420p, which every player reads, needs even sides
    return width + width % 2, height + height % 2


def check_request(args, flag):
    """The video request of the command line, checked before anything runs."""
    path = output_path(args.video, "video", SUFFIXES)
    width, height = _size(args.video_size, "--video-size")
    module, package = ("PIL", "Pillow") if writer_kind(path) == "gif" else (
        "imageio_ffmpeg", "imageio-ffmpeg")
    try:
        importlib.import_module(module)
    except ImportError:
        raise UsageError(f"{flag} {args.video}: writing {path.suffix.lower()[1:].upper()} needs "
                         f"{package}: pip install 'simloom[cli]' (or pip install "
                         f"{package})") from None
    return Request(path, args.video_sims, width, height, flag)


def writer_kind(path):
    return "gif" if path.suffix.lower() == ".gif" else "mp4"


def headless_gl():
    """Chooses OSMesa when there is no display and the user chose nothing."""
    if os.environ.get("MUJOCO_GL") or os.environ.get("DISPLAY") or os.environ.get(
            "WAYLAND_DISPLAY") or os.name != "posix":
        return
    os.environ["MUJOCO_GL"] = "osmesa"
    os.environ.setdefault("PYOPENGL_PLATFORM", "osmesa")
    try:  # `import mujoco` chose its GL backend already: let it choose again
        from mujoco.rendering.classic import gl_context
    except ImportError:
        return
    importlib.reload(gl_context)


def _models(model, params, count):
    """One model per shown simulation, carrying its drawn fields (geom sizes, colours, ...)."""
    out = []
    for s in range(count):
        m = copy.copy(model)
        for field, values in params.items():
            owner = m if hasattr(m, field) else m.opt
            target = getattr(owner, field)
            if isinstance(target, np.ndarray):
                target[...] = values[s]
            else:
                setattr(owner, field, type(target)(values[s]))
        out.append(m)
    return out


def _camera(model, data):
    """Follows the first body, framed to its subtree, when it floats freely; else the
    model's default free camera."""
    import mujoco

    cam = mujoco.MjvCamera()
    mujoco.mjv_defaultFreeCamera(model, cam)
    if model.nbody < 2 or model.body_jntnum[1] == 0 or \
            model.jnt_type[model.body_jntadr[1]] != mujoco.mjtJoint.mjJNT_FREE:
        return cam
    # the robot's own size, not the floor's: geoms of body 1 and its descendants
    mujoco.mj_kinematics(model, data)
    ours = [g for g in range(model.ngeom) if model.body_rootid[model.geom_bodyid[g]] == 1]
    reach = max((np.linalg.norm(data.geom_xpos[g] - data.xpos[1]) + model.geom_rbound[g]
                 for g in ours), default=model.stat.extent)
    cam.type = mujoco.mjtCamera.mjCAMERA_TRACKING
    cam.trackbodyid = 1
    cam.distance = 3.0 * reach
    cam.elevation = -35.0  # the floor fills the view; its far edge stays out
    return cam


def _render_tile(model, qpos, tile, tick):
    """Fills tile[f] with the frame of qpos[f]; after a failure, the last good one tinted red.

    tick() after each frame."""
    import mujoco

    data = mujoco.MjData(model)
    if np.isfinite(qpos[0]).all():
        data.qpos[:] = qpos[0]
    cam = _camera(model, data)
    last = None
    # the offscreen buffer must hold a tile
    model.vis.global_.offwidth = max(model.vis.global_.offwidth, tile.shape[2])
    model.vis.global_.offheight = max(model.vis.global_.offheight, tile.shape[1])
    with mujoco.Renderer(model, height=tile.shape[1], width=tile.shape[2]) as renderer:
        for f in range(qpos.shape[0]):
            if np.isfinite(qpos[f]).all():
                data.qpos[:] = qpos[f]
                mujoco.mj_forward(model, data)
                renderer.update_scene(data, camera=cam)
                last = renderer.render()
                tile[f] = last
            elif last is not None:
                tile[f] = (last * [1.0, 0.45, 0.45]).astype(np.uint8)
            tick()


def render_frames(model, qpos, params, request, quiet=False):
    """(frames, H, W, 3) uint8: the grid of the first request.sims simulations over time."""
    count = min(request.sims, qpos.shape[0])
    cols = math.ceil(math.sqrt(count))
    rows = math.ceil(count / cols)
    w, h = request.width, request.height
    frames = np.zeros((qpos.shape[1], rows * h, cols * w, 3), np.uint8)
    headless_gl()
    bar = progress(count * qpos.shape[1], quiet, "frame", "render")
    tick = (lambda: None) if bar is None else (lambda: bar.update(1))
    try:
        for s, m in enumerate(_models(model, params, count)):
            r, c = divmod(s, cols)
            tile = frames[:, r * h:(r + 1) * h, c * w:(c + 1) * w]
            _render_tile(m, qpos[s], tile, tick)
            _label(tile, f"sim {s}")
    finally:
        if bar is not None:
            bar.close()
    return frames


def _label(tile, text):
    """Writes `text` in the tile's top-left corner of every frame (tiles of 120 px and up):
    white letters in a dark outline, legible on a light floor and a dark sky alike, sized
    to the tile."""
    if tile.shape[2] < 120:
        return
    try:
        from PIL import Image, ImageDraw, ImageFont
    except ImportError:  # a video without labels is still a video
        return
    size = max(12, tile.shape[1] // 12)
    try:
        font = ImageFont.load_default(size=size)
    except TypeError:  # Pillow before 10.1: its one bitmap size
        font = ImageFont.load_default()
    stroke = max(1, size // 8)
    box = ImageDraw.Draw(Image.new("L", (1, 1))).textbbox((0, 0), text, font=font,
                                                           stroke_width=stroke)
    shape = (min(box[3] + stroke, tile.shape[1] - 4), min(box[2] + stroke, tile.shape[2] - 4))
    letters, outline = Image.new("L", shape[::-1], 0), Image.new("L", shape[::-1], 0)
    ImageDraw.Draw(outline).text((0, 0), text, font=font, fill=255, stroke_width=stroke,
                                 stroke_fill=255)
    ImageDraw.Draw(letters).text((0, 0), text, font=font, fill=255)
    region = tile[:, 4:4 + shape[0], 4:4 + shape[1]]
    region[:, np.asarray(outline) > 127] = 0
    region[:, np.asarray(letters) > 127] = 255


def frame_rate(times):
    """Frames per second that play the recording in real time, within 1 to 60."""
    finite = times[np.isfinite(times).all(axis=1)] if times.ndim == 2 else times
    row = finite[0] if len(finite) else times[0]
    dt = np.nanmedian(np.diff(row)) if row.size > 1 else 0.0
    if not np.isfinite(dt) or dt <= 0:
        return 30
    return int(min(_MAX_FPS, max(1, round(1.0 / dt))))


def write(path, frames, fps):
    """Writes MP4 (imageio-ffmpeg) or GIF (Pillow), as path's suffix says.

    A GIF holds identical consecutive frames once, for their summed duration, so
    it plays the same but may count fewer frames than were rendered.
    """
    if writer_kind(path) == "mp4":
        import imageio_ffmpeg

        height, width = frames.shape[1:3]
        writer = imageio_ffmpeg.write_frames(str(path), (width, height), fps=fps,
                                             codec="libx264", pix_fmt_out="yuv420p",
                                             macro_block_size=1, quality=7,
                                             ffmpeg_log_level="error")
        writer.send(None)
        try:
            for frame in frames:
                writer.send(np.ascontiguousarray(frame))
        finally:
            writer.close()
        return
    from PIL import Image

    images = [Image.fromarray(frame) for frame in frames]
    images[0].save(path, save_all=True, append_images=images[1:], loop=0,
                   duration=max(20, round(1000 / fps)), format="GIF")


def render(model, qpos, times, params, request, quiet=False):
    """Renders and writes the request's claimed output; returns the path written."""
    frames = render_frames(model, qpos, params, request, quiet)
    write_output(request.output, lambda path: write(path, frames, frame_rate(times)))
    return request.path
