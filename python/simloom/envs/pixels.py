"""Pixel observations: every environment's camera frame, drawn by a fixed set of renderers.

`gym.make_vec(id, num_envs=N, pixels={"height": 84, "width": 84, "camera_id": 0})` puts
this layer over the task's vector env (and `gym.make` over its single env). The
observations follow each family's convention: a Control Suite task gives a Dict with
"pixels" (N, H, W, 3) uint8 (and its state keys with `pixels_only=False`); a v5 task
gives the frames themselves, or a Dict {"state", "pixels"} with `pixels_only=False`.

The frames come from `render_threads` renderers (one OpenGL context each, the CPUs by
default), whatever N: each draws its share of the environments' state rows in turn.
Software Mesa draws one frame at a time per process, whatever the number of contexts
or threads in it, so each renderer beyond the first lives in a process of its own
(pixel_worker.py), reading the state rows from and writing the frames to memory shared
with this process.

`action_repeat=k` runs k control steps per env step, summing the rewards, and ends an
episode at its first end; `frame_stack=k` gives the last k frames on the channel axis
(oldest first), every slot the first frame at an episode's start.
"""

from __future__ import annotations

import math
import os
import subprocess
import sys
import tempfile
from multiprocessing.connection import Connection, wait
from typing import TYPE_CHECKING, Any

import mujoco
import numpy as np
from gymnasium import spaces
from gymnasium.vector import VectorEnv

from simloom.envs.render import POSE_FIELDS, FrameRenderer, choose_headless_gl, pose_fields

PIXEL_KEYWORDS = ("pixels", "pixels_only", "render_threads", "action_repeat", "frame_stack")
PIXEL_OPTIONS = ("height", "width", "camera_id", "camera_name")
PIXELS_KEY, STATE_KEY = "pixels", "state"
# llvmpipe's own rasteriser threads, per renderer process: with a process per CPU they
# only add work (set LP_NUM_THREADS to choose otherwise)
WORKER_LP_THREADS = "0"
LAST = 2  # dm_env's StepType.LAST
MODEL_ROW = "model."  # shared arrays of per-environment model fields
_CLASSES: dict[type, type] = {}

if TYPE_CHECKING:
    from simloom.envs.base import BatchVectorEnv as _Layer
else:
    _Layer = object


def pixel_class(cls: type) -> type:
    """The task's vector env class with pixel observations over it."""
    if issubclass(cls, PixelEnv):
        return cls
    if cls not in _CLASSES:
        # VectorEnv named among the direct bases, as every task class does (see BatchVectorEnv)
        _CLASSES[cls] = type(cls.__name__, (PixelEnv, cls, VectorEnv), {
            "__module__": cls.__module__, "__qualname__": cls.__qualname__,
            "__doc__": cls.__doc__})
    return _CLASSES[cls]


NOT_COPYABLE = ("{name} with pixel observations cannot be copied (pickle, deepcopy): its frames "
                "come from renderer processes of its own, which a copy cannot share; make "
                "another env with the same arguments and seeds, or copy an env made without pixels=")


def _new_layered(cls: type) -> Any:
    """An empty env of the task class with the pixel layer over it, for a copy to fill."""
    layered = pixel_class(cls)
    return object.__new__(layered)


def wants_pixels(kwargs: dict[str, Any]) -> bool:
    return any(name in kwargs for name in PIXEL_KEYWORDS)


def cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not Linux
        return os.cpu_count() or 1


def positive(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"{name} must be an integer >= 1, got {value!r}")
    return int(value)


class PixelEnv(_Layer):
    """The pixel layer; put before a task's vector env class by pixel_class()."""

    def __reduce_ex__(self, protocol: Any) -> Any:
        """A copy without pixels (action_repeat alone) is the task's env with this layer,
        made again by pixel_class; one with pixels is refused, saying what to do."""
        if self.__dict__.get("_pixels") is not None:
            raise TypeError(NOT_COPYABLE.format(name=type(self).__name__))
        return _new_layered, (type(self).__bases__[1],), self.__getstate__()

    def __init__(self, *args: Any, pixels: dict[str, Any] | None = None,
                 pixels_only: bool | None = None, render_threads: int | None = None,
                 action_repeat: int | None = None, frame_stack: int | None = None,
                 **kwargs: Any):
        if pixels is None:
            given = [name for name, value in (("pixels_only", pixels_only),
                                              ("render_threads", render_threads),
                                              ("frame_stack", frame_stack)) if value is not None]
            if given:
                raise ValueError(f"{', '.join(given)} {'needs' if len(given) == 1 else 'need'} "
                                 "pixels={...} (height, width, camera_id)")
        if not isinstance(pixels, (dict, type(None))) or (pixels and set(pixels) - set(PIXEL_OPTIONS)):
            raise ValueError(f"pixels must be a dict of {PIXEL_OPTIONS}, got {pixels!r}")
        self.action_repeat = positive("action_repeat", 1 if action_repeat is None else action_repeat)
        self.frame_stack = positive("frame_stack", 1 if frame_stack is None else frame_stack)
        self._repeat_rows: np.ndarray | None = None
        # a step evaluated before its observations are made: its other control steps run
        # first, and where rewards recolour the frames (visualize_reward) they are drawn
        # after, as dm_control's Task.after_step runs before the observation
        self._evaluate_first = self.action_repeat > 1
        self._repeated: tuple | None = None
        self._repeat_index = 1  # the control step of the env step being evaluated
        self._evaluating = False
        self._pixels: PixelRenderer | None = None
        super().__init__(*args, **kwargs)
        # the time limit counts control steps: the env step that reaches it is the
        # episode's last, cut short there
        self._control_limit = self.max_episode_steps
        if self.action_repeat > 1 and self.max_episode_steps is not None:
            self.max_episode_steps = math.ceil(self.max_episode_steps / self.action_repeat)
        if pixels is None:
            return
        if not isinstance(True if pixels_only is None else pixels_only, (bool, np.bool_)):
            raise ValueError(f"pixels_only must be True or False, got {pixels_only!r}")
        self.pixels_only = True if pixels_only is None else bool(pixels_only)
        suite = hasattr(self, "scratch")
        family: Any = self  # the task family's own attributes
        options = dict(pixels)
        height, width = (positive(key, options.get(key, 84)) for key in ("height", "width"))
        camera = chosen_camera(self.model, options)
        if suite:
            # dm_control's physics.render: camera 0 unless told, rangefinder rays not drawn
            render = {"camera_id": 0 if camera is None else camera, "camera_name": None,
                      "max_geom": 1000, "default_camera_config": None, "model_free_camera": True,
                      "visual_options": {int(mujoco.mjtVisFlag.mjVIS_RANGEFINDER): False}}
        else:
            # None: the task's own free camera, as Gymnasium's renderer chooses it
            render = {**family.render_options, "camera_id": camera, "camera_name": None}
        vis = self.model.vis.global_
        vis.offwidth, vis.offheight = max(vis.offwidth, width), max(vis.offheight, height)
        threads = cpus() if render_threads is None else positive("render_threads", render_threads)
        # visualize_reward's colours, per environment
        colours = getattr(family, "mat_rgba", None) if getattr(family, "visualize_reward", False) \
            else None
        self._evaluate_first |= colours is not None
        self._pixels = PixelRenderer(self.model, self.batch, self.num_envs, width=width,
                                     height=height, threads=min(threads, self.num_envs),
                                     model_rows=None if colours is None else {"mat_rgba": colours},
                                     **render)
        frames = spaces.Box(0, 255, (height, width, 3 * self.frame_stack), np.uint8)
        self._stack = np.zeros((self.num_envs, *frames.shape), np.uint8)
        self._stacked_at = np.full(self.num_envs, -1, dtype=np.int64)
        state: Any = self.single_observation_space
        if suite:
            keys = {} if self.pixels_only else dict(state.spaces)
            space: spaces.Space = spaces.Dict({**keys, PIXELS_KEY: frames})
            self._state_keys = list(keys)
            family._task_keys = [*(() if self.pixels_only else family._task_keys), PIXELS_KEY]
            family._obs_keys = [key for key in family._obs_keys if key in keys]
        else:
            space = frames if self.pixels_only else spaces.Dict({STATE_KEY: state,
                                                                 PIXELS_KEY: frames})
        metadata = self.metadata
        family._set_spaces(self.single_action_space, space)
        self.metadata = metadata

    # -- observations ---------------------------------------------------------

    def _observe(self, rows: Any) -> Any:
        if self._repeat_rows is not None and not self._evaluating:
            self._evaluating = True
            try:
                self._repeat()
            finally:
                self._evaluating = False
        state = super()._observe(rows)
        if self._pixels is None or self._evaluating:
            return state
        ids = np.arange(self.num_envs)[rows]
        frames = self._stacked(ids, self._pixels.draw(ids, self._drawn_hfield_data()))
        if hasattr(self, "scratch"):
            if not self.pixels_only:
                state[PIXELS_KEY] = frames
                return state
            return {PIXELS_KEY: frames}
        return frames if self.pixels_only else {STATE_KEY: state, PIXELS_KEY: frames}

    def _stacked(self, ids: np.ndarray, frames: np.ndarray) -> np.ndarray:
        """The frame stacks of `ids` with their new frames: at an episode's start every
        slot holds the first frame; a row observed again without a step keeps its stack."""
        if self.frame_stack == 1:
            return frames
        k, stack = self.frame_stack, self._stack
        elapsed = self._elapsed[ids]
        start = elapsed == 0
        again = ~start & (self._stacked_at[ids] == elapsed)
        moving = ids[~start & ~again]
        stack[moving, :, :, :-3] = stack[moving, :, :, 3:]
        stack[ids[start]] = np.tile(frames[start], (1, 1, 1, k))
        stack[ids[~start], :, :, -3:] = frames[~start]
        self._stacked_at[ids] = elapsed
        return stack[ids].copy()

    # -- action repeat ----------------------------------------------------------
    # The first control step of an env step is the family's own dispatch; the others
    # run before the step's observations are made (or its rewards, whichever the step
    # asks for first), for the environments it stepped whose episodes go on.

    def _settle(self) -> None:
        self._repeat_rows, self._repeated = None, None
        super()._settle()

    def _before(self) -> dict[str, Any]:
        self._step_before = super()._before()
        return self._step_before

    def _launch_step(self, actions: np.ndarray, resetting: np.ndarray | None, wait: bool) -> Any:
        if self._evaluate_first:
            self._repeat_rows = (np.ones(self.num_envs, np.bool_) if resetting is None
                                 else ~resetting)
            self._repeat_actions = actions
        return super()._launch_step(actions, resetting, wait)

    def _dispatch(self, actions: np.ndarray, stepping: np.ndarray | None,
                  resets: Any, wait: bool) -> Any:
        if self._evaluate_first:
            # the environments this env step steps (not those it resets)
            self._repeat_rows = (np.ones(self.num_envs, np.bool_) if stepping is None
                                 else stepping.copy())
            self._repeat_actions = actions
        return super()._dispatch(actions, stepping, resets, wait)

    def _own_rows(self, ids: np.ndarray) -> Any:
        # frames are drawn from the state rows, and an action repeat's other control
        # steps run from the one step's records (_repeat_rows, _step_before) as its
        # results are made: one send at a time
        return None

    def _repeat(self) -> None:
        """The step's other control steps, once its first one ran; keeps their sums."""
        rows, actions = self._repeat_rows, self._repeat_actions
        self._repeat_rows = None
        assert rows is not None
        self._repeat_index = 1
        try:
            reward, terminated, info = super()._evaluate(self._step_before, actions)
            reward = reward.copy()
            live = rows & ~self._ended(terminated, info)
            for index in range(2, self.action_repeat + 1):
                if not live.any():
                    break
                self._repeat_index = index
                before = super()._before()
                self._act(actions, live)
                more, ends, extra = super()._evaluate(before, actions)
                reward[live] += more[live]
                terminated[live] = ends[live]
                for key, value in extra.items():
                    info[key][live] = value[live]
                live &= ~self._ended(ends, extra)
        finally:
            self._repeat_index = 1
        self._repeated = (reward, terminated, info)

    def _control_steps(self) -> np.ndarray:
        """The control steps of each episode so far: every env step before this one ran
        all its repeats (an episode that ends in one starts again)."""
        return (self._elapsed - 1) * self.action_repeat + self._repeat_index

    def _evaluate(self, before: dict[str, Any], actions: np.ndarray):
        self._evaluating = True  # a task reading its own observations draws no frames
        try:
            if self._repeat_rows is not None:
                self._repeat()
            if self._repeated is not None:
                result, self._repeated = self._repeated, None
                return result
            return super()._evaluate(before, actions)
        finally:
            self._evaluating = False

    def _ended(self, terminated: np.ndarray, info: dict[str, Any]) -> np.ndarray:
        """Where an episode ends in the control step just evaluated: a termination, the
        time limit (in control steps) or, in the Control Suite, dm_control's last step."""
        ended = terminated.copy()
        if self._control_limit is not None:
            ended |= self._control_steps() >= self._control_limit
        step_type = info.get("timestep.step_type")
        if step_type is not None:
            ended |= step_type.astype(np.int64) == LAST
        return ended

    # -- closing --------------------------------------------------------------

    def close_extras(self, **kwargs: Any) -> None:
        pixels = getattr(self, "_pixels", None)
        if pixels is not None:
            pixels.close()
            self._pixels = None
        super().close_extras(**kwargs)


def chosen_camera(model: mujoco.MjModel, options: dict[str, Any]) -> int | None:
    """The camera `pixels=` names, by camera_id (an index, -1 the free camera, or a name, as
    dm_control's physics.render takes it) or camera_name; None where neither is given."""
    if "camera_id" in options and "camera_name" in options:
        raise ValueError("pixels takes camera_id or camera_name, not both")
    camera = options.get("camera_name", options.get("camera_id"))
    names = [mujoco.mj_id2name(model, mujoco.mjtObj.mjOBJ_CAMERA, i) for i in range(model.ncam)]
    if isinstance(camera, str):
        index = mujoco.mj_name2id(model, mujoco.mjtObj.mjOBJ_CAMERA, camera)
        if index < 0:
            raise ValueError(f"no camera named {camera!r} in the model (its cameras: {names})")
        return index
    if camera is not None and (isinstance(camera, bool) or not isinstance(camera, (int, np.integer))
                               or not -1 <= camera < model.ncam):
        raise ValueError(f"camera_id {camera!r} is not a camera of the model (it has "
                         f"{model.ncam}: {names}; -1 is the free camera)")
    return None if camera is None else int(camera)


class PixelRenderer:
    """`threads` renderers drawing the frames of N environments' state rows.

    Through a model's camera, the renderers share each call's environments out as they
    finish; through the free camera, renderer w draws the environments
    [w*N/threads, (w+1)*N/threads), always the same ones, so that the camera keeps the
    aim it took at each one's first frame. The first renderer lives in this process;
    the others, each in a process of its own.
    """

    def __init__(self, model: mujoco.MjModel, batch: Any, num_envs: int, *, width: int,
                 height: int, threads: int, model_rows: dict[str, np.ndarray] | None = None,
                 **options: Any):
        choose_headless_gl()
        self.batch, self.num_envs, self.threads = batch, num_envs, threads
        self.pose = pose_fields(batch)
        # model fields with a row per environment (colours), set before each frame
        self.model_rows = dict(model_rows or {})
        self.state = batch.bind("state")
        self.bounds = [w * num_envs // threads for w in range(threads + 1)]
        self.options: dict[str, Any] = dict(options, width=width, height=height)
        self.frames = np.zeros((num_envs, height, width, 3), np.uint8)
        self.workers: list[Worker] = []
        self.shared: dict[str, np.ndarray] = {}
        self.local = FrameRenderer(model, "rgb_array", self.pose, **self.options)
        # a camera that does not follow the environment (not Gymnasium's free one, which
        # aims at each environment's first frame)
        self.fixed_camera = self.local.renderer.camera_id >= 0 or self.local.model_free_camera
        if threads > 1:
            self._start_workers(model)

    def _start_workers(self, model: mujoco.MjModel) -> None:
        arrays = {"state": self.state, **self.pose,
                  **{MODEL_ROW + name: rows for name, rows in self.model_rows.items()}}
        layout = [(name, value.shape, value.dtype.str) for name, value in arrays.items()]
        layout.append(("frames", self.frames.shape, "|u1"))
        if model.nhfield:
            layout.append(("hfield_data", (self.num_envs, model.nhfielddata), "<f4"))
        folder = "/dev/shm" if os.path.isdir("/dev/shm") else None
        handle, path = tempfile.mkstemp(prefix="simloom-frames-", dir=folder)
        try:
            size = sum(shared_size(shape, dtype) for _, shape, dtype in layout)
            os.ftruncate(handle, size)
            self.shared = map_shared(path, layout)
            self.frames = self.shared["frames"]
            self.workers = start_workers(self.threads - 1, model, path, layout, self.options)
            for worker in self.workers:
                worker.answer()
        except BaseException:
            self.close()
            raise
        finally:
            os.close(handle)
            os.unlink(path)  # the maps stay; nothing is left behind

    def draw(self, ids: np.ndarray, hfield_data: np.ndarray | None = None) -> np.ndarray:
        """The frames of environments `ids`, (len(ids), H, W, 3)."""
        heights = hfield_data is not None
        shared = self.shared
        if shared:
            shared["state"][ids] = self.state[ids]
            for name, rows in self.pose.items():
                shared[name][ids] = rows[ids]
            for name, rows in self.model_rows.items():
                shared[MODEL_ROW + name][ids] = rows[ids]
            if hfield_data is not None:
                shared["hfield_data"][ids] = hfield_data[ids]
        if not self.workers:
            self._draw_here(ids, hfield_data)
        elif self.fixed_camera:
            self._draw_shared_out(ids, hfield_data)
        else:
            owner = np.searchsorted(self.bounds, ids, side="right") - 1
            sent = []
            for w, worker in enumerate(self.workers, start=1):
                mine = ids[owner == w]
                if len(mine):
                    worker.send(("draw", mine, heights))
                    sent.append(worker)
            self._draw_here(ids[owner == 0], hfield_data)
            for worker in sent:
                worker.answer()
        return self.frames[ids]

    def _draw_here(self, ids: np.ndarray, hfield_data: np.ndarray | None) -> None:
        for i in ids:
            self.local.draw(int(i), self.state[i], lambda name: self.pose[name][i],
                            None if hfield_data is None else hfield_data[i], out=self.frames[i],
                            model_rows={name: rows[i] for name, rows in self.model_rows.items()})

    def _draw_shared_out(self, ids: np.ndarray, hfield_data: np.ndarray | None) -> None:
        """A fixed camera's frames do not depend on which renderer draws them: the
        renderers take the next few environments as each finishes, this process one
        at a time between its looks at who finished, so a renderer slowed down (by
        other work on its CPU) draws fewer. Each renderer holds two batches, so that it
        has the next to draw while this process draws a frame of its own."""
        heights = hfield_data is not None
        chunk = max(1, min(8, len(ids) // (3 * self.threads)))
        at = 0
        held: dict[Any, list] = {}  # replies -> [worker, batches it holds]

        def hand_out(worker: Worker) -> None:
            nonlocal at
            if at < len(ids):
                worker.send(("draw", ids[at:at + chunk], heights))
                held.setdefault(worker.replies, [worker, 0])[1] += 1
                at += chunk

        try:
            for _ in range(2):
                for worker in self.workers:
                    hand_out(worker)
            while at < len(ids) or held:
                if at < len(ids):
                    self._draw_here(ids[at:at + 1], hfield_data)
                    at += 1
                    finished = wait(list(held), timeout=0)
                else:
                    finished = wait(list(held))
                for replies in finished:
                    entry = held[replies]
                    entry[1] -= 1
                    if not entry[1]:
                        del held[replies]
                    entry[0].answer()
                    hand_out(entry[0])
        except BaseException:
            for worker, count in held.values():  # their frames come in before anything else
                for _ in range(count):
                    try:
                        worker.answer()
                    except RuntimeError:
                        break
            raise

    def close(self) -> None:
        for worker in self.workers:  # all told first: the first renderer waits for the others
            worker.stop()
        for worker in self.workers:
            worker.close()
        self.workers = []
        if self.local is not None:
            self.local.close()
            self.local = None  # type: ignore[assignment]


def shared_size(shape: tuple[int, ...], dtype: str) -> int:
    size = int(np.prod(shape)) * np.dtype(dtype).itemsize
    return -(-size // 64) * 64


def map_shared(path: str, layout: list[tuple[str, tuple[int, ...], str]]) -> dict[str, Any]:
    arrays: dict[str, Any] = {}
    offset = 0
    for name, shape, dtype in layout:
        arrays[name] = np.memmap(path, dtype=dtype, mode="r+", offset=offset, shape=tuple(shape))
        offset += shared_size(shape, dtype)
    return arrays


def start_workers(count: int, model: mujoco.MjModel, path: str, layout: list,
                  options: dict[str, Any]) -> list[Worker]:
    """`count` renderers in processes of their own: one process started, which forks the
    others once it has imported what they need and read the model (they share those
    pages with it)."""
    workers: list[Worker] = []
    ends: list[int] = []  # the child's ends of the pipes
    try:
        try:
            for _ in range(count):
                from_parent, to_child = os.pipe()
                ends.append(from_parent)
                from_child, to_parent = os.pipe()
                ends.append(to_parent)
                workers.append(Worker(Connection(to_child, readable=False),
                                      Connection(from_child, writable=False)))
            env = dict(os.environ)
            env.setdefault("LP_NUM_THREADS", WORKER_LP_THREADS)
            # no BLAS threads: the process forks the other renderers, and none uses them
            env.setdefault("OPENBLAS_NUM_THREADS", "1")
            workers[0].process = subprocess.Popen(
                [sys.executable, "-m", "simloom.envs.pixel_worker", *map(str, ends)],
                pass_fds=ends, env=env, stdin=subprocess.DEVNULL)
        finally:
            for fd in ends:  # theirs only: a renderer that ends closes its pipes
                os.close(fd)
        # to the first only: it reads the setup before it forks the others
        workers[0].send({"model": model, "path": path, "layout": layout, "options": options})
    except BaseException:
        for worker in workers:
            worker.stop()
        for worker in workers:
            worker.close()
        raise
    return workers


class Worker:
    """A renderer in a process of its own, told which rows to draw through a pipe. The
    first one holds the process started (the others are forked by it)."""

    def __init__(self, commands: Connection, replies: Connection):
        self.commands, self.replies = commands, replies
        self.process: subprocess.Popen | None = None

    def send(self, message: Any) -> None:
        try:
            self.commands.send(message)
        except OSError:
            self.answer()
            raise

    def answer(self) -> None:
        try:
            reply = self.replies.recv()
        except (EOFError, OSError):
            status = "" if self.process is None else \
                f" (exit status {self.process.wait(timeout=10)})"
            raise RuntimeError(f"a renderer process ended{status}") from None
        if reply != "ok":
            raise RuntimeError(f"a renderer process failed: {reply}")

    def stop(self) -> None:
        try:
            self.commands.send(None)
        except OSError:
            pass

    def close(self) -> None:
        self.stop()
        self.commands.close()
        if self.process is None:
            # a forked renderer: its end of the pipe closes as it ends
            try:
                self.replies.poll(10)
            except OSError:
                pass
        self.replies.close()
        if self.process is not None:
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


__all__ = ["PIXEL_KEYWORDS", "POSE_FIELDS", "PixelEnv", "PixelRenderer", "pixel_class",
           "wants_pixels"]
