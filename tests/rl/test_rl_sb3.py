"""Stable-Baselines3 on simloom's envs: SB3VecEnv against DummyVecEnv, its wrappers, PPO."""

import gymnasium as gym
import numpy as np
import pytest

pytest.importorskip("stable_baselines3")
# a small network on a shared machine: one thread is the fastest
__import__("torch").set_num_threads(1)

from gymnasium.vector import AutoresetMode  # noqa: E402
from stable_baselines3 import PPO  # noqa: E402
from stable_baselines3.common.vec_env import DummyVecEnv, VecMonitor, VecNormalize  # noqa: E402

import simloom.envs  # noqa: E402
from simloom.envs import SB3VecEnv  # noqa: E402


def strict_same(a, b, where):
    assert type(a) is type(b), f"{where}: {type(a).__name__} != {type(b).__name__}"
    if isinstance(a, dict):
        assert a.keys() == b.keys(), f"{where}: {sorted(a)} != {sorted(b)}"
        for key in a:
            strict_same(a[key], b[key], f"{where}[{key!r}]")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for k, (x, y) in enumerate(zip(a, b)):
            strict_same(x, y, f"{where}[{k}]")
    elif isinstance(a, (np.ndarray, np.generic)):
        assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b), f"{where}"
    else:
        assert a == b, f"{where}: {a} != {b}"


def sb3_pair(task, n, max_steps, **kwargs):
    ours = SB3VecEnv(gym.make_vec(f"simloom/{task}-v5", num_envs=n, num_threads=1,
                                  autoreset_mode=AutoresetMode.SAME_STEP,
                                  max_episode_steps=max_steps, **kwargs))
    ref = DummyVecEnv([lambda: gym.make(f"{task}-v5", max_episode_steps=max_steps, **kwargs)
                       for _ in range(n)])
    return ours, ref


@pytest.mark.parametrize("task", ["Hopper", "InvertedPendulum", "HalfCheetah"])
def test_equals_dummy_vec_env(task):
    ours, ref = sb3_pair(task, 3, 11)
    assert ours.observation_space == ref.observation_space
    assert ours.action_space == ref.action_space
    assert ours.seed(4) == ref.seed(4)
    strict_same(ours.reset(), ref.reset(), "reset")
    strict_same(ours.reset_infos, ref.reset_infos, "reset infos")
    rng = np.random.default_rng(2)
    dones = 0
    for t in range(30):
        actions = rng.uniform(-1, 1, (3, *ref.action_space.shape)).astype(np.float32)
        got, want = ours.step(actions), ref.step(actions)
        strict_same(got, want, f"step {t}")
        strict_same(ours.reset_infos, ref.reset_infos, f"reset infos {t}")
        dones += want[2].sum()
    assert dones > 0
    strict_same(ours.reset(), ref.reset(), "unseeded reset")   # generators carried on


def test_attribute_access_and_wrappers():
    ours, ref = sb3_pair("Hopper", 2, 20)
    assert ours.get_attr("dt") == ref.get_attr("dt")
    assert ours.get_attr("frame_skip", indices=[1]) == [4]
    assert ours.env_method("render") == []   # no render_mode: no frames
    assert ours.env_is_wrapped(gym.Wrapper) == [False, False]
    ours.set_attr("np_random", np.random.default_rng(9), indices=1)
    ref.set_attr("np_random", np.random.default_rng(9), indices=1)
    ours.seed(1)
    ref.seed(1)
    strict_same(ours.reset(), ref.reset(), "reset")
    with pytest.raises(ValueError, match="shared by all environments"):
        ours.set_attr("frame_skip", 4, indices=[0])
    with pytest.raises(ValueError, match="SAME_STEP"):
        SB3VecEnv(gym.make_vec("simloom/Hopper-v5", num_envs=2))

    env = VecNormalize(VecMonitor(ours))
    env.reset()
    episodes = 0
    for _ in range(25):
        _, reward, done, infos = env.step(np.zeros((2, 3), dtype=np.float32))
        assert reward.dtype == np.float32 and np.isfinite(reward).all()
        episodes += sum("episode" in info for info in infos)
    assert episodes >= 2
    check = getattr(__import__("stable_baselines3.common.env_checker",
                               fromlist=["check_vecenv"]), "check_vecenv", None)
    if check is not None:
        check(ours)
    env.close()


def test_ppo_learns_on_the_adapter():
    env = SB3VecEnv(gym.make_vec("simloom/HalfCheetah-v5", num_envs=4, num_threads=1,
                                 autoreset_mode=AutoresetMode.SAME_STEP, max_episode_steps=200))
    model = PPO("MlpPolicy", VecMonitor(env), n_steps=256, batch_size=256, n_epochs=2, seed=0,
                device="cpu")
    model.learn(total_timesteps=3072)
    assert model.num_timesteps >= 3072
    assert len(model.ep_info_buffer) >= 8   # episodes of 200 steps ended and were counted
    env.close()


def test_subproc_vec_env_of_simloom_envs_equals_dummy_vec_env():
    """SubprocVecEnv pickles each env into its worker (forkserver): the copies go on as
    the envs themselves would in DummyVecEnv."""
    from stable_baselines3.common.vec_env import SubprocVecEnv

    def envs():
        made = [gym.make("simloom/Hopper-v5", max_episode_steps=5) for _ in range(2)]
        for i, env in enumerate(made):
            env.reset(seed=i)
        return made

    dummy = DummyVecEnv([lambda e=e: e for e in envs()])
    subproc = SubprocVecEnv([lambda e=e: e for e in envs()], start_method="forkserver")
    try:
        dummy.seed(3)
        subproc.seed(3)
        strict_same(subproc.reset(), dummy.reset(), "reset")
        plan = np.random.default_rng(0).uniform(-1, 1, (12, 2, 3)).astype(np.float32)
        for t, action in enumerate(plan):
            got, expected = subproc.step(action), dummy.step(action)
            # SubprocVecEnv stacks the rewards in the dtype they come in, DummyVecEnv in float32
            for k in range(3):
                assert np.array_equal(np.asarray(got[k], dtype=expected[k].dtype), expected[k]), \
                    f"step {t}[{k}]"
            assert [info.keys() for info in got[3]] == [info.keys() for info in expected[3]]
    finally:
        subproc.close()
