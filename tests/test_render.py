"""Frames as Gymnasium's MujocoRenderer draws them, pixel for pixel, in every offscreen mode.

Rendering runs in a child process: OSMesa must be chosen before mujoco is first imported.
"""

import ctypes.util
import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.no_tsan("ThreadSanitizer reports races inside OSMesa's own llvmpipe threads")

PARITY_SCRIPT = """
import gymnasium as gym, numpy as np, simloom.envs
from gymnasium.vector import AutoresetMode

def same(a, b, where):
    if isinstance(a, tuple):
        assert isinstance(b, tuple) and len(a) == len(b), where
        for x, y in zip(a, b):
            same(x, y, where)
        return
    assert a.dtype == b.dtype and a.shape == b.shape, (where, a.dtype, b.dtype, a.shape, b.shape)
    assert np.array_equal(a, b), (where, int((a != b).sum()), a.size)

CASES = [
    ("HalfCheetah", "rgb_array", {}),
    ("Ant", "depth_array", {}),
    ("Humanoid", "rgbd_tuple", {}),
    ("Reacher", "rgb_array", {}),
    ("Humanoid", "rgb_array", {"camera_id": 1}),
    ("Hopper", "rgb_array", {"default_camera_config": {"distance": 6.0, "elevation": -30.0,
                                                        "trackbodyid": 1}}),
    ("Walker2d", "rgb_array", {"camera_name": "track"}),
    ("InvertedDoublePendulum", "rgb_array", {"visual_options": {2: True}}),
]
for task, mode, kwargs in CASES:
    opts = dict(render_mode=mode, width=80, height=64, **kwargs)
    ours, ref = gym.make(f"simloom/{task}-v5", **opts), gym.make(f"{task}-v5", **opts)
    assert mode in ours.metadata["render_modes"] and "human" not in ours.metadata["render_modes"]
    ours.reset(seed=1); ref.reset(seed=1)
    same(ours.render(), ref.render(), f"{task} {mode} after reset")
    rng = np.random.default_rng(0)
    for t in range(6):
        action = rng.uniform(-1, 1, ref.action_space.shape).astype(np.float32)
        ours.step(action); ref.step(action)
    same(ours.render(), ref.render(), f"{task} {mode} after steps")
    ours.close(); ref.close()

# the vector env draws every environment as the sync env draws each, by default
opts = dict(render_mode="rgb_array", width=64, height=48)
ours = gym.make_vec("simloom/Ant-v5", num_envs=3, num_threads=1, **opts)
ref = gym.make_vec("Ant-v5", num_envs=3, vectorization_mode="sync", **opts)
ours.reset(seed=3); ref.reset(seed=3)
for t in range(4):
    actions = np.random.default_rng(t).uniform(-1, 1, (3, 8)).astype(np.float32)
    ours.step(actions); ref.step(actions)
same(ours.call("render"), ref.call("render"), "vector")
ours.close(); ref.close()
# num_render_envs limits it when asked; the frames are those of the first environments
few = gym.make_vec("simloom/Ant-v5", num_envs=3, num_threads=1, num_render_envs=2, **opts)
few.reset(seed=3); ref = gym.make_vec("Ant-v5", num_envs=3, vectorization_mode="sync", **opts)
ref.reset(seed=3)
same(few.render(), ref.call("render")[:2], "num_render_envs=2")
few.close(); ref.close()

try:
    gym.make("simloom/Hopper-v5", render_mode="human")
except RuntimeError as exc:
    assert "needs a display" in str(exc) and "rgb_array" in str(exc), exc
else:
    raise AssertionError("render_mode='human' without a display was accepted")

try:
    gym.make("simloom/Reacher-v5", render_mode="rgb_array", camera_id=0)
except ValueError as exc:
    assert "camera_id 0" in str(exc), exc
else:
    raise AssertionError("a camera the model does not have was accepted")
print("ok")
"""


# no display and no MUJOCO_GL: the env chooses OSMesa itself, or says which variable to set
HEADLESS_SCRIPT = """
import ctypes.util, os, sys
import gymnasium as gym, numpy as np, simloom.envs
if sys.argv[1] == "missing":
    ctypes.util.find_library = lambda name: None
try:
    env = gym.make_vec("simloom/Hopper-v5", num_envs=2, num_threads=1, render_mode="rgb_array",
                       width=32, height=24)
    env.reset(seed=0)
    frames = env.render()
except RuntimeError as exc:
    assert sys.argv[1] == "missing" and "MUJOCO_GL" in str(exc) and "\\n" not in str(exc), exc
else:
    assert sys.argv[1] == "found" and os.environ["MUJOCO_GL"] == "osmesa", os.environ
    assert len(frames) == 2 and frames[0].shape == (24, 32, 3) and frames[0].any()
    env.close()
print("ok")
"""


def run_rendering(script, *args, gl="osmesa"):
    if ctypes.util.find_library("OSMesa") is None:
        pytest.skip("libOSMesa is not installed (make osmesa installs it)")
    env = {**os.environ, "MUJOCO_GL": gl, "PYOPENGL_PLATFORM": gl}
    for name in ("DISPLAY", "WAYLAND_DISPLAY") + (() if gl else ("MUJOCO_GL", "PYOPENGL_PLATFORM")):
        env.pop(name, None)
    run = subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0 and run.stdout.strip().endswith("ok"), run.stderr[-3000:]


def test_frames_equal_gymnasiums():
    run_rendering(PARITY_SCRIPT)


@pytest.mark.parametrize("osmesa", ["found", "missing"])
def test_headless_chooses_osmesa_or_names_the_variable(osmesa):
    run_rendering(HEADLESS_SCRIPT, osmesa, gl=None)
