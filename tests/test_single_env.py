"""gym.make's single environment, Gymnasium's vectorization modes over it, and the
rest of the VectorEnv surface (call, get_attr, set_attr, action dtypes)."""

import importlib.util
import warnings

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode
from gymnasium.wrappers import TimeLimit
from test_envs import TASKS, assert_same, random_actions

import simloom.envs  # noqa: F401  (registers simloom/<Task>-v5)


def assert_identical(a, b, where):
    """assert_same, and the same Python types too (a Python float is not np.float64); a
    vector env's named results are tuples, as Gymnasium's plain ones."""
    if not (isinstance(a, tuple) and isinstance(b, tuple)):
        assert type(a) is type(b), f"{where}: {type(a).__name__} != {type(b).__name__}"
    if isinstance(a, dict):
        assert a.keys() == b.keys(), f"{where}: {sorted(a)} != {sorted(b)}"
        for key in a:
            assert_identical(a[key], b[key], f"{where}[{key!r}]")
    elif isinstance(a, tuple):
        assert len(a) == len(b), where
        for k, (x, y) in enumerate(zip(a, b)):
            assert_identical(x, y, f"{where}[{k}]")
    elif a is not None:  # None is None: the type said so
        assert_same(a, b, where)


@pytest.mark.parametrize("task", sorted(TASKS))
def test_make_matches_gymnasium(task):
    kwargs, max_steps, steps = TASKS[task]
    ours = gym.make(f"simloom/{task}-v5", max_episode_steps=max_steps, **kwargs)
    ref = gym.make(f"{task}-v5", max_episode_steps=max_steps, **kwargs)
    try:
        assert ours.observation_space == ref.observation_space
        assert ours.action_space == ref.action_space
        assert ours._max_episode_steps == max_steps   # gym.make's TimeLimit
        wrappers = [type(w) for w in (ours, ours.env, ours.env.env)]
        assert wrappers == [type(w) for w in (ref, ref.env, ref.env.env)]
        assert isinstance(ours, TimeLimit)

        assert_identical(ours.reset(seed=5), ref.reset(seed=5), "reset")
        rng = np.random.default_rng(1)
        episodes = 0
        for t in range(steps * 2):
            action = random_actions(ref.action_space, rng)
            got, want = ours.step(action), ref.step(action)
            assert_identical(got, want, f"step {t}")
            if want[2] or want[3]:
                episodes += 1
                assert_identical(ours.reset(), ref.reset(), f"reset after {t}")
        assert episodes >= 2
    finally:
        ours.close()
        ref.close()


def test_single_env_steps_past_its_end_as_gymnasiums():
    # Gymnasium's tasks can be stepped after a termination: so can ours
    ours = gym.make("simloom/InvertedPendulum-v5").unwrapped
    ref = gym.make("InvertedPendulum-v5").unwrapped
    ours.reset(seed=0)
    ref.reset(seed=0)
    action = np.ones(1, dtype=np.float32) * 3
    for t in range(40):
        assert_identical(ours.step(action), ref.step(action), f"step {t}")


@pytest.mark.parametrize("mode", ["sync", pytest.param("async", marks=pytest.mark.no_tsan(
    "the async vector env forks workers from a multi-threaded process; ThreadSanitizer ends a "
    "child that then starts threads"))])
def test_make_vec_modes_give_gymnasiums_results(mode):
    from gymnasium.wrappers import ClipAction, RecordEpisodeStatistics

    common = dict(num_envs=3, vectorization_mode=mode, wrappers=[ClipAction, RecordEpisodeStatistics],
                  vector_kwargs={"autoreset_mode": AutoresetMode.SAME_STEP}, max_episode_steps=7)
    ours = gym.make_vec("simloom/Hopper-v5", **common)
    ref = gym.make_vec("Hopper-v5", **common)
    try:
        assert type(ours) is type(ref)
        assert_same(ours.reset(seed=2), ref.reset(seed=2), "reset")
        rng = np.random.default_rng(0)
        for t in range(16):
            actions = rng.uniform(-2, 2, (3, 3)).astype(np.float32)  # past the bounds: clipped
            got, want = ours.step(actions), ref.step(actions)
            # the episode statistics hold wall times: compare the rest
            for infos in (got[4], want[4]):
                for inner in (infos, infos.get("final_info", {})):
                    if "episode" in inner:
                        inner["episode"].pop("t")
            assert_same(got, want, f"step {t}")
    finally:
        ours.close()
        ref.close()


def test_default_make_vec_is_the_batch_env():
    envs = gym.make_vec("simloom/Hopper-v5", num_envs=2)
    assert isinstance(envs, simloom.envs.MujocoVectorEnv)
    envs.close()


def test_vector_attribute_access_as_sync_vector_env():
    ours = gym.make_vec("simloom/HalfCheetah-v5", num_envs=3, num_threads=1)
    ref = gym.make_vec("HalfCheetah-v5", num_envs=3, vectorization_mode="sync")
    ours.reset(seed=4)
    ref.reset(seed=4)
    for name in ("dt", "frame_skip", "observation_space", "action_space", "np_random_seed"):
        assert ours.get_attr(name) == ref.get_attr(name), name
    assert [g.bit_generator.state for g in ours.get_attr("np_random")] == \
        [g.bit_generator.state for g in ref.get_attr("np_random")]
    assert ours.call("frame_skip") == (5, 5, 5)
    assert ours.call("render") == ()  # no render_mode: no frames

    # a per-environment generator set through set_attr drives that environment's resets
    rngs = [np.random.default_rng(s) for s in (10, 11, 12)]
    ours.set_attr("np_random", rngs)
    ref.set_attr("np_random", [np.random.default_rng(s) for s in (10, 11, 12)])
    assert_same(ours.reset(), ref.reset(), "reset from set generators")

    ours.set_attr("frame_skip", 5)
    with pytest.raises(ValueError, match="shared by all 3"):
        ours.set_attr("frame_skip", [5, 6, 5])
    with pytest.raises(ValueError, match="length equal to the number of environments"):
        ours.set_attr("np_random", rngs[:2])
    ours.close()
    ref.close()


@pytest.mark.parametrize("dtype", ["float16", "float64", "int32", "bool"])
def test_real_action_dtypes_give_gymnasiums_rewards(dtype):
    ours = gym.make_vec("simloom/Reacher-v5", num_envs=2, num_threads=1)
    ref = gym.make_vec("Reacher-v5", num_envs=2, vectorization_mode="sync")
    ours.reset(seed=0)
    ref.reset(seed=0)
    actions = np.array([[0.5, -1.0], [1.0, 0.0]]).astype(dtype)
    assert_same(ours.step(actions), ref.step(actions), dtype)
    single, single_ref = gym.make("simloom/Reacher-v5"), gym.make("Reacher-v5")
    single.reset(seed=0)
    single_ref.reset(seed=0)
    assert_identical(single.step(actions[0]), single_ref.step(actions[0]), dtype)


@pytest.mark.parametrize("actions", [
    np.zeros((2, 2), dtype=object), np.zeros((2, 2), dtype=np.complex128),
    np.array([["a", "b"], ["c", "d"]])], ids=["object", "complex", "str"])
def test_non_real_actions_are_refused(actions):
    envs = gym.make_vec("simloom/Reacher-v5", num_envs=2, num_threads=1)
    envs.reset(seed=0)
    with pytest.raises(TypeError, match=f"dtype {actions.dtype}"):
        envs.step(actions)
    envs.close()


def test_skrl_style_detection_sees_a_gymnasium_vector_env():
    # skrl's wrap_env looks for a gymnasium class among the direct bases of the env's class
    for cls in (type(gym.make_vec(f"simloom/{task}-v5", num_envs=1).unwrapped) for task in TASKS):
        assert any(base.__module__.startswith("gymnasium.") for base in cls.__bases__), cls


def test_import_without_gymnasium_names_the_extra():
    import subprocess
    import sys

    script = ("import sys; sys.modules['gymnasium'] = None\n"
              "try:\n    import simloom.envs\n"
              "except ImportError as exc:\n    print(exc)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60).stdout
    assert "pip install 'simloom[envs]'" in out, out


def data_value(data, name):
    value = getattr(data, name)
    if name == "warning" and not isinstance(value, np.ndarray):   # MjData's MjWarningStat rows
        return np.array([[w.lastinfo, w.number] for w in value])
    return np.asarray(value)


@pytest.mark.parametrize("task", ["Ant", "Hopper", "Humanoid", "Reacher"])
def test_mujoco_env_api_reads_and_drives_as_gymnasiums(task):
    """data (every field a Batch binds), set_state, state_vector and do_simulation."""
    ours, ref = gym.make(f"simloom/{task}-v5").unwrapped, gym.make(f"{task}-v5").unwrapped
    names = [f["name"] for f in ours.batch.fields()
             if f["table"] == "mjData" and hasattr(ref.data, f["name"])]
    assert {"xpos", "cfrc_ext", "sensordata", "qacc", "time"} <= set(names)

    def same_data(when):
        for name in names:
            assert np.array_equal(data_value(ours.data, name), data_value(ref.data, name)), \
                f"{when}: data.{name}"

    ours.reset(seed=3)
    ref.reset(seed=3)
    same_data("reset")
    rng = np.random.default_rng(0)
    for _ in range(3):
        action = random_actions(ours.action_space, rng)
        ours.step(action)
        ref.step(action)
    same_data("step")
    ctrl = np.full(ref.model.nu, 0.1)
    ours.do_simulation(ctrl, 3)
    ref.do_simulation(ctrl, 3)
    same_data("do_simulation")
    qpos, qvel = ref.data.qpos + 0.01, ref.data.qvel * 0.5
    ours.set_state(qpos, qvel)
    ref.set_state(qpos, qvel)
    same_data("set_state")
    assert np.array_equal(ours.state_vector(), ref.state_vector())
    assert ours.data.time == ref.data.time and isinstance(ours.data.time, float)
    ours.data.qvel[:] = 0.0          # a write reaches the simulation
    assert not ours.state_vector()[ref.model.nq:].any()
    with pytest.raises(ValueError, match="shape"):
        ours.set_state(qpos[:-1], qvel)
    with pytest.raises(ValueError, match="mismatch"):
        ours.do_simulation(ctrl[:-1], 1)
    with pytest.raises(AttributeError, match="not an mjData field"):
        ours.data.qpso


SINGLE_IDS = sorted(i for i in gym.registry if i.startswith("simloom/"))
# the Control Suite ids need dm_control, which the RL libraries' venv does not have
HAS_DM_CONTROL = importlib.util.find_spec("dm_control") is not None
CHECKED_IDS = [pytest.param(i, marks=pytest.mark.skipif(
    "dm_control" in i and not HAS_DM_CONTROL, reason="dm_control is not installed"))
    for i in SINGLE_IDS]


@pytest.mark.parametrize("env_id", CHECKED_IDS)
def test_gymnasiums_env_checker_passes(env_id):
    from gymnasium.utils.env_checker import check_env

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")   # its advice on unbounded spaces
        check_env(gym.make(env_id).unwrapped, skip_render_check=True)


@pytest.mark.no_tsan("ThreadSanitizer reports races inside OSMesa's own llvmpipe threads")
def test_gymnasiums_env_checker_passes_with_rendering():
    """The render check too, through OSMesa in a process of its own."""
    import ctypes.util
    import os
    import subprocess
    import sys

    if ctypes.util.find_library("OSMesa") is None:
        pytest.skip("libOSMesa is not installed (make osmesa installs it)")
    ids = [i for i in SINGLE_IDS if i.endswith("-v5")]
    ids += ["simloom/dm_control-cheetah-run-v0"] if HAS_DM_CONTROL else []
    script = f"""
import warnings, gymnasium as gym, simloom.envs
from gymnasium.utils.env_checker import check_env
warnings.simplefilter("ignore")
for env_id in {ids!r}:
    small = ({{"render_kwargs": {{"width": 32, "height": 32}}}} if "dm_control" in env_id
             else {{"width": 32, "height": 32}})
    check_env(gym.make(env_id, render_mode="rgb_array", **small).unwrapped)
print("ok")
"""
    env = {**os.environ, "MUJOCO_GL": "osmesa", "PYOPENGL_PLATFORM": "osmesa"}
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0 and run.stdout.strip().endswith("ok"), run.stderr[-3000:]
