"""The vector envs' asynchronous APIs (EnvPool's send/recv, Gymnasium's step_async), their
one dispatch per step, and MuJoCo's timers cleared around their Batch calls."""

import gymnasium as gym
import numpy as np
import pytest

import simloom
import simloom.envs  # noqa: F401  (registers the ids)

N, T = 6, 40


def make(task="Hopper-v5", **kwargs):
    # short episodes: the runs cross terminations, truncations and their resets
    return gym.make_vec(f"simloom/{task}", num_envs=N, num_threads=2, max_episode_steps=15,
                        **kwargs)


def actions_for(env, seed=1):
    low, high = env.single_action_space.low, env.single_action_space.high
    return np.random.default_rng(seed).uniform(low, high, (T, N, len(low))).astype(np.float32)


def sync_sequences(task, actions):
    """Each environment's (obs, reward, terminated, truncated) after each of its steps."""
    env = make(task)
    env.reset(seed=5)
    seqs = [[] for _ in range(N)]
    for t in range(T):
        obs, reward, terminated, truncated, _ = env.step(actions[t])
        for i in range(N):
            seqs[i].append((obs[i], reward[i], terminated[i], truncated[i]))
    return seqs


def same_sequence(a, b):
    return len(a) == len(b) and all(
        np.array_equal(x[0], y[0]) and x[1:] == y[1:] for x, y in zip(a, b))


@pytest.mark.parametrize("task", ["Hopper-v5", "Ant-v5"])
@pytest.mark.parametrize("batch_size", [N, N // 2, 4])
def test_send_recv_gives_each_environment_the_sync_sequence(task, batch_size):
    env = make(task, batch_size=batch_size)
    actions = actions_for(env)
    reference = sync_sequences(task, actions)
    env.async_reset(seed=5)
    seqs = [[] for _ in range(N)]
    sent = np.zeros(N, dtype=np.int64)
    while True:
        try:
            obs, reward, terminated, truncated, info = env.recv()
        except RuntimeError:  # fewer than batch_size environments left to run
            break
        ids = info["env_id"]
        assert info["env_id"].dtype == np.int32 and len(ids) == batch_size == len(obs)
        for j, i in enumerate(ids):
            if sent[i]:
                seqs[i].append((obs[j], reward[j], terminated[j], truncated[j]))
        ids = ids[sent[ids] < T]
        if len(ids):
            env.send(actions[sent[ids], ids], ids)
            sent[ids] += 1
    for i in range(N):
        assert same_sequence(seqs[i], reference[i][:len(seqs[i])]), i
        assert len(seqs[i]) >= T - 1
    env.close()


def test_full_batch_recv_equals_step_and_step_wait():
    env, sync, gym_async = make(), make(), make()
    actions = actions_for(env)
    env.async_reset(seed=5)
    obs0, _, _, _, info0 = env.recv()
    assert np.array_equal(obs0, sync.reset(seed=5)[0]) and list(info0["env_id"]) == list(range(N))
    gym_async.reset(seed=5)
    for t in range(T):
        env.send(actions[t])
        got = env.recv()
        gym_async.step_async(actions[t])
        waited = gym_async.step_wait()
        expected = sync.step(actions[t])
        for k in range(4):
            assert np.array_equal(got[k], expected[k]) and np.array_equal(waited[k], expected[k])
        for key, value in expected[4].items():
            if not key.startswith("_"):
                assert np.array_equal(waited[4][key], value), key
            if key in got[4]:
                assert np.array_equal(got[4][key], value), key


def test_misuse_is_refused():
    env = make(batch_size=3)
    with pytest.raises(RuntimeError, match="reset"):
        env.send(np.zeros((N, 3), np.float32))
    env.async_reset(seed=0)
    with pytest.raises(RuntimeError, match="not received"):
        env.send(np.zeros((1, 3), np.float32), np.array([0]))
    env.recv()
    with pytest.raises(ValueError, match="unique"):
        env.send(np.zeros((2, 3), np.float32), np.array([1, 1]))
    with pytest.raises(ValueError, match="shape"):
        env.send(np.zeros((2, 3), np.float32), np.array([1]))
    with pytest.raises(RuntimeError, match="step_wait"):
        env.step_wait()
    with pytest.raises(ValueError, match="batch_size"):
        make(batch_size=N + 1)
    with pytest.raises(NotImplementedError, match="NEXT_STEP"):
        make(autoreset_mode="SameStep").async_reset()


class CountingBatch:
    """Stands in for an env's Batch: counts the calls that dispatch, and whether MuJoCo's
    timer callback was set during each."""

    def __init__(self, batch):
        self.batch, self.calls = batch, []

    def __getattr__(self, name):
        method = getattr(self.batch, name)
        if name not in ("step", "step_async", "reset", "forward"):
            return method

        def counted(*args, **kwargs):
            self.calls.append((name, simloom.mujoco_timers_enabled()))
            return method(*args, **kwargs)
        return counted


@pytest.mark.parametrize("mujoco_timers", [False, True])
def test_one_dispatch_per_step_with_timers_as_asked(mujoco_timers):
    env = make(mujoco_timers=mujoco_timers)
    plain = make(mujoco_timers=not mujoco_timers)
    env.reset(seed=3)
    plain.reset(seed=3)
    env.unwrapped.batch = counting = CountingBatch(env.unwrapped.batch)
    assert simloom.mujoco_timers_enabled()
    resets = 0
    for action in actions_for(env):
        resets += env.unwrapped._autoreset.any()
        got, expected = env.step(action), plain.step(action)
        assert all(np.array_equal(a, b) for a, b in zip(got[:4], expected[:4]))
        assert simloom.mujoco_timers_enabled(), "put back after every call"
    assert resets > 0, "the run crossed resets"
    assert counting.calls == [("step", mujoco_timers)] * T
