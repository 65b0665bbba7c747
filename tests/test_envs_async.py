"""The vector envs' asynchronous APIs (EnvPool's send/recv, Gymnasium's step_async), their
one dispatch per step, and MuJoCo's timers cleared around their Batch calls."""

import gymnasium as gym
import numpy as np
import pytest

from gymnasium.error import AlreadyPendingCallError, NoAsyncCallError

import simloom
import simloom.envs  # noqa: F401  (registers the ids)

N, T = 6, 40


def make(task="Hopper-v5", max_episode_steps=15, **kwargs):
    # short episodes: the runs cross terminations, truncations and their resets
    return gym.make_vec(f"simloom/{task}", num_envs=N, num_threads=2,
                        max_episode_steps=max_episode_steps, **kwargs)


def actions_for(env, seed=1):
    low, high = env.single_action_space.low, env.single_action_space.high
    return np.random.default_rng(seed).uniform(low, high, (T, N, len(low))).astype(np.float32)


def sync_sequences(task, actions, **kwargs):
    """Each environment's (obs, reward, terminated, truncated) after each of its steps."""
    env = make(task, **kwargs)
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


@pytest.mark.parametrize("task, batch_size, extra", [
    *((task, size, {}) for task in ("Hopper-v5", "Ant-v5") for size in (N, N // 2, 4)),
    # results made from the send's own rows: a task's arrays of num_envs, an expanded field
    ("HalfCheetah-v5", N // 2, {}),
    ("Humanoid-v5", N // 2, {}),
    # the action repeat's layer keeps one step's records: its sends do not overlap
    ("Hopper-v5", N // 2, {"action_repeat": 2}),
])
def test_send_recv_gives_each_environment_the_sync_sequence(task, batch_size, extra):
    env = make(task, batch_size=batch_size, **extra)
    actions = actions_for(env)
    reference = sync_sequences(task, actions, **extra)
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


@pytest.mark.parametrize("late", ["alias", "binding"])
def test_a_row_view_slices_an_array_set_on_the_env_after_an_earlier_view(late):
    # the views find the arrays to slice once: an attribute set afterwards is one of them
    env = make("HalfCheetah-v5").unwrapped
    env.reset(seed=5)
    ids = np.array([1, 4])
    env._own_rows(ids)
    env.late = env.qvel if late == "alias" else env.batch.bind("xpos")
    view = env._own_rows(ids)
    assert np.array_equal(view.late, env.late[ids])
    env.close()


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
    with pytest.raises(NoAsyncCallError, match="step_async"):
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


@pytest.mark.parametrize("second", ["step", "step_async", "reset", "async_reset"])
def test_a_pending_step_async_is_neither_dropped_nor_doubled(second):
    env = make(max_episode_steps=1)
    env.reset(seed=0)
    actions = actions_for(env)[0]
    env.step_async(actions)
    calls = {"step": lambda: env.step(actions), "step_async": lambda: env.step_async(actions),
             "reset": lambda: env.reset(seed=1), "async_reset": lambda: env.async_reset(seed=1)}
    with pytest.raises(AlreadyPendingCallError, match="step_wait"):
        calls[second]()
    _, _, _, truncated, _ = env.step_wait()
    assert truncated.all(), "the pending step is the one that counts"
    with pytest.raises(NoAsyncCallError):
        env.step_wait()


@pytest.mark.parametrize("end", ["close", "del"])
def test_ending_an_env_with_a_send_in_flight_gives_back_mujocos_timers(end):
    env = make()
    env.async_reset(seed=0)
    env.recv()
    env.send(actions_for(env)[0])
    assert not simloom.mujoco_timers_enabled()
    if end == "close":
        env.close()
    else:
        del env
    assert simloom.mujoco_timers_enabled()


class FailingWait:
    """Stands in for the Batch: the next step_async's first wait() raises `error`, once the
    physics ran if `finished` (a SimulationError; Ctrl-C as the step ends), else while it
    runs."""

    def __init__(self, batch, error, finished):
        self.batch, self.error, self.finished = batch, error, finished

    def __getattr__(self, name):
        return getattr(self.batch, name)

    def step_async(self, *args, **kwargs):
        handle, error, finished = self.batch.step_async(*args, **kwargs), self.error, self.finished
        self.error = None

        class Handle:
            def wait(self):
                nonlocal error
                if error is not None and finished:
                    handle.wait()
                raised, error = error, None
                if raised is not None:
                    raise raised
                return handle.wait()

            def done(self):
                return error is None and handle.done()
        return Handle()


SIM_ERROR = simloom.SimulationError("sim 2: mj_stackAlloc: out of memory", [2], ["out of memory"])


@pytest.mark.parametrize("error, finished", [
    (KeyboardInterrupt(), False), (KeyboardInterrupt(), True), (SIM_ERROR, True),
], ids=["ctrl-c", "ctrl-c-as-the-step-ends", "simulation-error"])
def test_an_error_in_recvs_wait_leaves_the_envs_usable(error, finished):
    env, sync = make(), make()
    actions = actions_for(env)
    env.async_reset(seed=5)
    env.recv()
    sync.reset(seed=5)
    expected = sync.step(actions[0])
    env.unwrapped.batch = FailingWait(env.unwrapped.batch, error, finished)
    env.send(actions[0])
    with pytest.raises(type(error)) as raised:
        env.recv()
    if isinstance(error, KeyboardInterrupt):
        # the step stayed in flight: the next recv() takes all of its results
        obs, reward, _, _, info = env.recv()
        assert np.array_equal(obs, expected[0]) and np.array_equal(reward, expected[1])
        return
    assert "environments [2]" in str(raised.value) and list(raised.value.failed) == [2]
    env.unwrapped.batch_size = N - 1    # the others' results were received
    obs, reward, _, _, info = env.recv()
    assert list(info["env_id"]) == [0, 1, 3, 4, 5]
    assert np.array_equal(obs, expected[0][[0, 1, 3, 4, 5]])
    env.unwrapped.batch_size = 1
    env.send(actions[1][[2]], [2])     # resets the failed environment
    obs, reward, terminated, truncated, info = env.recv()
    assert list(info["env_id"]) == [2] and reward[0] == 0 and info["elapsed_step"][0] == 0


@pytest.mark.parametrize("finished", [False, True], ids=["while-it-runs", "as-it-ends"])
def test_ctrl_c_in_step_wait_leaves_the_step_for_the_next_step_wait(finished):
    env, sync = make(), make()
    actions = actions_for(env)
    env.reset(seed=5)
    sync.reset(seed=5)
    expected = sync.step(actions[0])
    env.unwrapped.batch = FailingWait(env.unwrapped.batch, KeyboardInterrupt(), finished)
    env.step_async(actions[0])
    with pytest.raises(KeyboardInterrupt):
        env.step_wait()
    obs, reward, terminated, truncated, _ = env.step_wait()
    assert np.array_equal(obs, expected[0]) and np.array_equal(reward, expected[1])


def test_visualize_reward_recolours_each_send_as_the_sync_step():
    # its colours follow the last step's mask: its sends do not overlap
    pytest.importorskip("dm_control")
    kwargs = dict(num_envs=4, num_threads=2, visualize_reward=True)
    ours = gym.make_vec("simloom/dm_control-walker-walk-v0", batch_size=2, **kwargs)
    sync = gym.make_vec("simloom/dm_control-walker-walk-v0", **kwargs)
    ours.async_reset(seed=3)
    sync.reset(seed=3)
    ours.recv(), ours.recv()
    actions = np.random.default_rng(4).uniform(-1, 1, (4, 6))
    ours.send(actions[:2], np.array([0, 1]))
    ours.send(actions[2:], np.array([2, 3]))
    ours.recv(), ours.recv()
    sync.step(actions)
    assert np.array_equal(ours.unwrapped.mat_rgba, sync.unwrapped.mat_rgba)
    assert not np.array_equal(ours.unwrapped.mat_rgba[0], ours.unwrapped.model.mat_rgba)
    ours.close(), sync.close()
