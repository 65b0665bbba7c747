"""skrl on simloom's envs: wrap_env finds a Gymnasium vector env by itself; PPO trains."""

import gymnasium as gym
import numpy as np
import pytest

pytest.importorskip("skrl")
torch = pytest.importorskip("torch")
torch.set_num_threads(1)

import simloom.envs  # noqa: E402,F401
from skrl.agents.torch.ppo import PPO  # noqa: E402
from skrl.envs.wrappers.torch import wrap_env  # noqa: E402
from skrl.memories.torch import RandomMemory  # noqa: E402
from skrl.trainers.torch import SequentialTrainer  # noqa: E402
from skrl.utils.model_instantiators.torch import deterministic_model, gaussian_model  # noqa: E402

NETWORK = [{"name": "net", "input": "OBSERVATIONS", "layers": [32, 32], "activations": "tanh"}]


def test_wrap_env_and_a_ppo_trainer(tmp_path):
    env = wrap_env(gym.make_vec("simloom/HalfCheetah-v5", num_envs=4, num_threads=1,
                                max_episode_steps=50))
    assert type(env).__name__ == "GymnasiumWrapper" and env.num_envs == 4

    obs, _ = env.reset()
    assert tuple(obs.shape) == (4, 17) and obs.dtype == torch.float32
    actions = torch.zeros((4, 6))
    obs, reward, terminated, truncated, _ = env.step(actions)
    assert tuple(reward.shape) == (4, 1) and tuple(terminated.shape) == (4, 1)

    models = {
        "policy": gaussian_model(observation_space=env.observation_space,
                                 action_space=env.action_space, device="cpu", network=NETWORK,
                                 output="ACTIONS"),
        "value": deterministic_model(observation_space=env.observation_space,
                                     action_space=env.action_space, device="cpu",
                                     network=NETWORK, output="ONE"),
    }
    cfg = {"rollouts": 16, "learning_epochs": 2, "mini_batches": 2,
           "experiment": {"directory": str(tmp_path), "write_interval": 0,
                          "checkpoint_interval": 0}}
    agent = PPO(models=models, memory=RandomMemory(memory_size=16, num_envs=4, device="cpu"),
                observation_space=env.observation_space, action_space=env.action_space,
                device="cpu", cfg=cfg)
    for role, model in models.items():
        model.init_state_dict({"observations": obs, "taken_actions": actions}, role=role)
    before = [p.detach().clone() for p in models["policy"].parameters()]
    # the test closes the env itself: skrl's own closing at exit would log to the stderr that
    # pytest's capture had when skrl was imported, closed by then ("--- Logging error ---")
    trainer = SequentialTrainer(env=env, agents=agent,
                                cfg={"timesteps": 120, "headless": True,
                                     "disable_progressbar": True,
                                     "close_environment_at_exit": False})
    trainer.train()
    after = list(models["policy"].parameters())
    assert any(not torch.equal(a, b) for a, b in zip(before, after)), "PPO never updated"
    env.close()


def test_trainer_renders_through_call():
    # skrl's trainer draws frames with env.call("render"): without a render_mode, none
    env = wrap_env(gym.make_vec("simloom/Hopper-v5", num_envs=2, num_threads=1))
    env.reset()
    assert env.render() == ()
    assert np.asarray(env._env.get_attr("frame_skip")).tolist() == [4, 4]
    env.close()
