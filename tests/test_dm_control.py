"""The Control Suite vector envs against Shimmy's env of dm_control in Gymnasium's sync vector
env: observations key by key, rewards, terminations, truncations and infos, bit for bit.

make test runs every task in every autoreset mode over short episodes (a few control
steps, so each run crosses autoresets); SIMLOOM_LONG=1 runs whole 1000-step episodes.
"""

import gc
import os
import warnings

import mujoco
import numpy as np
import pytest

pytest.importorskip("dm_control")
pytest.importorskip("shimmy")

import gymnasium as gym  # noqa: E402
import shimmy  # noqa: E402,F401  (registers dm_control/<domain>-<task>-v0)
from dm_control import suite  # noqa: E402
from dm_control.utils import rewards as dm_rewards  # noqa: E402
from gymnasium.vector import AutoresetMode  # noqa: E402

import simloom  # noqa: E402
from conftest import check_render  # noqa: E402
from test_render import run_rendering  # noqa: E402
from test_single_env import assert_identical  # noqa: E402
import simloom.envs  # noqa: E402,F401
from simloom.envs.dm_control import MISSING, TASKS, env_id  # noqa: E402
from simloom.envs.dm_control.rewards import tolerance  # noqa: E402

LONG = os.environ.get("SIMLOOM_LONG") == "1"
MODES = list(AutoresetMode)
NUM_ENVS = 2


def assert_same(ours, ref, path):
    """Equal values, dtypes, shapes and dict keys (in order), NaN equal to NaN."""
    if isinstance(ref, dict):
        assert list(ours) == list(ref), (path, list(ours), list(ref))
        for key in ref:
            assert_same(ours[key], ref[key], f"{path}/{key}")
        return
    if isinstance(ref, tuple):
        assert len(ours) == len(ref), path
        for k, (a, b) in enumerate(zip(ours, ref)):
            assert_same(a, b, f"{path}[{k}]")
        return
    ours, ref = np.asarray(ours), np.asarray(ref)
    assert (ours.dtype, ours.shape) == (ref.dtype, ref.shape), (path, ours.dtype, ref.dtype,
                                                                ours.shape, ref.shape)
    if ref.dtype == object:
        for i, (a, b) in enumerate(zip(ours, ref)):
            if isinstance(b, dict):
                assert_same(a, b, f"{path}[{i}]")
            else:
                assert (a is None and b is None) or a == b, (path, i, a, b)
    else:
        assert np.array_equal(ours, ref, equal_nan=True), (path, ours, ref)


def headless(ref):
    """The oracle (a Shimmy env or a vector env of them), its physics without rendering contexts: asking dm_control's physics for
    them makes them, and quadruped escape's episode start does (to upload the terrain
    it drew), which needs an OpenGL backend in this process. Nothing here draws the
    oracle's frames; its physics is untouched."""
    for env in getattr(ref, "envs", [ref]):
        physics = env.unwrapped._env.physics
        cls = type(physics)
        physics.__class__ = HEADLESS.setdefault(cls, type(f"Headless{cls.__name__}", (cls,),
                                                           {"contexts": None}))
    return ref


HEADLESS = {}


def make_pair(domain, task, mode, task_kwargs, environment_kwargs=None):
    kwargs = {"task_kwargs": task_kwargs, "environment_kwargs": environment_kwargs}
    ref = headless(gym.make_vec(f"dm_control/{domain}-{task}-v0", num_envs=NUM_ENVS,
                                vectorization_mode="sync", vector_kwargs={"autoreset_mode": mode},
                                **kwargs))
    ours = gym.make_vec(env_id(domain, task), num_envs=NUM_ENVS, autoreset_mode=mode,
                        num_threads=1, **kwargs)
    return ours, ref


def run_parity(ours, ref, mode, steps, seed, action_scale=1.0):
    assert ours.single_observation_space == ref.single_observation_space
    assert ours.single_action_space == ref.single_action_space
    assert_same(ours.reset(seed=seed), ref.reset(seed=seed), "reset")
    space = ref.single_action_space
    rng = np.random.default_rng(seed)
    ended = np.zeros(NUM_ENVS, dtype=np.bool_)
    ends = 0
    for t in range(steps):
        if mode == AutoresetMode.DISABLED and ended.any():
            options = {"reset_mask": ended.copy()}
            assert_same(ours.reset(options=dict(options)), ref.reset(options=options),
                        f"{t}: reset of {ended}")
        actions = action_scale * rng.uniform(space.low, space.high, (NUM_ENVS, *space.shape))
        result = ref.step(actions)
        assert_same(ours.step(actions), result, f"step {t}")
        ended = result[2] | result[3]
        ends += int(ended.sum())
    return ends


def short_episodes(domain, task=None):
    """A time limit of a few control steps (2 to 5 for the suite's control timesteps)."""
    kwargs = {"time_limit": 0.05}
    if task == "escape":
        # each start raises the body in 1 cm steps, a forward each through 20 rangefinders
        # on the terrain: five steps an episode, so nine cross one autoreset, not three
        kwargs["time_limit"] = 0.1
    if domain == "lqr":
        # an lqr model is drawn from the task's random; unseeded, each of the oracle's
        # environments would have its own
        kwargs["random"] = 3
    return kwargs


def switch_mode(envs, mode):
    """The autoreset mode of a made vector env (ours or Gymnasium's sync one): both read
    the attribute at every step and forget pending autoresets at reset(seed)."""
    envs.autoreset_mode = mode
    envs.metadata["autoreset_mode"] = mode


@pytest.fixture(scope="module", autouse=True)
def collect_envs_at_the_end():
    """The envs of these tests (their Batches and thread pools) are gone before the
    next module's tests count threads."""
    yield
    gc.collect()


def test_every_suite_task_is_registered_but_the_missing_one():
    from importlib import import_module

    from simloom.envs.dm_control import DOMAINS, single

    assert sorted(TASKS + MISSING) == sorted(suite.ALL_TASKS)
    for domain, task in TASKS:
        assert env_id(domain, task) in gym.registry
    # each domain's single env, by the name its entry point gives, steps the domain's class
    for module, cls in DOMAINS.values():
        vector_class = getattr(import_module(f"simloom.envs.dm_control.{module}"), cls)
        assert getattr(single, cls).vector_class is vector_class


@pytest.mark.parametrize("domain, task", TASKS, ids=[f"{d}-{t}" for d, t in TASKS])
def test_parity_with_dm_control_in_every_autoreset_mode(domain, task):
    # nine steps of episodes of at most five: every mode crosses an autoreset. One pair of
    # envs for the three modes: loading the models is most of the cost
    ours, ref = make_pair(domain, task, MODES[0], short_episodes(domain, task))
    for mode in MODES:
        switch_mode(ours, mode)
        switch_mode(ref, mode)
        assert run_parity(ours, ref, mode, steps=9, seed=5) > 0, mode
    ours.close()
    ref.close()


@pytest.mark.skipif(not LONG, reason="whole episodes: SIMLOOM_LONG=1")
@pytest.mark.parametrize("domain, task", TASKS, ids=[f"{d}-{t}" for d, t in TASKS])
@pytest.mark.parametrize("mode", MODES, ids=[m.name for m in MODES])
def test_parity_over_whole_episodes(domain, task, mode):
    kwargs, scale = {}, 1.0
    if domain == "lqr":
        # no time limit of its own; under full random actions its state grows until
        # dm_control raises PhysicsError, small ones keep it near the goal
        kwargs, scale = {"random": 3, "time_limit": 10.0}, 0.01
    ours, ref = make_pair(domain, task, mode, kwargs)
    episode = ours.max_episode_steps or 1000
    assert run_parity(ours, ref, mode, steps=episode + 3, seed=17, action_scale=scale) > 0


@pytest.mark.parametrize("domain, task, environment_kwargs", [
    ("cheetah", "run", {"flat_observation": True}),
    ("walker", "walk", {"legacy_step": False}),
    ("cartpole", "swingup", {"control_timestep": 0.03}),
])
def test_environment_kwargs_as_suite_load_takes_them(domain, task, environment_kwargs):
    ours, ref = make_pair(domain, task, AutoresetMode.SAME_STEP, short_episodes(domain),
                          environment_kwargs)
    assert run_parity(ours, ref, AutoresetMode.SAME_STEP, steps=7, seed=2) > 0


def test_reseeding_restarts_the_task_random_and_unseeded_envs_differ():
    envs = gym.make_vec(env_id("reacher", "easy"), num_envs=3)
    first, _ = envs.reset(seed=[4, None, 4])
    assert np.array_equal(first["position"][0], first["position"][2])
    assert not np.array_equal(first["position"][0], first["position"][1])
    again, _ = envs.reset(seed=[4, None, None])
    assert np.array_equal(again["position"][0], first["position"][0])
    assert isinstance(envs.np_random[0], np.random.RandomState)
    # the drawn target sizes and places are per environment, in the Batch's own model rows
    assert envs.unwrapped.batch.expand("geom_pos").shape[0] == 3


@pytest.mark.parametrize("sigmoid, value_at_margin", [
    ("gaussian", 0.1), ("hyperbolic", 0.1), ("long_tail", 0.1), ("reciprocal", 0.1),
    ("cosine", 0.1), ("linear", 0.0), ("quadratic", 0.0), ("tanh_squared", 0.1),
])
def test_tolerance_rounds_as_dm_control_for_scalars_and_arrays(sigmoid, value_at_margin):
    """x ** 2 of a NumPy scalar calls pow, of an array squares: both forms are kept, and
    one environment's number (a single env's (1,) row) goes the scalar way."""
    x = np.random.default_rng(0).uniform(-3, 3, 4000)
    kwargs = dict(bounds=(-0.2, 0.1), margin=0.7, sigmoid=sigmoid, value_at_margin=value_at_margin)
    per_scalar = np.array([dm_rewards.tolerance(np.float64(v), **kwargs) for v in x])
    assert np.array_equal(tolerance(x, **kwargs), per_scalar)
    rows = x.reshape(-1, 4)
    per_array = np.stack([dm_rewards.tolerance(row, **kwargs) for row in rows])
    assert np.array_equal(tolerance(rows, scalar=False, **kwargs), per_array)
    edges = np.array([-0.2, 0.1, -0.9, 0.8, 1e300, np.inf, -np.inf, np.nan])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)   # the infinities, as dm_control's
        for v in np.concatenate([x, edges]):
            ref = dm_rewards.tolerance(np.float64(v), **kwargs)
            one = tolerance(np.array([v]), **kwargs)
            assert one.shape == (1,) and one.dtype == np.float64
            assert np.array_equal(one, [ref], equal_nan=True), v
            ref = dm_rewards.tolerance(np.array([v]), **kwargs)
            assert np.array_equal(tolerance(np.array([[v]]), scalar=False, **kwargs), [ref],
                                  equal_nan=True), v


def test_tolerance_errors_match():
    for bad in ({"bounds": (1, 0)}, {"margin": -1}, {"margin": 1, "value_at_margin": 1}):
        for size in (2, 1):
            with pytest.raises(ValueError) as ours:
                tolerance(np.full(size, 3.0), **bad)
            with pytest.raises(ValueError) as ref:
                dm_rewards.tolerance(np.full(size, 3.0), **bad)
            assert str(ours.value) == str(ref.value)


def test_step_can_end_with_step1_as_dm_control_physics():
    """Positions and velocity-stage fields of the new state, acceleration-stage ones
    (an accelerometer) of the last substep; forward=True gives way to it."""
    model = suite.load("quadruped", "walk").physics.model.ptr
    data = mujoco.MjData(model)
    data.qpos[2] = 0.6
    data.ctrl[:] = 0.3
    state = np.empty(mujoco.mj_stateSize(model, mujoco.mjtState.mjSTATE_INTEGRATION))
    mujoco.mj_getState(model, data, state, mujoco.mjtState.mjSTATE_INTEGRATION)
    for forward in (False, True):
        batch = simloom.Batch(model, 1, forward=forward)
        sensordata, xpos = batch.bind("sensordata"), batch.bind("xpos")
        batch.bind("state")[0] = state
        batch.step(nstep=4, end_with_step1=True)
        ref = mujoco.MjData(model)
        mujoco.mj_setState(model, ref, state, mujoco.mjtState.mjSTATE_INTEGRATION)
        mujoco.mj_step(model, ref, 4)
        mujoco.mj_step1(model, ref)
        assert np.array_equal(sensordata[0], ref.sensordata)
        assert np.array_equal(xpos[0], ref.xpos)
        assert np.array_equal(batch.bind("qpos")[0], ref.qpos)
        # without it: xpos one substep behind, or (forward) the accelerometer a substep ahead
        batch.bind("state")[0] = state
        batch.step(nstep=4)
        assert not (np.array_equal(sensordata[0], ref.sensordata)
                    and np.array_equal(xpos[0], ref.xpos))


@pytest.mark.parametrize("how", ["step", "step_async"])
def test_end_with_step1_holds_beside_resets_and_asynchronously(how):
    """Stepping rows end with mj_step1 while rows reset in the same call end with their
    reset's forward, synchronously and asynchronously alike."""
    model = suite.load("quadruped", "walk").physics.model.ptr
    data = mujoco.MjData(model)
    data.qpos[2], data.ctrl[:] = 0.6, 0.3
    integration = mujoco.mjtState.mjSTATE_INTEGRATION
    state = np.empty(mujoco.mj_stateSize(model, integration))
    mujoco.mj_getState(model, data, state, integration)
    batch = simloom.Batch(model, 3, num_threads=2)
    sensordata = batch.bind("sensordata")
    batch.bind("state")[:] = state
    reset_row = state.copy()
    reset_row[1 + 2] = 0.9  # time, then qpos: a higher body
    kwargs = {"reset": np.array([False, True, False]), "state": reset_row[None]}
    if how == "step":
        batch.step(np.array([True, False, True]), nstep=4, end_with_step1=True, **kwargs)
    else:
        batch.step_async(np.array([True, False, True]), nstep=4, end_with_step1=True,
                         **kwargs).wait()
    stepped = mujoco.MjData(model)
    mujoco.mj_setState(model, stepped, state, integration)
    mujoco.mj_step(model, stepped, 4)
    mujoco.mj_step1(model, stepped)
    reset = mujoco.MjData(model)
    mujoco.mj_setState(model, reset, reset_row, integration)
    mujoco.mj_forward(model, reset)
    for i, ref in [(0, stepped), (1, reset), (2, stepped)]:
        assert np.array_equal(sensordata[i], ref.sensordata), i
        assert np.array_equal(batch.bind("qpos")[i], ref.qpos), i



def test_escape_terrain_is_each_envs_own_and_redrawn_per_episode():
    """Each environment's row of the Batch's heights is the terrain its oracle drew."""
    ours, ref = make_pair("quadruped", "escape", AutoresetMode.SAME_STEP,
                          short_episodes("quadruped", "escape"))
    rows = ours.unwrapped.batch.expand("hfield_data", asset=True)

    def same_terrains():
        for i, env in enumerate(ref.envs):
            assert np.array_equal(rows[i], env.unwrapped._env.physics.model.hfield_data), i
        assert not np.array_equal(rows[0], rows[1])

    assert_same(ours.reset(seed=8), ref.reset(seed=8), "reset")
    same_terrains()
    first = rows.copy()
    zeros = np.zeros((NUM_ENVS, *ref.single_action_space.shape))
    for t in range(5):  # the fifth step ends the episodes and starts the next
        assert_same(ours.step(zeros), ref.step(zeros), f"step {t}")
    same_terrains()
    assert not np.array_equal(rows, first)
    ours.close()
    ref.close()


@pytest.mark.no_tsan("ThreadSanitizer reports races inside OSMesa's own llvmpipe threads")
def test_render_gives_frames_of_shimmys_size():
    check_render("""
envs = gym.make_vec("simloom/dm_control-cartpole-swingup-v0", num_envs=3, render_mode="rgb_array",
                    render_kwargs={"num_render_envs": 2})
envs.reset(seed=0)""", (240, 320, 3))


ESCAPE_FRAMES = """
import copy, gymnasium as gym, mujoco, numpy as np, simloom.envs
from gymnasium.envs.mujoco.mujoco_rendering import MujocoRenderer
from simloom.envs.render import POSE_FIELDS
envs = gym.make_vec("simloom/dm_control-quadruped-escape-v0", num_envs=2, render_mode="rgb_array",
                    render_kwargs={"num_render_envs": 2, "width": 160, "height": 120})
env = envs.unwrapped
rows = env.batch.expand("hfield_data", asset=True)

def drawn(i, terrain):
    # environment i's pose over a model holding `terrain`, in a context made from it
    model = copy.copy(env.model)
    model.hfield_data[:] = terrain
    data = mujoco.MjData(model)
    mujoco.mj_setState(model, data, env.batch.bind("state")[i], mujoco.mjtState.mjSTATE_INTEGRATION)
    mujoco.mj_forward(model, data)
    for name in POSE_FIELDS:
        getattr(data, name)[...] = env.batch.bind(name)[i]
    # with the rangefinders' rays hidden, as dm_control's renderer draws
    renderer = MujocoRenderer(model, data, None, width=160, height=120, max_geom=1000,
                              camera_id=-1,
                              visual_options={mujoco.mjtVisFlag.mjVIS_RANGEFINDER: False})
    # dm_control's free camera: MuJoCo's default one of the model
    mujoco.mjv_defaultFreeCamera(model, renderer._get_viewer("rgb_array").cam)
    frame = renderer.render("rgb_array")
    renderer.close()
    return frame

envs.reset(seed=0)
assert not np.array_equal(rows[0], rows[1])
frames = envs.render()
for i in (0, 1):
    assert np.array_equal(frames[i], drawn(i, rows[i])), i
assert not np.array_equal(frames[0], drawn(0, rows[1]))  # the terrain is in the picture
# a new episode's terrain is in the next frame
envs.reset(seed=11)
assert np.array_equal(envs.render()[0], drawn(0, rows[0]))
envs.close()
print("ok")
"""


@pytest.mark.no_tsan("ThreadSanitizer reports races inside OSMesa's own llvmpipe threads")
def test_escape_frames_show_each_envs_terrain():
    run_rendering(ESCAPE_FRAMES)


SHIMMY_FRAMES = """
import os, sys, gymnasium as gym, numpy as np, shimmy, simloom.envs
domain, task, camera, visualize = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
kwargs = {"task_kwargs": {"random": 3}, "visualize_reward": visualize,
          "render_kwargs": {} if camera == -1 else {"camera_id": camera}}
ours = gym.make(f"simloom/dm_control-{domain}-{task}-v0", render_mode="rgb_array", **kwargs)
ref = gym.make(f"dm_control/{domain}-{task}-v0", render_mode="rgb_array", **kwargs)
ours.reset()
ref.reset()
for t in range(3):
    action = np.full(ours.action_space.shape, 0.4)
    ours.step(action)
    ref.step(action)
    assert np.array_equal(ours.render(), ref.render()), t
print("ok")
sys.stdout.flush()
os._exit(0)  # dm_control's render threads end badly at exit
"""


# render_kwargs without a camera: dm_control's free camera; escape's rangefinders hidden
@pytest.mark.no_tsan("ThreadSanitizer reports races inside OSMesa's own llvmpipe threads")
@pytest.mark.parametrize("domain, task, camera, visualize", [
    ("walker", "walk", -1, 0), ("quadruped", "escape", 1, 0), ("cheetah", "run", -1, 1)])
def test_frames_equal_shimmys(domain, task, camera, visualize):
    run_rendering(SHIMMY_FRAMES, domain, task, str(camera), str(visualize))


# tasks whose rewards are Python floats (cheetah), float64 (cartpole), zero (sparse:
# Shimmy's int 0), with a scalar observation (walker's height), ending in a
# termination (lqr), one flat observation, a terrain of its own (escape)
@pytest.mark.parametrize("domain, task, environment_kwargs", [
    ("cartpole", "swingup", None),
    ("quadruped", "escape", None),
    ("cheetah", "run", None),
    ("ball_in_cup", "catch", None),
    ("walker", "walk", None),
    ("lqr", "lqr_2_1", None),
    ("finger", "spin", {"flat_observation": True}),
])
def test_gym_make_matches_shimmys_env(domain, task, environment_kwargs):
    kwargs = {"task_kwargs": {"time_limit": 0.2, "random": 3},
              "environment_kwargs": environment_kwargs}
    ours = gym.make(env_id(domain, task), **kwargs)
    ref = headless(gym.make(f"dm_control/{domain}-{task}-v0", **kwargs))
    try:
        assert ours.observation_space == ref.observation_space
        assert ours.action_space == ref.action_space
        assert [type(w) for w in (ours, ours.env)] == [type(w) for w in (ref, ref.env)]
        assert not any(isinstance(w, gym.wrappers.TimeLimit) for w in (ours, ours.env))  # the task's own limit
        assert_identical(ours.reset(seed=5), ref.reset(seed=5), "reset")
        assert list(ours.reset(seed=5)[0]) == list(ref.reset(seed=5)[0])  # the task's key order
        rng = np.random.default_rng(1)
        ends = 0
        for t in range(60):
            # stepped on after an end, dm_control's env starts the next episode itself;
            # every other end is followed by an unseeded reset
            action = rng.uniform(-1, 1, ref.action_space.shape)
            result = ref.step(action)
            assert_identical(ours.step(action), result, f"step {t}")
            if (result[2] or result[3]) and (ends := ends + 1) % 2 == 0:
                assert_identical(ours.reset(), ref.reset(), f"reset after {t}")
        assert ends >= 2
    finally:
        ours.close()
        ref.close()


@pytest.mark.parametrize("domain, task", TASKS, ids=[f"{d}-{t}" for d, t in TASKS])
def test_every_single_env_steps_as_shimmys(domain, task):
    """The single env's own step (each domain's hooks over one row, its tolerances on
    NumPy's scalars) against Shimmy's env, types included."""
    kwargs = {"task_kwargs": {"random": 3}}
    ours = gym.make(env_id(domain, task), **kwargs)
    ref = headless(gym.make(f"dm_control/{domain}-{task}-v0", **kwargs))
    try:
        assert_identical(ours.reset(seed=2), ref.reset(seed=2), "reset")
        rng = np.random.default_rng(0)
        for t in range(4):
            action = rng.uniform(-1, 1, ref.action_space.shape)
            assert_identical(ours.step(action), ref.step(action), f"step {t}")
    finally:
        ours.close()
        ref.close()


# -- episode starts on each environment's own model, fixed random, per-env physics --------

def scaled_oracle(domain, task, seed, field, scale):
    """dm_control's env with one model field scaled and its constants recomputed."""
    ref = suite.load(domain, task, task_kwargs={"random": seed, "time_limit": 0.03})
    physics = ref.physics
    getattr(physics.model, field)[:] *= scale
    mujoco.mj_setConst(physics.model.ptr, physics.data.ptr)
    return headless_physics(ref)


# cheetah settles for 200 steps at its start, the quadruped searches for a height without
# contacts, reacher draws its target: each with masses that the task itself never sets
@pytest.mark.parametrize("domain, task", [("cheetah", "run"), ("quadruped", "run"),
                                          ("reacher", "hard")])
def test_starts_run_on_each_envs_expanded_model(domain, task):
    scales = np.array([0.8, 1.0, 1.3, 0.5, 2.0])
    envs = gym.make_vec(env_id(domain, task), num_envs=len(scales), num_threads=2,
                        task_kwargs={"time_limit": 0.03})
    env = envs.unwrapped
    mass = env.batch.expand("body_mass")
    mass *= scales[:, None]
    env.batch.set_const()
    refs = [scaled_oracle(domain, task, 11 + i, "body_mass", s) for i, s in enumerate(scales)]
    obs, _ = envs.reset(seed=11)  # every environment starts at once
    rng = np.random.default_rng(0)
    for t in range(6):  # crosses an autoreset: the next starts run on the same models
        for i, ref in enumerate(refs):
            ts = ref.reset() if t == 0 else ref.step(actions[i])
            for key, value in ts.observation.items():
                assert np.array_equal(obs[key][i], value), (t, i, key)
            if t:
                assert reward[i] == (ts.reward or 0), (t, i)
        actions = rng.uniform(-1, 1, (len(scales), *envs.single_action_space.shape))
        obs, reward, *_ = envs.step(actions)
    # a copy of the Batch keeps which fields are per environment
    import pickle
    assert set(pickle.loads(pickle.dumps(env.batch)).expansions) == set(env.batch.expansions)
    envs.close()


@pytest.mark.parametrize("domain, task", [("reacher", "hard"), ("lqr", "lqr_2_1"),
                                          ("point_mass", "hard")])
def test_fixed_random_makes_unseeded_resets_deterministic(domain, task):
    """Each environment is suite.load(..., random=3), reset after reset unseeded."""
    kwargs = {"random": 3, "time_limit": 0.05}
    envs = gym.make_vec(env_id(domain, task), num_envs=3, num_threads=1, task_kwargs=kwargs)
    refs = [suite.load(domain, task, task_kwargs=kwargs) for _ in range(3)]
    for round_ in range(2):
        obs, _ = envs.reset()
        for i, ref in enumerate(refs):
            for key, value in ref.reset().observation.items():
                assert np.array_equal(obs[key][i], value), (round_, i, key)
    envs.close()


@pytest.mark.parametrize("kwargs, message", [
    ({"environment_kwargs": {"n_sub_steps": -3}}, "n_sub_steps.*positive integer.*-3"),
    ({"environment_kwargs": {"n_sub_steps": 0}}, "n_sub_steps.*positive integer.*0"),
    ({"environment_kwargs": {"n_sub_steps": 2.5}}, "n_sub_steps.*positive integer"),
    ({"render_mode": "rgb_array", "render_kwargs": {"depth": True}},
     r"unknown render_kwargs \['depth'\].*width"),
])
def test_bad_options_are_refused_at_construction(kwargs, message):
    with pytest.raises(ValueError, match=message):
        gym.make_vec(env_id("cartpole", "swingup"), num_envs=2, **kwargs)


def test_n_sub_steps_as_dm_control_takes_it():
    ours, ref = make_pair("cartpole", "swingup", AutoresetMode.NEXT_STEP, short_episodes("cartpole"),
                          {"n_sub_steps": 3})
    assert run_parity(ours, ref, AutoresetMode.NEXT_STEP, steps=6, seed=4) > 0


# humanoid: its start runs forwards while it searches, so the start's colours vary; fish:
# its start's colours come from the reset's forward, over the target of the model it finds
# (suite.load's at an environment's first start, its last episode's after that)
@pytest.mark.parametrize("domain, task", [("humanoid", "stand"), ("fish", "swim")])
def test_visualize_reward_recolours_each_env_as_after_step(domain, task):
    envs = gym.make_vec(env_id(domain, task), num_envs=3, num_threads=1, visualize_reward=True,
                        task_kwargs={"time_limit": 0.1})
    refs = [suite.load(domain, task, task_kwargs={"random": 2 + i, "time_limit": 0.1},
                       visualize_reward=True) for i in range(3)]
    envs.reset(seed=2)
    rng = np.random.default_rng(3)
    for t in range(7):  # past the end of the first episodes, ending on a step
        for i, ref in enumerate(refs):
            # a start recolours too (its Task.initialize_episode calls after_step)
            ref.reset() if t == 0 else ref.step(actions[i])
            assert np.array_equal(envs.unwrapped.mat_rgba[i], ref.physics.model.mat_rgba), (t, i)
        actions = rng.uniform(-1, 1, (3, *envs.single_action_space.shape))
        envs.step(actions)
    assert not np.array_equal(envs.unwrapped.mat_rgba[0], envs.unwrapped.model.mat_rgba)
    envs.close()


def test_physics_of_each_env_and_named_rows():
    n = 3
    envs = gym.make_vec(env_id("walker", "walk"), num_envs=n, num_threads=1)
    refs = [headless_physics(suite.load("walker", "walk", task_kwargs={"random": 5 + i}))
            for i in range(n)]
    envs.reset(seed=5)
    actions = np.random.default_rng(1).uniform(-1, 1, (n, 6))
    envs.step(actions)
    env = envs.unwrapped
    for i, ref in enumerate(refs):
        ref.reset()
        ref.step(actions[i])
        physics = env.physics_of(i)
        for field in ("xpos", "qpos", "sensordata"):
            assert np.array_equal(getattr(physics.named.data, field)[:],
                                  getattr(ref.physics.named.data, field)[:]), (i, field)
        assert physics.named.data.xpos["torso", "z"] == ref.physics.named.data.xpos["torso", "z"]
        # a custom reward through the task's own Physics methods
        assert physics.torso_height() == ref.physics.torso_height()
    # fields the task never reads, first bound here after the steps: filled at once
    for field in ("cvel", "geom_xpos"):
        assert field not in env.data
        rows = env.named(field)["torso"]
        for i, ref in enumerate(refs):
            assert np.array_equal(rows[i], getattr(ref.physics.named.data, field)["torso"]), (i, field)
    torso = env.named("xpos")["torso"]
    assert torso.shape == (n, 3) and np.shares_memory(torso, env.batch.bind("xpos"))
    physics = env.physics_of(1)  # named indexing holds its physics weakly
    assert np.array_equal(torso[1], physics.named.data.xpos["torso"])
    assert env.named("qpos")[["rootz", "rootx"]].shape == (n, 2)
    assert env.named("body_mass")["torso"].shape == (n,)
    with pytest.raises(AttributeError, match=r"physics_of\(i\)"):
        env.physics
    with pytest.raises(KeyError, match="no_such_field"):
        env.named("no_such_field")
    envs.close()
    single = gym.make(env_id("walker", "walk"))
    single.reset(seed=0)
    assert np.array_equal(single.unwrapped.physics.data.qpos, single.unwrapped.batch.bind("qpos")[0])
    single.close()


def headless_physics(ref):
    physics = ref.physics
    physics.__class__ = HEADLESS.setdefault(type(physics), type(
        f"Headless{type(physics).__name__}", (type(physics),), {"contexts": None}))
    return ref


# -- the batched dm_env interface ---------------------------------------------------------

@pytest.mark.parametrize("domain, task, task_kwargs, seed", [
    ("walker", "walk", {"time_limit": 0.1}, 7),              # LAST at the time limit
    ("lqr", "lqr_2_1", {"time_limit": 0.3, "random": 3}, None),  # a fixed random
    ("cartpole", "swingup", {"time_limit": 0.05}, 2),
])
def test_batched_dm_env_equals_dm_controls_env_per_env(domain, task, task_kwargs, seed):
    from simloom.envs.dm_control import load
    from simloom.envs.dm_control.batched import unbatch

    n = 3
    env = load(domain, task, num_envs=n, task_kwargs=task_kwargs, num_threads=1, seed=seed)
    refs = [suite.load(domain, task, task_kwargs=task_kwargs if seed is None
                       else {**task_kwargs, "random": seed + i}) for i in range(n)]
    assert env.action_spec() == refs[0].action_spec()
    assert env.observation_spec() == refs[0].observation_spec()
    assert (env.reward_spec(), env.discount_spec()) == (refs[0].reward_spec(),
                                                        refs[0].discount_spec())
    bounds = env.action_spec()
    rng = np.random.default_rng(0)
    timestep = env.reset()
    expected = [ref.reset() for ref in refs]
    lasts = 0
    for t in range(12):
        assert timestep.step_type.shape == timestep.reward.shape == (n,)
        for i, ref_step in enumerate(expected):
            ours = unbatch(timestep, i)
            assert (ours.step_type, ours.reward, ours.discount) == (
                ref_step.step_type, ref_step.reward, ref_step.discount), (t, i)
            assert type(ours.discount) is type(ref_step.discount), (t, i)
            assert list(ours.observation) == list(ref_step.observation)
            for key, value in ref_step.observation.items():
                assert np.array_equal(ours.observation[key], value), (t, i, key)
        lasts += int(timestep.last().sum())
        assert np.array_equal(np.isnan(timestep.reward), timestep.first())
        actions = 0.2 * rng.uniform(bounds.minimum, bounds.maximum, (n, *bounds.shape))
        timestep = env.step(actions)
        expected = [ref.step(actions[i]) for i, ref in enumerate(refs)]
    assert lasts > 0 or domain == "lqr"
    env.close()


def test_a_dropped_env_frees_its_batch():
    # what a Batch keeps in its Python attributes is out of the cycle collector's
    # sight: if it led back to the Batch or the env, every env made would stay
    def suite_batches():
        gc.collect()
        return sum(type(o).__name__ == "SuiteBatch" for o in gc.get_objects())

    before = suite_batches()
    env = gym.make("simloom/dm_control-cheetah-run-v0")
    env.unwrapped.batch.expand("body_mass")[:] *= 1.1
    env.unwrapped.batch.set_const()
    env.reset(seed=0)
    env.close()
    del env
    assert suite_batches() == before


# the searches for a start that touches nothing run over all starting environments at
# once, round by round on the Batch: each environment's start is still its own
@pytest.mark.parametrize("domain, task", [("quadruped", "fetch"), ("quadruped", "escape"),
                                          ("humanoid", "walk"), ("humanoid_CMU", "stand")])
def test_many_starts_at_once_are_dm_controls(domain, task):
    n = 8
    envs = gym.make_vec(env_id(domain, task), num_envs=n, num_threads=3,
                        task_kwargs={"time_limit": 0.05})
    some = np.arange(n) % 3 == 1
    for seed, mask in [(21, np.ones(n, dtype=np.bool_)), (40, some)]:
        obs, _ = envs.reset(seed=seed, options={"reset_mask": mask.copy()})
        for i in np.flatnonzero(mask):
            ref = headless_physics(suite.load(domain, task, task_kwargs={"random": seed + i}))
            for key, value in ref.reset().observation.items():
                assert np.array_equal(obs[key][i], value), (seed, i, key)
    envs.close()
