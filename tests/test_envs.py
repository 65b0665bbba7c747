"""The vector environments against Gymnasium's own: same seeds, same actions, same bits."""

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode

import simloom.envs  # noqa: F401  (registers simloom/<Task>-v5)
from conftest import check_render
from simloom.envs.mujoco.terms import all_finite, position_info, scalar_square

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


def run_side_by_side(task, mode, kwargs, max_steps, steps):
    """Steps both with the same seeds and actions, comparing everything; returns how many
    terminations and truncations happened."""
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
        return ended
    finally:
        ours.close()
        ref.close()


@pytest.mark.parametrize("mode", MODES, ids=lambda m: m.value)
@pytest.mark.parametrize("task", sorted(TASKS))
def test_matches_gymnasium(task, mode):
    kwargs, max_steps, steps = TASKS[task]
    terminations, truncations = run_side_by_side(task, mode, kwargs, max_steps, steps)
    assert truncations > 0, "no time-limit truncation was exercised"
    if task in TERMINATING:
        assert terminations > 0, "no termination was exercised"


# the tasks' own keyword arguments, away from their defaults (int weights give int infos)
@pytest.mark.parametrize("task, kwargs", [
    ("Ant", {"exclude_current_positions_from_observation": False, "main_body": "torso",
             "include_cfrc_ext_in_observation": False, "contact_force_range": (-0.5, 0.5),
             "frame_skip": 3, "healthy_reward": 2}),
    ("HalfCheetah", {"exclude_current_positions_from_observation": False, "reset_noise_scale": 0.0,
                     "forward_reward_weight": 2.0}),
    ("Hopper", {"terminate_when_unhealthy": False, "healthy_state_range": (-2.0, 2.0),
                "reset_noise_scale": 0.1, "ctrl_cost_weight": 0.5}),
    ("Humanoid", {"include_cinert_in_observation": False, "include_cvel_in_observation": False,
                  "include_qfrc_actuator_in_observation": False,
                  "exclude_current_positions_from_observation": False,
                  "terminate_when_unhealthy": False, "contact_cost_range": (-1.0, 1e-3)}),
    ("HumanoidStandup", {"include_cfrc_ext_in_observation": False,
                         "impact_cost_range": (-1.0, 1e-4)}),
    ("InvertedDoublePendulum", {"healthy_reward": 3, "reset_noise_scale": 0.05}),
    ("InvertedPendulum", {"reset_noise_scale": 0.1, "frame_skip": 1}),
    ("Pusher", {"reward_near_weight": 1.5, "frame_skip": 2}),
    ("Reacher", {"reward_dist_weight": 2, "reward_control_weight": 0.5}),
    ("Swimmer", {"exclude_current_positions_from_observation": False}),
    ("Walker2d", {"healthy_z_range": (0.9, 1.5), "xml_file": "walker2d_v5.xml"}),
])
def test_task_arguments_match_gymnasium(task, kwargs):
    run_side_by_side(task, AutoresetMode.NEXT_STEP, kwargs, 10, 20)


def test_scalar_square_is_numpy_scalar_power():
    rng = np.random.default_rng(0)
    x = rng.standard_normal(100_000) * rng.choice([1e-200, 1e-3, 1.0, 30.0, 1e200], 100_000)
    x[:6] = [0.0, -0.0, np.inf, np.nan, 0.5, 5e-324]
    with np.errstate(over="ignore", under="ignore"):
        want = np.array([v**2 for v in x])
        assert_same(scalar_square(x), want, "squares")


def test_row_terms_match_the_batch_and_gymnasiums_expressions():
    # one environment's row takes other NumPy calls than a batch of rows: both must give
    # what Gymnasium computes, non-finite values and signed zeros included
    rows = np.array([[0.5, -2.0, 3.0], [np.inf, 0.0, 1.0], [0.0, np.nan, 1.0], [1.0, 2.0, -np.inf],
                     [-0.0, 0.0, 1e200], [3e-200, -1e160, 2.0]])
    other = np.array([[1.0], [1.0], [1.0], [1.0], [np.nan], [1.0]])
    with np.errstate(over="ignore", invalid="ignore"):
        batch = all_finite(rows, other), position_info(rows)["distance_from_origin"]
        for i, (q, o) in enumerate(zip(rows, other)):
            want = np.isfinite(np.concatenate((q, o))).all()
            assert type(all_finite(q, o)) is np.bool_ and all_finite(q, o) == want == batch[0][i]
            norm = position_info(q)["distance_from_origin"]
            assert type(norm) is np.float64
            assert_same(np.array([norm, batch[1][i]]), np.full(2, np.linalg.norm(q[0:2])),
                        f"row {i}")


def test_randomised_masses_match_gymnasium_with_the_same_masses():
    """Physics and Humanoid's mass centre both follow each environment's expanded body_mass."""
    import mujoco

    scale = np.linspace(0.7, 1.3, 4)
    ours = gym.make_vec("simloom/Humanoid-v5", num_envs=4, num_threads=2, max_episode_steps=15)
    ref = gym.make_vec("Humanoid-v5", num_envs=4, vectorization_mode="sync", max_episode_steps=15)
    try:
        mass = ours.batch.expand("body_mass")
        mass[:] = mass * scale[:, None]
        ours.batch.set_const()
        for env, s in zip(ref.envs, scale):
            model = env.unwrapped.model
            model.body_mass[:] = model.body_mass * s
            mujoco.mj_setConst(model, env.unwrapped.data)
        assert_same(ours.reset(seed=1), ref.reset(seed=1), "reset")
        rng = np.random.default_rng(4)
        for t in range(30):
            actions = random_actions(ref.action_space, rng)
            assert_same(ours.step(actions), ref.step(actions), f"step {t}")
    finally:
        ours.close()
        ref.close()


def test_misuse_is_refused():
    envs = gym.make_vec("simloom/InvertedPendulum-v5", num_envs=3, num_threads=1,
                        autoreset_mode=AutoresetMode.DISABLED)
    actions = np.zeros((3, 1), dtype=np.float32)
    with pytest.raises(RuntimeError, match="reset"):
        envs.step(actions)
    envs.reset(seed=0)
    with pytest.raises(ValueError, match="shape"):
        envs.step(np.zeros((2, 1), dtype=np.float32))
    for mask, error in ((np.zeros(3, dtype=bool), ValueError), (np.ones(2, dtype=bool), ValueError),
                        (np.ones(3, dtype=int), TypeError), ([True] * 3, TypeError)):
        with pytest.raises(error):
            envs.reset(options={"reset_mask": mask})
    # a terminated environment must be reset before it is stepped again
    big = np.full((3, 1), 3.0, dtype=np.float32)
    for _ in range(50):
        _, _, terminated, _, _ = envs.step(big)
        if terminated.any():
            break
    assert terminated.any()
    with pytest.raises(RuntimeError, match="must be reset"):
        envs.step(big)
    envs.reset(options={"reset_mask": terminated})
    envs.step(big)


def test_seeds_as_a_list():
    ours = gym.make_vec("simloom/Hopper-v5", num_envs=3, num_threads=1)
    ref = gym.make_vec("Hopper-v5", num_envs=3, vectorization_mode="sync")
    seeds = [5, None, 9]
    ref.envs[1].reset(seed=123)
    ours.reset(seed=[None, 123, None])
    assert_same(ours.reset(seed=seeds), ref.reset(seed=seeds), "reset")
    assert ours.np_random_seed == (5, 123, 9)


@pytest.mark.no_tsan("ThreadSanitizer reports races inside OSMesa's own llvmpipe threads")
def test_render_draws_the_first_environments():
    check_render("""
envs = gym.make_vec("simloom/HalfCheetah-v5", num_envs=5, num_threads=1, render_mode="rgb_array",
                    width=96, height=64, num_render_envs=2)
envs.reset(seed=0)""", (64, 96, 3))


@pytest.mark.parametrize("task", ["Ant", "Reacher"])
def test_reseeding_the_same_state_is_not_lost(task):
    """A second reset(seed=s) writes the very state the rows already hold: it must still be
    the state, not mj_resetData's."""
    ours, ref = make_pair(task, AutoresetMode.NEXT_STEP, {}, None)
    for _ in range(2):
        assert_same(ours.reset(seed=11), ref.reset(seed=11), "reset")
    actions = random_actions(ref.action_space, np.random.default_rng(0))
    assert_same(ours.step(actions), ref.step(actions), "step")
