"""The contract every env family keeps, run over a v5 task and Control Suite tasks alike:
step and step_async give the same results in every autoreset mode, send/recv in batches
gives each environment its synchronous sequence, asynchronous misuse raises Gymnasium's
errors, max_episode_steps truncates, copies continue bit for bit, every Batch call runs
with MuJoCo's timers cleared, closing with a send in flight gives them back, and
num_threads=0 under Ray means the CPUs Ray gave the worker."""

import copy
import pickle

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.error import AlreadyPendingCallError, NoAsyncCallError
from gymnasium.vector import AutoresetMode

import simloom
import simloom.envs  # noqa: F401  (registers the ids)
from simloom.envs import threads
from test_envs_async import CountingBatch

# cheetah's starts settle on the Batch in a call of their own before the step's
FAMILIES = {"v5": "simloom/Hopper-v5", "suite": "simloom/dm_control-walker-walk-v0",
            "suite-settling": "simloom/dm_control-cheetah-run-v0"}
SUITE = [family for family in FAMILIES if family.startswith("suite")]
N, T, LIMIT = 4, 9, 3


def needs(family):
    if family in SUITE:
        pytest.importorskip("dm_control")


def make(family, **kwargs):
    needs(family)
    kwargs.setdefault("max_episode_steps", LIMIT)
    return gym.make_vec(FAMILIES[family], num_envs=N, num_threads=2, **kwargs)


def plan(env, seed=0):
    space = env.single_action_space
    return np.random.default_rng(seed).uniform(space.low, space.high,
                                               (T, N, *space.shape)).astype(space.dtype)


def same(a, b):
    """Equal results: arrays (object arrays of dicts and None too), dicts and tuples."""
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype == object:
        return a.shape == b.shape and all(
            same(x, y) if isinstance(x, (dict, np.ndarray)) else (x is None and y is None) or x == y
            for x, y in zip(a.ravel(), b.ravel()))
    return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)


def run(env, actions, asynchronous=False):
    """Every step's results, resetting ended environments by mask where DISABLED."""
    out = [env.reset(seed=3)]
    for action in actions:
        if env.unwrapped.autoreset_mode == AutoresetMode.DISABLED and out[-1][0] is not None \
                and len(out[-1]) == 5 and (out[-1][2] | out[-1][3]).any():
            out.append(env.reset(options={"reset_mask": out[-1][2] | out[-1][3]}))
        if asynchronous:
            env.step_async(action)
            out.append(env.step_wait())
        else:
            out.append(env.step(action))
    return out


@pytest.mark.parametrize("mode", list(AutoresetMode), ids=[m.name for m in AutoresetMode])
@pytest.mark.parametrize("family", FAMILIES)
def test_step_async_equals_step_and_the_limit_truncates(family, mode):
    sync, asynchronous = make(family, autoreset_mode=mode), make(family, autoreset_mode=mode)
    actions = plan(sync)
    expected = run(sync, actions)
    assert same(tuple(map(tuple, run(asynchronous, actions, True))),
                tuple(map(tuple, expected)))
    # the first episode ends at the limit, for every environment and not before
    truncated = np.array([step[3] for step in expected[1:LIMIT + 1]])
    assert not truncated[:LIMIT - 1].any() and truncated[LIMIT - 1].all()
    if mode == AutoresetMode.NEXT_STEP:
        # the next step starts the episodes again: no reward, nothing ended
        after = expected[LIMIT + 1]
        assert not after[1].any() and not (after[2] | after[3]).any()


def row(obs, i):
    return {key: value[i] for key, value in obs.items()} if isinstance(obs, dict) else obs[i]


@pytest.mark.parametrize("family", FAMILIES)
def test_send_recv_in_batches_gives_each_environment_its_sync_sequence(family):
    env, sync = make(family, batch_size=2), make(family)
    actions = plan(env)
    sync.reset(seed=5)
    expected = [[] for _ in range(N)]
    for action in actions:
        obs, reward, terminated, truncated, _ = sync.step(action)
        for i in range(N):
            expected[i].append((row(obs, i), reward[i], terminated[i], truncated[i]))
    env.unwrapped.async_reset(seed=5)
    got = [[] for _ in range(N)]
    sent = np.zeros(N, dtype=np.int64)
    while True:
        try:
            obs, reward, terminated, truncated, info = env.unwrapped.recv()
        except RuntimeError:   # fewer than batch_size environments in flight: all done
            break
        ids = info["env_id"]
        assert len(ids) == 2
        for j, i in enumerate(ids):
            if sent[i]:   # the first result of each is its reset's
                got[i].append((row(obs, j), reward[j], terminated[j], truncated[j]))
        live = ids[sent[ids] < T]
        if len(live):
            env.unwrapped.send(np.stack([actions[sent[i], i] for i in live]), live)
            sent[live] += 1
    for i in range(N):
        assert len(got[i]) == T and all(same(a, b) for a, b in zip(got[i], expected[i])), i


@pytest.mark.parametrize("family", FAMILIES)
def test_async_misuse_raises_gymnasiums_errors(family):
    env = make(family)
    env.reset(seed=0)
    action = plan(env)[0]
    with pytest.raises(NoAsyncCallError):
        env.step_wait()
    env.step_async(action)
    for call in (env.step, env.step_async):
        with pytest.raises(AlreadyPendingCallError, match="step_wait"):
            call(action)
    with pytest.raises(RuntimeError, match="step_wait"):
        env.unwrapped.send(action)
    assert env.step_wait()[0] is not None
    with pytest.raises(NoAsyncCallError):
        env.step_wait()


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_copy_with_a_step_in_flight_continues_bit_for_bit(family, how):
    original, reference = make(family), make(family)
    actions = plan(original)
    for env in (original, reference):
        env.reset(seed=7)
        for action in actions[:2]:
            env.step(action)
        env.step_async(actions[2])
    twin = pickle.loads(pickle.dumps(original)) if how == "pickle" else copy.deepcopy(original)
    assert twin.unwrapped.batch is not original.unwrapped.batch

    def rest(env):
        return [tuple(env.step_wait())] + [tuple(env.step(a)) for a in actions[3:]]

    expected = rest(reference)
    assert same(tuple(rest(twin)), tuple(expected)), "the copy goes on as the original would"
    assert same(tuple(rest(original)), tuple(expected)), "and leaves the original alone"


@pytest.mark.parametrize("family", FAMILIES)
def test_every_batch_call_clears_the_timers_and_a_step_is_one_dispatch(family):
    env = make(family)
    env.reset(seed=1)
    env.unwrapped.batch = counting = CountingBatch(env.unwrapped.batch)
    resetting = []
    for action in plan(env):
        resetting.append(bool(env.unwrapped._autoreset.any()))
        counting.calls.clear()
        env.step(action)
        settles = family == "suite-settling" and resetting[-1]
        # a settling start steps the resetting environments first, in a call of its own
        assert counting.calls == [("step", False)] * (2 if settles else 1)
        assert simloom.mujoco_timers_enabled(), "put back after every call"
    assert any(resetting)
    env.reset(seed=2)
    assert counting.calls[-1] == ("reset", False)


@pytest.mark.parametrize("family", FAMILIES)
def test_closing_with_a_send_in_flight_gives_back_mujocos_timers(family):
    env = make(family)
    env.unwrapped.async_reset(seed=0)
    env.unwrapped.recv()
    env.unwrapped.send(plan(env)[0])
    assert not simloom.mujoco_timers_enabled()
    env.close()
    assert simloom.mujoco_timers_enabled()


@pytest.mark.parametrize("family", FAMILIES)
def test_num_threads_0_in_a_ray_worker_is_the_cpus_ray_gave_it(family, monkeypatch):
    monkeypatch.setattr(threads, "ray_worker_cpus", lambda: 3)
    needs(family)
    env = gym.make_vec(FAMILIES[family], num_envs=N, num_threads=0)
    assert env.unwrapped.batch.num_threads == 3
    env.close()
