"""SB3VecEnv carries pixel observations: the frames, the terminal observations at
autoresets and the image checks SB3 makes, against DummyVecEnv over Gymnasium's
AddRenderObservation envs.

Rendering runs in a child process: OSMesa must be chosen before mujoco is first imported.
"""

import ctypes.util
import os
import subprocess
import sys

import pytest

pytest.importorskip("stable_baselines3")

SCRIPT = """
import gymnasium as gym, numpy as np
from gymnasium.vector import AutoresetMode
from gymnasium.wrappers import AddRenderObservation
from stable_baselines3.common.preprocessing import is_image_space
from stable_baselines3.common.vec_env import DummyVecEnv, VecTransposeImage
import simloom.envs
from simloom.envs import SB3VecEnv

def same(a, b, where):
    if isinstance(b, dict):
        assert set(a) == set(b), (where, set(a), set(b))
        for key in b:
            same(a[key], b[key], f"{where}[{key}]")
        return
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape, (where, a.dtype, b.dtype, a.shape, b.shape)
    assert np.array_equal(a, b), (where, int((a != b).sum()))

H, W, n, limit = 36, 40, 3, 4
for only in (True, False):
    ours = SB3VecEnv(gym.make_vec("simloom/Hopper-v5", num_envs=n, num_threads=1,
                                  autoreset_mode=AutoresetMode.SAME_STEP, max_episode_steps=limit,
                                  pixels={"height": H, "width": W}, pixels_only=only,
                                  render_threads=2))
    ref = DummyVecEnv([lambda: AddRenderObservation(
        gym.make("Hopper-v5", render_mode="rgb_array", width=W, height=H,
                 max_episode_steps=limit), render_only=only)] * n)
    assert ours.observation_space == ref.observation_space
    frames = ours.observation_space if only else ours.observation_space["pixels"]
    assert is_image_space(frames), frames
    ours.seed(6); ref.seed(6)
    same(ours.reset(), ref.reset(), "reset")
    rng = np.random.default_rng(0)
    ends = 0
    for t in range(2 * limit + 1):
        actions = rng.uniform(-1, 1, (n, 3)).astype(np.float32)
        got, want = ours.step(actions), ref.step(actions)
        same(got[0], want[0], f"step {t}")
        same(got[1], want[1], f"reward {t}")
        same(got[2], want[2], f"dones {t}")
        for i in np.flatnonzero(want[2]):
            same(got[3][i]["terminal_observation"], want[3][i]["terminal_observation"],
                 f"terminal {t} {i}")
            ends += 1
    assert ends >= n, ends
    if only:
        # what SB3 puts over an image VecEnv for its CNN policies: channels first
        transposed = VecTransposeImage(ours)
        assert transposed.reset().shape == (n, 3, H, W)
    ours.close(); ref.close()
print("ok")
"""


def test_pixels_equal_dummy_vec_env_of_render_observations():
    if ctypes.util.find_library("OSMesa") is None:
        pytest.skip("libOSMesa is not installed (make osmesa installs it)")
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(MUJOCO_GL="osmesa", PYOPENGL_PLATFORM="osmesa")
    run = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0 and run.stdout.strip().endswith("ok"), run.stderr[-3000:]
