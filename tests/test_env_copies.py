"""Copies of envs (pickle, copy.deepcopy) that go on exactly as the original would, each
with its own Batch, and the refusal of what a copy cannot remake."""

import copy
import pickle

import gymnasium as gym
import numpy as np
import pytest

import simloom.envs  # noqa: F401  (registers the ids)
from test_render import run_rendering

N, STEPS = 3, 12
COPIES = {"pickle": lambda env: pickle.loads(pickle.dumps(env)), "deepcopy": copy.deepcopy}


def vector(task="Ant-v5"):
    # short episodes: the steps after the copy cross autoresets, which draw from the
    # copied generators
    return gym.make_vec(f"simloom/{task}", num_envs=N, num_threads=2, max_episode_steps=4)


def single(task="Hopper-v5"):
    return gym.make(f"simloom/{task}", max_episode_steps=4)


def actions(env, seed=0):
    space = env.action_space
    return np.random.default_rng(seed).uniform(space.low, space.high,
                                               (STEPS, *space.shape)).astype(np.float32)


def run(env, plan, reset_when_done):
    """Observations and rewards of the steps of `plan` (a single env resets itself unseeded
    when its episode ends, drawing from its generator)."""
    out = []
    for action in plan:
        obs, reward, terminated, truncated, _ = env.step(action)
        out.append((np.copy(obs), np.copy(reward)))
        if reset_when_done and (terminated or truncated):
            out.append((np.copy(env.reset()[0]), None))
    return out


def same_runs(a, b):
    return len(a) == len(b) and all(np.array_equal(x[0], y[0]) and np.array_equal(x[1], y[1])
                                    for x, y in zip(a, b))


@pytest.mark.parametrize("how", sorted(COPIES))
@pytest.mark.parametrize("kind", ["single", "vector", "vector step_async in flight",
                                  "vector send in flight"])
def test_a_copy_goes_on_as_the_original_and_alone(kind, how):
    make = single if kind == "single" else vector
    original, reference = make(), make()
    plan = actions(original)
    for env in (original, reference):
        env.reset(seed=7)
        run(env, plan[:3], kind == "single")
    in_flight = kind.endswith("in flight")
    if kind.startswith("vector send"):
        for env in (original, reference):
            env.unwrapped.send(plan[3])
    elif in_flight:
        for env in (original, reference):
            env.step_async(plan[3])
    twin = COPIES[how](original)
    assert twin.unwrapped.batch is not original.unwrapped.batch

    def finish(env):
        if kind.startswith("vector send"):
            return [tuple(np.copy(part) for part in env.unwrapped.recv()[:2])]
        if in_flight:
            return [tuple(np.copy(part) for part in env.step_wait()[:2])]
        return []

    expected = finish(reference) + run(reference, plan[4:], kind == "single")
    # the copy runs to its end first: the original must not have moved meanwhile
    assert same_runs(finish(twin) + run(twin, plan[4:], kind == "single"), expected)
    assert same_runs(finish(original) + run(original, plan[4:], kind == "single"), expected)


@pytest.mark.parametrize("how", sorted(COPIES))
def test_a_copy_with_action_repeat_goes_on_as_the_original(how):
    original, reference = (gym.make_vec("simloom/Hopper-v5", num_envs=N, action_repeat=2)
                           for _ in range(2))
    plan = actions(original)
    for env in (original, reference):
        env.reset(seed=7)
        run(env, plan[:3], False)
    twin = COPIES[how](original)
    expected = run(reference, plan[3:], False)
    assert same_runs(run(twin, plan[3:], False), expected)
    assert same_runs(run(original, plan[3:], False), expected)


PIXELS_REFUSED = """
import copy, os, pickle, sys, gymnasium as gym, simloom.envs
env = gym.make_vec("simloom/Hopper-v5", num_envs=2, pixels={"height": 16, "width": 16},
                   render_threads=1)
for copy_of in (copy.deepcopy, lambda env: pickle.loads(pickle.dumps(env))):
    try:
        copy_of(env)
    except TypeError as error:
        assert "pixel observations cannot be copied" in str(error) and "without pixels=" in str(error)
    else:
        raise AssertionError("copied")
env.close()
print("ok")
sys.stdout.flush()
os._exit(0)
"""


@pytest.mark.no_tsan("ThreadSanitizer reports races inside OSMesa's own llvmpipe threads")
def test_a_copy_of_a_pixel_env_is_refused_with_what_to_do():
    run_rendering(PIXELS_REFUSED)


def test_a_view_the_batch_did_not_hand_out_is_refused_with_what_to_do():
    env = vector()
    env.unwrapped.torso = env.unwrapped.batch.bind("xpos")[:, 1]
    with pytest.raises(TypeError, match=r"AntEnv\.torso .*batch\.bind"):
        pickle.dumps(env)


COPY_FRAMES = """
import copy, gc, os, pickle, sys, gymnasium as gym, numpy as np, simloom.envs
env_id, vector, how = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
env = (gym.make_vec(env_id, num_envs=2, render_mode="rgb_array") if vector
       else gym.make(env_id, render_mode="rgb_array"))
env.reset(seed=0)
env.render()  # the original holds an OpenGL context: the copy makes its own
twin = pickle.loads(pickle.dumps(env)) if how == "pickle" else copy.deepcopy(env)
for t in range(3):
    action = env.action_space.sample()
    env.step(action)
    twin.step(action)
    assert np.array_equal(np.asarray(twin.render()), np.asarray(env.render())), t
# the original drew last: dropping the copy frees the copy's OpenGL objects, not its
frame = np.asarray(env.render())
twin.close()
del twin
gc.collect()
assert np.array_equal(np.asarray(env.render()), frame)
print("ok")
sys.stdout.flush()
os._exit(0)  # dm_control's render threads end badly at exit
"""


# escape: each environment's terrain, uploaded to the context that draws it
@pytest.mark.no_tsan("ThreadSanitizer reports races inside OSMesa's own llvmpipe threads")
@pytest.mark.parametrize("how", sorted(COPIES))
@pytest.mark.parametrize("env_id, vector", [("simloom/HalfCheetah-v5", 0), ("simloom/HalfCheetah-v5", 1),
                                            ("simloom/dm_control-quadruped-escape-v0", 1)])
def test_a_copy_of_a_rendering_env_draws_as_the_original(env_id, vector, how):
    if "dm_control" in env_id:
        pytest.importorskip("dm_control")
    run_rendering(COPY_FRAMES, env_id, str(vector), how)
