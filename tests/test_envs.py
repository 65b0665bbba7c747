"""The vector environments against Gymnasium's own: same seeds, same actions, same bits."""

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode

import simloom.envs  # noqa: F401  (registers simloom/<Task>-v5)
from simloom.envs.base import scalar_square

NUM_ENVS = 8
TERMINATING = {"Ant", "Hopper", "Humanoid", "InvertedDoublePendulum", "InvertedPendulum", "Walker2d"}
MODES = [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED]

# per task: keyword arguments (short episodes, terminations where the task has
# them), the time limit and the number of vector steps
TASKS = {
    "Ant": ({"healthy_z_range": (0.55, 0.95)}, 12, 30),
    "HalfCheetah": ({}, 9, 30),
    "Hopper": ({}, 25, 40),
    "Humanoid": ({}, 30, 40),
    "HumanoidStandup": ({}, 9, 20),
    "InvertedDoublePendulum": ({}, 6, 30),
    "InvertedPendulum": ({}, 12, 30),
    "Pusher": ({}, 9, 20),
    "Reacher": ({}, 9, 20),
    "Swimmer": ({}, 9, 20),
    "Walker2d": ({}, 25, 40),
}


def make_pair(task, mode, kwargs, max_steps):
    ours = gym.make_vec(f"simloom/{task}-v5", num_envs=NUM_ENVS, num_threads=2,
                        autoreset_mode=mode, max_episode_steps=max_steps, **kwargs)
    ref = gym.make_vec(f"{task}-v5", num_envs=NUM_ENVS, vectorization_mode="sync",
                       vector_kwargs={"autoreset_mode": mode}, max_episode_steps=max_steps, **kwargs)
    return ours, ref


def assert_same(a, b, where):
    if isinstance(a, tuple):
        assert isinstance(b, tuple) and len(a) == len(b), where
        for k, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{k}]")
    elif isinstance(a, dict):
        assert isinstance(b, dict) and a.keys() == b.keys(), f"{where}: {sorted(a)} != {sorted(b)}"
        for key in a:
            assert_same(a[key], b[key], f"{where}[{key!r}]")
    elif isinstance(a, np.ndarray) and a.dtype == object:
        assert b.dtype == object and a.shape == b.shape, where
        for i, (x, y) in enumerate(zip(a, b)):
            if x is None or y is None:
                assert x is None and y is None, f"{where}[{i}]"
            else:
                assert_same(x, y, f"{where}[{i}]")
    else:
        a, b = np.asarray(a), np.asarray(b)
        assert a.dtype == b.dtype, f"{where}: {a.dtype} != {b.dtype}"
        assert a.shape == b.shape and np.array_equal(a, b, equal_nan=True), f"{where}: {a} != {b}"


def random_actions(space, rng):
    low, high = space.low, space.high
    return rng.uniform(low, high, size=low.shape).astype(np.float32)


@pytest.mark.parametrize("mode", MODES, ids=lambda m: m.value)
@pytest.mark.parametrize("task", sorted(TASKS))
def test_matches_gymnasium(task, mode):
    kwargs, max_steps, steps = TASKS[task]
    ours, ref = make_pair(task, mode, kwargs, max_steps)
    try:
        assert ours.single_observation_space == ref.single_observation_space
        assert ours.single_action_space == ref.single_action_space
        assert ours.observation_space == ref.observation_space
        assert ours.action_space == ref.action_space
        assert ours.metadata["autoreset_mode"] == mode

        assert_same(ours.reset(seed=7), ref.reset(seed=7), "reset")
        rng = np.random.default_rng(3)
        ended = np.zeros(2, dtype=int)
        for t in range(steps):
            actions = random_actions(ref.action_space, rng)
            got, want = ours.step(actions), ref.step(actions)
            assert_same(got, want, f"step {t}")
            terminated, truncated = want[2], want[3]
            ended += terminated.sum(), truncated.sum()
            if mode == AutoresetMode.DISABLED and (terminated | truncated).any():
                mask = terminated | truncated
                assert_same(ours.reset(options={"reset_mask": mask.copy()}),
                            ref.reset(options={"reset_mask": mask.copy()}), f"reset {t}")
        # a reset without a seed continues every environment's generator
        assert_same(ours.reset(), ref.reset(), "unseeded reset")
        assert ended[1] > 0, "no time-limit truncation was exercised"
        if task in TERMINATING:
            assert ended[0] > 0, "no termination was exercised"
    finally:
        ours.close()
        ref.close()



def test_scalar_square_is_numpy_scalar_power():
    rng = np.random.default_rng(0)
    x = rng.standard_normal(100_000) * rng.choice([1e-200, 1e-3, 1.0, 30.0, 1e200], 100_000)
    x[:6] = [0.0, -0.0, np.inf, np.nan, 0.5, 5e-324]
    with np.errstate(over="ignore", under="ignore"):
        want = np.array([v**2 for v in x])
        assert_same(scalar_square(x), want, "squares")
