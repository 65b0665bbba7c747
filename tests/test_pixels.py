"""Pixel observations against dm_control's physics.render and Gymnasium's AddRenderObservation,
pixel for pixel, across resets, steps and autoresets, with action repeat and frame stacks
built from the reference envs' own steps.

Rendering runs in a child process: OSMesa must be chosen before mujoco is first imported.
"""

import functools
import os
import subprocess
import sys

import pytest
from test_render import run_rendering

pytestmark = pytest.mark.no_tsan("ThreadSanitizer reports races inside OSMesa's own llvmpipe threads")

COMMON = """
import gymnasium as gym, numpy as np, simloom.envs
from gymnasium.vector import AutoresetMode

def same(a, b, where):
    assert a.dtype == b.dtype and a.shape == b.shape, (where, a.dtype, b.dtype, a.shape, b.shape)
    assert np.array_equal(a, b), (where, int((a != b).sum()), a.size)
"""

# The suite: N dm_control envs seeded as ours, stepped as ours; an env stepped after its
# last step starts the next episode itself, as NEXT_STEP does. action_repeat: k steps
# with rewards summed, cut at the episode's end; frame_stack: the last k frames.
SUITE = COMMON + """
from dm_control import suite

def reference(domain, task, n, seed, limit, repeat, stack, steps, actions, vis):
    envs = [suite.load(domain, task, task_kwargs={"random": seed + i, "time_limit": limit},
                       visualize_reward=vis) for i in range(n)]
    frames, rewards, stacks = [], [], [[] for _ in envs]
    def frame(i):
        return envs[i].physics.render(H, W, camera_id=CAM)
    for env in envs:
        env.reset()
    def push(i, start):
        f = frame(i)
        stacks[i][:] = [f] * stack if start else stacks[i][1:] + [f]
        return np.concatenate(stacks[i], axis=-1)
    frames.append(np.stack([push(i, True) for i in range(n)]))
    for t in range(steps):
        row, reward = [], np.zeros(n)
        for i, env in enumerate(envs):
            start = env._reset_next_step
            for _ in range(1 if start else repeat):
                ts = env.step(actions[t][i])
                reward[i] += ts.reward or 0.0
                if ts.last():
                    break
            row.append(push(i, start))
        frames.append(np.stack(row)); rewards.append(reward)
    return frames, rewards

H, W = 48, 64
# episodes of 4 env steps; cartpole's time limit ends in the middle of its fourth one;
# visualize_reward: each step's rewards colour its frames
for domain, task, cam, repeat, stack, threads, only, controls, vis in [
        ("cheetah", "run", 0, 2, 1, 2, True, 8, False),
        ("walker", "walk", "back", 1, 3, 1, False, 4, True),  # a camera by name, as dm_control's
        ("cartpole", "swingup", 0, 3, 2, 3, True, 10, True)]:  # 3: a renderer forked by another
    CAM, n, seed, steps = cam, 3, 7, 6
    limit = controls * suite.load(domain, task).control_timestep()
    ours = gym.make_vec(f"simloom/dm_control-{domain}-{task}-v0", num_envs=n,
                        task_kwargs={"time_limit": limit}, pixels_only=only,
                        pixels={"height": H, "width": W, "camera_id": cam},
                        action_repeat=repeat, frame_stack=stack, render_threads=threads,
                        visualize_reward=vis)
    space = ours.single_observation_space
    assert space["pixels"] == gym.spaces.Box(0, 255, (H, W, 3 * stack), np.uint8), space
    assert only == (list(space) == ["pixels"]), space
    rng = np.random.default_rng(1)
    actions = rng.uniform(-1, 1, (steps, n, ours.single_action_space.shape[0]))
    frames, rewards = reference(domain, task, n, seed, limit, repeat, stack, steps, actions, vis)
    obs, _ = ours.reset(seed=seed)
    where = f"{domain}-{task}"
    same(obs["pixels"], frames[0], f"{where} reset")
    ends = 0
    for t in range(steps):
        obs, reward, terminated, truncated, _ = ours.step(actions[t])
        same(obs["pixels"], frames[t + 1], f"{where} step {t}")
        assert np.allclose(reward, rewards[t], rtol=0, atol=1e-12), (where, t, reward, rewards[t])
        ends += int(truncated.sum())
        if not only:
            assert set(obs) == set(space) and obs["pixels"].shape == (n, H, W, 3 * stack)
    assert ends >= n, (where, ends)  # the run crossed autoresets
    ours.close()

# the free camera (-1) is dm_control's, the model's default one: through it the pixels and
# render()'s frames (240x320 by default) are physics.render's
envs = gym.make_vec("simloom/dm_control-walker-walk-v0", num_envs=2, render_mode="rgb_array",
                    pixels={"height": H, "width": W, "camera_id": -1}, render_threads=2)
obs, _ = envs.reset(seed=3)
frames = envs.render()
for i in range(2):
    ref = suite.load("walker", "walk", task_kwargs={"random": 3 + i})
    ref.reset()
    same(obs["pixels"][i], ref.physics.render(H, W, camera_id=-1), f"free camera {i}")
    same(frames[i], ref.physics.render(), f"render {i}")
envs.close()

# the single env: dm_control's pixels.Wrapper's keys, the state keys in the task's order first
single = gym.make("simloom/dm_control-cartpole-balance-v0", pixels={"height": 32, "width": 32},
                  pixels_only=False)
obs, _ = single.reset(seed=2)
ref = suite.load("cartpole", "balance", task_kwargs={"random": 2})
step = ref.reset()
assert list(obs) == [*step.observation, "pixels"], list(obs)
same(obs["pixels"], ref.physics.render(32, 32, camera_id=0), "single")
single.close()
print("ok")
"""

# v5: Gymnasium's sync vector env of AddRenderObservation envs, in the autoreset modes, each
# with DrQ-v2's action repeat (k steps, rewards summed, cut at the first end, here the time
# limit too) and the last frames stacked on the channel axis
V5 = COMMON + """
from gymnasium.wrappers import AddRenderObservation

class RepeatStack(gym.Wrapper):
    def __init__(self, env, repeat, stack, only):
        super().__init__(env)
        self.repeat, self.stack, self.only = repeat, stack, only
        frames = gym.spaces.Box(0, 255, (H, W, 3 * stack), np.uint8)
        self.observation_space = frames if only else gym.spaces.Dict(
            {"state": env.observation_space["state"], "pixels": frames})
    def observe(self, obs, start):
        frame = obs if self.only else obs["pixels"]
        self.frames = [frame] * self.stack if start else self.frames[1:] + [frame]
        frames = np.concatenate(self.frames, axis=-1)
        return frames if self.only else {"state": obs["state"], "pixels": frames}
    def reset(self, **kwargs):
        obs, info = self.env.reset(**kwargs)
        return self.observe(obs, True), info
    def step(self, action):
        total = 0.0
        for _ in range(self.repeat):
            obs, reward, terminated, truncated, info = self.env.step(action)
            total += reward
            if terminated or truncated:
                break
        return self.observe(obs, False), total, terminated, truncated, info

def reference(task, n, mode, only, kwargs, repeat, stack):
    make = lambda: RepeatStack(AddRenderObservation(
        gym.make(f"{task}-v5", render_mode="rgb_array", width=W, height=H, max_episode_steps=5,
                 **kwargs), render_only=only), repeat, stack, only)
    return gym.vector.SyncVectorEnv([make] * n, autoreset_mode=mode)

def equal(a, b, where):
    if isinstance(b, dict):
        assert set(a) == set(b), where
        for key in b:
            same(a[key], b[key], f"{where} {key}")
    else:
        same(a, b, where)

H, W = 40, 56
# time limits of 5 control steps: env steps of 3 and 2 with a repeat of 3, 2, 2 and 1 with 2
for task, mode, only, kwargs, repeat, stack in [
        ("Hopper", AutoresetMode.NEXT_STEP, True, {}, 1, 1),
        ("HalfCheetah", AutoresetMode.SAME_STEP, False, {"camera_id": 0}, 3, 2),
        ("Walker2d", AutoresetMode.DISABLED, False, {"camera_name": "track"}, 2, 3)]:
    n, steps = 3, 8
    ours = gym.make_vec(f"simloom/{task}-v5", num_envs=n, max_episode_steps=5, autoreset_mode=mode,
                        pixels={"height": H, "width": W, **kwargs}, pixels_only=only,
                        render_threads=2, action_repeat=repeat, frame_stack=stack)
    ref = reference(task, n, mode, only, kwargs, repeat, stack)
    assert ours.single_observation_space == ref.single_observation_space
    equal(ours.reset(seed=4)[0], ref.reset(seed=4)[0], f"{task} reset")
    rng = np.random.default_rng(2)
    for t in range(steps):
        actions = rng.uniform(-1, 1, ref.action_space.shape).astype(np.float32)
        got, want = ours.step(actions), ref.step(actions)
        equal(got[0], want[0], f"{task} step {t}")
        same(got[1], want[1], f"{task} reward {t}")
        same(got[2], want[2], f"{task} terminated {t}")
        same(got[3], want[3], f"{task} truncated {t}")
        if mode == AutoresetMode.SAME_STEP and want[4].get("_final_obs", np.zeros(1)).any():
            for i in np.flatnonzero(want[4]["_final_obs"]):
                equal(got[4]["final_obs"][i], want[4]["final_obs"][i], f"{task} final {t}")
        if mode == AutoresetMode.DISABLED and (got[2] | got[3]).any():
            mask = got[2] | got[3]
            equal(ours.reset(options={"reset_mask": mask})[0],
                  ref.reset(options={"reset_mask": mask})[0], f"{task} reset {t}")
    ours.close(); ref.close()

# send/recv and the single env carry the frames
ours = gym.make_vec("simloom/Hopper-v5", num_envs=4, pixels={"height": H, "width": W},
                    render_threads=2, batch_size=2)
sync = gym.make_vec("simloom/Hopper-v5", num_envs=4, pixels={"height": H, "width": W},
                    render_threads=1)
ours.async_reset(seed=1); sync.reset(seed=1)
ours.recv(); ours.recv()
actions = np.random.default_rng(3).uniform(-1, 1, (4, 3)).astype(np.float32)
want = sync.step(actions)[0]
ours.send(actions[:2], env_id=[0, 1]); ours.send(actions[2:], env_id=[2, 3])
got = ours.recv()
same(got[0], want[got[4]["env_id"]], "recv")
ours.close(); sync.close()
single = gym.make("simloom/Hopper-v5", pixels={"height": H, "width": W}, pixels_only=False)
ref = AddRenderObservation(gym.make("Hopper-v5", render_mode="rgb_array", width=W, height=H),
                           render_only=False)
equal(single.reset(seed=5)[0], ref.reset(seed=5)[0], "single reset")
equal(single.step(np.ones(3, np.float32))[0], ref.step(np.ones(3, np.float32))[0], "single step")
single.close(); ref.close()

for kwargs, message in [({"pixels": {"size": 3}}, "pixels must be a dict"),
                        ({"pixels": {}, "frame_stack": 0}, "frame_stack must be"),
                        ({"frame_stack": 2}, "needs pixels="),
                        ({"pixels": {"camera_name": "nope"}}, "no camera named 'nope'"),
                        ({"pixels": {"camera_id": 0, "camera_name": "track"}}, "not both"),
                        ({"pixels": {}, "pixels_only": "no"}, "pixels_only must be"),
                        ({"pixels": {}, "render_threads": -1}, "render_threads must be")]:
    try:
        gym.make_vec("simloom/Hopper-v5", num_envs=2, **kwargs)
    except ValueError as exc:
        assert message in str(exc), (kwargs, exc)
    else:
        raise AssertionError(f"{kwargs} was accepted")
try:
    gym.make_vec("simloom/dm_control-cheetah-run-v0", num_envs=2, pixels={"camera_id": 5})
except ValueError as exc:
    assert "camera_id 5" in str(exc), exc
else:
    raise AssertionError("a camera the model does not have was accepted")
print("ok")
"""


@functools.cache
def egl_works():
    """Whether MuJoCo draws through EGL here (software Mesa's, where no GPU is)."""
    probe = ("import mujoco; m = mujoco.MjModel.from_xml_string('<mujoco/>'); "
             "r = mujoco.Renderer(m, 8, 8); r.render(); r.close(); print('ok')")
    env = {**os.environ, "MUJOCO_GL": "egl", "PYOPENGL_PLATFORM": "egl"}
    run = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True,
                         timeout=60)
    return run.returncode == 0 and run.stdout.strip() == "ok"


# both families on OSMesa; the Control Suite's on EGL too, where MuJoCo can draw through it
@pytest.mark.parametrize("script, gl", [(SUITE, "osmesa"), (V5, "osmesa"), (SUITE, "egl")],
                         ids=["control_suite", "v5", "control_suite-egl"])
def test_pixels_equal_the_families_own(script, gl):
    # both scripts read dm_control (the v5 one for a Control Suite camera check)
    pytest.importorskip("dm_control")
    if gl == "egl" and not egl_works():
        pytest.skip("MuJoCo cannot draw through EGL here")
    run_rendering(script, gl=gl)


# A renderer process that ends (killed here: the last one, forked by the first) fails the
# next step in one clear error, and closing the env waits for none of them for ever:
# through the free camera (each renderer draws its own environments) and through a
# model's (the renderers share each step's environments out as they finish).
DEAD_RENDERER = """
import os, signal, sys, time
import gymnasium as gym, numpy as np, simloom.envs

def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]

camera = {} if sys.argv[1] == "free" else {"camera_id": 0}
envs = gym.make_vec("simloom/Hopper-v5", num_envs=6, render_threads=3,
                    pixels={"height": 24, "width": 24, **camera})
envs.reset(seed=0)
first, = children(os.getpid())
forked = children(first)
assert len(forked) == 1, forked
os.kill(forked[0], signal.SIGKILL)
try:
    envs.step(np.zeros((6, 3), np.float32))
except RuntimeError as exc:
    assert "a renderer process ended" in str(exc), exc
else:
    raise AssertionError("a step drew frames without one of its renderers")
start = time.monotonic()
envs.close()
assert time.monotonic() - start < 5
assert not children(os.getpid())
print("ok")
"""


@pytest.mark.parametrize("camera", ["free", "fixed"])
def test_a_renderer_that_ends_fails_the_step(camera):
    run_rendering(DEAD_RENDERER, camera)
