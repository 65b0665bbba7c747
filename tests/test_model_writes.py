"""Writes to an env's model (`env.unwrapped.model`) act as writes to the model of
Gymnasium's env or to dm_control's `physics.model`: bit for bit after the same write."""

import mujoco
import numpy as np
import pytest

import gymnasium as gym

# the Control Suite's oracle (shimmy registers dm_control/<domain>-<task>-v0)
pytest.importorskip("shimmy")

import simloom.envs  # noqa: F401
from simloom.envs.dm_control import env_id
from test_dm_control import assert_same, headless, headless_physics
from test_single_env import assert_identical


def scale_masses(m):
    m.body_mass[:] *= 2


def lower_gravity(m):
    m.opt.gravity[2] = -3


def slippery(m):
    m.geom_friction[:, 0] = 0.1


def weak_motors(m):
    m.actuator_gear[:] *= 0.5


def wind(m):
    # wind acts through the fluid forces, which need a density
    m.opt.density = 1.2
    m.opt.wind[:] = [4.0, 0.0, 1.0]


def longer_timestep(m):
    m.opt.timestep = 0.02


WRITES = [scale_masses, lower_gravity, slippery, weak_motors, wind]
V5_WRITES = [*WRITES, longer_timestep]


def set_const_by_hand(env):
    data = mujoco.MjData(env.unwrapped.model)
    mujoco.mj_setConst(env.unwrapped.model, data)


def steps(env, count, shape, seed):
    rng = np.random.default_rng(seed)
    return tuple(env.step(rng.uniform(-1, 1, shape).astype(np.float32)) for _ in range(count))


def run_both(ours, ref, write, targets, steps_between=20, set_const=None):
    """The same write on both (before and after a reset), then steps and resets."""
    assert_identical(ours.reset(seed=0), ref.reset(seed=0), "reset")
    shape = ref.action_space.shape
    for target in targets(ref):
        write(target)
    write(ours.unwrapped.model)
    if set_const is not None:
        set_const(ours, ref)
    assert_identical(steps(ours, steps_between, shape, 1), steps(ref, steps_between, shape, 1),
                     "steps after the write")
    assert_identical(ours.reset(seed=3), ref.reset(seed=3), "reset after the write")
    assert_identical(steps(ours, steps_between, shape, 2), steps(ref, steps_between, shape, 2),
                     "steps after the reset")


@pytest.mark.parametrize("write", V5_WRITES, ids=lambda w: w.__name__)
def test_single_v5_env_follows_writes_as_gymnasium(write):
    ours, ref = gym.make("simloom/HalfCheetah-v5"), gym.make("HalfCheetah-v5")
    unchanged = gym.make("HalfCheetah-v5")
    try:
        run_both(ours, ref, write, lambda ref: [ref.unwrapped.model])
        # the write changed Gymnasium's trajectory: the comparison saw it
        unchanged.reset(seed=3)
        ref.reset(seed=3)
        assert not np.array_equal(steps(unchanged, 20, (6,), 2)[-1][0], steps(ref, 20, (6,), 2)[-1][0])
    finally:
        for env in (ours, ref, unchanged):
            env.close()


@pytest.mark.parametrize("by_hand", [False, True], ids=["set_const", "mj_setConst"])
def test_derived_constants_follow_set_const_as_mj_setconst(by_hand):
    def set_const(ours, ref):
        set_const_by_hand(ref)
        if by_hand:
            set_const_by_hand(ours)
        else:
            ours.unwrapped.set_const()

    ours, ref = gym.make("simloom/Ant-v5"), gym.make("Ant-v5")
    try:
        run_both(ours, ref, scale_masses, lambda ref: [ref.unwrapped.model], set_const=set_const)
        assert np.array_equal(ours.unwrapped.model.body_subtreemass,
                              ref.unwrapped.model.body_subtreemass)
    finally:
        ours.close()
        ref.close()


@pytest.mark.parametrize("write", WRITES, ids=lambda w: w.__name__)
def test_vector_v5_env_write_reaches_every_env(write):
    ours = gym.make_vec("simloom/Hopper-v5", num_envs=3, num_threads=2)
    ref = gym.make_vec("Hopper-v5", num_envs=3, vectorization_mode="sync")
    try:
        run_both(ours, ref, write, lambda ref: [env.unwrapped.model for env in ref.envs])
    finally:
        ours.close()
        ref.close()


def test_expanded_values_are_kept_and_the_rest_follow_the_model():
    env = gym.make_vec("simloom/HalfCheetah-v5", num_envs=3)
    try:
        model, batch = env.unwrapped.model, env.unwrapped.batch
        before = model.body_mass.copy()
        mass = batch.expand("body_mass")
        mass[1, 1] = 7.0                      # env 1's torso, made its own
        friction = batch.expand("geom_friction", "float32")
        friction[2] = 0.5                     # env 2's friction, all of it
        env.reset(seed=0)
        model.body_mass[:] *= 2
        model.geom_friction[:, 0] = 0.1
        model.opt.gravity[2] = -3             # never expanded: every env
        env.step(np.zeros((3, 6), np.float32))
        expected = np.tile(before * 2, (3, 1))
        expected[1, 1] = 7.0
        assert np.array_equal(mass, expected)
        assert np.array_equal(friction[:2, :, 0], np.full((2, model.ngeom), 0.1, np.float32))
        assert np.array_equal(friction[2], np.full_like(friction[2], 0.5))
        assert np.array_equal(batch.expand("gravity"), np.tile([0.0, 0.0, -3.0], (3, 1)))
        # each environment's derived constants from its own masses, the model's alike
        env.unwrapped.set_const()
        assert np.allclose(batch.expand("body_subtreemass")[:, 0], mass.sum(axis=1))
        assert np.isclose(model.body_subtreemass[0], model.body_mass.sum())
    finally:
        env.close()


# what cannot change once the Batch is made: compiled structure, an enum MuJoCo
# cannot run with, asset data (found at the next reset), mj_setConst's own results
@pytest.mark.parametrize("field, write, when", [
    ("M_rowadr", lambda m: m.M_rowadr.__setitem__(1, 0), "step"),
    # refused for what MuJoCo derives from it (body_rootid), the write itself named too
    ("body_parentid", lambda m: m.body_parentid.__setitem__(2, 0), "step"),
    ("geom_type", lambda m: m.geom_type.__setitem__(1, 99), "step"),
    ("bvh_aabb", lambda m: m.bvh_aabb.__setitem__((0, 0), 5.0), "reset"),
    ("stat", lambda m: setattr(m.stat, "meaninertia", 3.0), "step"),
])
def test_write_that_cannot_reach_the_batch_is_refused_and_undone(field, write, when):
    env = gym.make("simloom/HalfCheetah-v5")
    try:
        env.reset(seed=0)
        model = env.unwrapped.model
        kept = mujoco.MjModel.__copy__(model)
        model.body_mass[:] *= 2               # carried, beside the refused write
        write(model)
        call = (lambda: env.reset(seed=0)) if when == "reset" else (lambda: env.step(np.zeros(6)))
        with pytest.raises(ValueError, match=field):
            call()
        value = getattr(model.stat if field == "stat" else model, "meaninertia" if field == "stat" else field)
        expected = getattr(kept.stat if field == "stat" else kept, "meaninertia" if field == "stat" else field)
        assert np.array_equal(value, expected)
        call()                                # the env goes on, with the write it could take
        assert np.array_equal(env.unwrapped.batch.expand("body_mass")[0], model.body_mass)
    finally:
        env.close()


# -- the Control Suite ---------------------------------------------------------

def physics_model(env):
    """The model every environment's physics is made from (dm_control's physics.model.ptr)."""
    return env.unwrapped.model


def dm_targets(ref):
    return [env.unwrapped._env.physics.model for env in getattr(ref, "envs", [ref])]


def run_suite_pair(ours, ref, write, count, same=assert_same, mid_episode=False):
    """The write between episodes, or in mid-episode: there dm_control's next step begins
    with mj_step2 over what mj_step1 computed with the model before the write."""
    same(ours.reset(seed=0), ref.reset(seed=0), "reset")
    rng = np.random.default_rng(0)
    for t in range(3 if mid_episode else 0):
        actions = rng.uniform(-1, 1, ref.action_space.shape)
        same(ours.step(actions), ref.step(actions), f"step {t} before the write")
    for model in [*dm_targets(ref), physics_model(ours)]:
        write(model)
    if not mid_episode:
        # the episode start (cheetah's settling steps) runs with the written model too
        same(ours.reset(seed=4), ref.reset(seed=4), "reset after the write")
    for t in range(count):
        actions = rng.uniform(-1, 1, ref.action_space.shape)
        same(ours.step(actions), ref.step(actions), f"step {t}")


def heavier_then_set_const(m):
    m = getattr(m, "ptr", m)  # dm_control's wrapper holds the MjModel
    scale_masses(m)
    mujoco.mj_setConst(m, mujoco.MjData(m))


# cheetah's control step is one substep, walker's ten
@pytest.mark.parametrize("mid_episode", [False, True], ids=["between_episodes", "mid_episode"])
@pytest.mark.parametrize("domain, task", [("cheetah", "run"), ("walker", "walk")])
@pytest.mark.parametrize("write", [*WRITES, heavier_then_set_const], ids=lambda w: w.__name__)
def test_single_suite_env_follows_physics_model_writes_as_dm_control(write, domain, task,
                                                                      mid_episode):
    kwargs = {"task_kwargs": {"time_limit": 1.0, "random": 3}}
    ours = gym.make(env_id(domain, task), **kwargs)
    ref = headless(gym.make(f"dm_control/{domain}-{task}-v0", **kwargs))
    try:
        run_suite_pair(ours, ref, write, 15, assert_identical, mid_episode)
    finally:
        ours.close()
        ref.close()


@pytest.mark.parametrize("mid_episode", [False, True], ids=["between_episodes", "mid_episode"])
@pytest.mark.parametrize("domain, task", [("reacher", "easy"), ("walker", "walk")])
def test_vector_suite_env_write_reaches_every_env(domain, task, mid_episode):
    kwargs = {"task_kwargs": {"time_limit": 0.2, "random": 3}}
    ref = headless(gym.make_vec(f"dm_control/{domain}-{task}-v0", num_envs=2,
                                vectorization_mode="sync", **kwargs))
    ours = gym.make_vec(env_id(domain, task), num_envs=2, num_threads=1, **kwargs)

    def write(model):
        scale_masses(model)
        slippery(model)

    try:
        run_suite_pair(ours, ref, write, 30, mid_episode=mid_episode)  # past the first episodes' end
    finally:
        ours.close()
        ref.close()


@pytest.mark.parametrize("how", ["deepcopy", "pickle"])
def test_a_copy_holds_the_writes_made_before_it_and_its_own_after(how):
    import copy
    import pickle
    ours = gym.make("simloom/HalfCheetah-v5")
    heavy, heavy_low = gym.make("HalfCheetah-v5"), gym.make("HalfCheetah-v5")
    try:
        for env in (ours, heavy, heavy_low):
            env.reset(seed=0)
            scale_masses(env.unwrapped.model)    # ours: written, not carried yet
        twin = copy.deepcopy(ours) if how == "deepcopy" else pickle.loads(pickle.dumps(ours))
        # the copy's own write leaves the original alone
        lower_gravity(twin.unwrapped.model)
        lower_gravity(heavy_low.unwrapped.model)
        assert_identical(steps(twin, 10, (6,), 1), steps(heavy_low, 10, (6,), 1), "copy")
        assert_identical(steps(ours, 10, (6,), 1), steps(heavy, 10, (6,), 1), "original")
        twin.close()
    finally:
        for env in (ours, heavy, heavy_low):
            env.close()


@pytest.mark.parametrize("write", [scale_masses, heavier_then_set_const],
                         ids=lambda w: w.__name__)
def test_single_suite_env_follows_writes_to_its_physics_model(write):
    """unwrapped.physics is a new snapshot at each access: a write to its model, the
    snapshot dropped at once, still reaches the environment."""
    kwargs = {"task_kwargs": {"time_limit": 1.0, "random": 3}}
    ours = gym.make(env_id("cheetah", "run"), **kwargs)
    ref = headless(gym.make("dm_control/cheetah-run-v0", **kwargs))
    try:
        assert_identical(ours.reset(seed=0), ref.reset(seed=0), "reset")
        write(ours.unwrapped.physics.model)
        write(ref.unwrapped._env.physics.model)
        assert_identical(ours.reset(seed=4), ref.reset(seed=4), "reset after the write")
        rng = np.random.default_rng(0)
        for t in range(10):
            actions = rng.uniform(-1, 1, ref.action_space.shape)
            assert_identical(ours.step(actions), ref.step(actions), f"step {t}")
    finally:
        ours.close()
        ref.close()


def test_physics_of_model_writes_reach_that_env_alone_or_are_refused():
    from dm_control import suite
    kwargs = {"time_limit": 0.2}
    n = 3
    envs = gym.make_vec(env_id("walker", "walk"), num_envs=n, num_threads=1, task_kwargs=kwargs)
    refs = [headless_physics(suite.load("walker", "walk", task_kwargs={**kwargs, "random": 5 + i}))
            for i in range(n)]
    try:
        envs.reset(seed=5)
        for model in (envs.unwrapped.physics_of(1).model, refs[1].physics.model):
            scale_masses(model)
            slippery(model)
        obs, _ = envs.reset(seed=5)
        rng = np.random.default_rng(0)
        for t in range(8):  # past the first episode's end (5 steps)
            for i, ref in enumerate(refs):
                # dm_control's env starts the next episode at the step after a LAST
                ts = ref.reset() if t == 0 else ref.step(actions[i])
                for key, value in ts.observation.items():
                    assert np.array_equal(obs[key][i], value), (t, i, key)
            actions = rng.uniform(-1, 1, (n, 6))
            obs, *_ = envs.step(actions)
        physics = envs.unwrapped.physics_of(0)
        physics.model.ptr.M_rowadr[1] = 0
        with pytest.raises(ValueError, match="M_rowadr"):
            envs.step(actions)
        envs.step(actions)   # the refused write was undone
    finally:
        envs.close()


# send() steps half the environments at a time: those that do not step when the write is
# carried take it at their next step, over what their last step left, as dm_control's
@pytest.mark.parametrize("domain, task", [("walker", "walk"), ("cheetah", "run")])
def test_a_write_in_mid_episode_reaches_the_envs_a_send_did_not_step(domain, task):
    from dm_control import suite
    n, kwargs = 4, {"time_limit": 0.2}
    envs = gym.make_vec(env_id(domain, task), num_envs=n, batch_size=2, num_threads=2,
                        task_kwargs=kwargs)
    env = envs.unwrapped
    refs = [headless_physics(suite.load(domain, task, task_kwargs={**kwargs, "random": 3 + i}))
            for i in range(n)]
    try:
        env.async_reset(seed=3)
        expected = [ref.reset() for ref in refs]
        rng = np.random.default_rng(0)
        for t in range(30):  # past the end of the first episodes
            obs, _, _, _, info = env.recv()
            for j, i in enumerate(info["env_id"]):
                for key, value in expected[i].observation.items():
                    assert np.array_equal(obs[key][j], value), (t, i, key)
            if t in (7, 12):
                for model in (env.model, *(ref.physics.model for ref in refs)):
                    (scale_masses if t == 7 else lower_gravity)(model)
            actions = rng.uniform(-1, 1, (2, *envs.single_action_space.shape))
            env.send(actions, info["env_id"])
            for j, i in enumerate(info["env_id"]):
                ref = refs[i]
                expected[i] = ref.reset() if expected[i].last() else ref.step(actions[j])
    finally:
        envs.close()
