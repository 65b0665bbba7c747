"""TorchRL on simloom's envs: GymWrapper over a SAME_STEP vector env, GymEnv by id."""

import gymnasium as gym
import pytest

pytest.importorskip("torchrl")
torch = pytest.importorskip("torch")
torch.set_num_threads(1)

import simloom.envs  # noqa: E402,F401
from gymnasium.vector import AutoresetMode  # noqa: E402
from torchrl.envs import GymEnv, GymWrapper  # noqa: E402
from torchrl.envs.utils import check_env_specs  # noqa: E402


def test_gym_wrapper_over_the_vector_env():
    env = GymWrapper(gym.make_vec("simloom/Hopper-v5", num_envs=4, num_threads=1,
                                  autoreset_mode=AutoresetMode.SAME_STEP, max_episode_steps=15))
    assert env.batch_size == torch.Size([4])
    check_env_specs(env, seed=0)
    rollout = env.rollout(40, break_when_any_done=False)
    assert rollout.batch_size == torch.Size([4, 40])
    assert rollout["next", "done"].any(), "no episode ended"
    assert rollout["next", "reward"].shape == (4, 40, 1)
    env.close()


def test_gym_env_by_id_through_the_single_env():
    # its worker processes never imported simloom: the id names the module that registers it
    env = GymEnv("simloom.envs:simloom/InvertedPendulum-v5", num_envs=2)
    check_env_specs(env, seed=1)
    rollout = env.rollout(30, break_when_any_done=False)
    assert rollout.batch_size == torch.Size([2, 30])
    assert rollout["next", "terminated"].any()
    env.close()
