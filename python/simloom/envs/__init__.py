"""Gymnasium vector environments of the MuJoCo v5 tasks, each over one simloom.Batch.

Importing this package registers the ids ``simloom/<Task>-v5``::

    import gymnasium as gym, simloom.envs
    envs = gym.make_vec("simloom/Ant-v5", num_envs=4096, num_threads=0)
"""

import gymnasium

from simloom.envs.base import MujocoVectorEnv

# (task, module, class, registered max_episode_steps, reward_threshold), as Gymnasium registers them
TASKS = [
    ("Ant", "ant", "AntEnv", 1000, 6000.0),
    ("HalfCheetah", "half_cheetah", "HalfCheetahEnv", 1000, 4800.0),
    ("Hopper", "hopper", "HopperEnv", 1000, 3800.0),
    ("Humanoid", "humanoid", "HumanoidEnv", 1000, None),
    ("HumanoidStandup", "humanoid_standup", "HumanoidStandupEnv", 1000, None),
    ("InvertedDoublePendulum", "inverted_double_pendulum", "InvertedDoublePendulumEnv", 1000, 9100.0),
    ("InvertedPendulum", "inverted_pendulum", "InvertedPendulumEnv", 1000, 950.0),
    ("Pusher", "pusher", "PusherEnv", 100, 0.0),
    ("Reacher", "reacher", "ReacherEnv", 50, -3.75),
    ("Swimmer", "swimmer", "SwimmerEnv", 1000, 360.0),
    ("Walker2d", "walker2d", "Walker2dEnv", 1000, None),
]


def _register() -> None:
    for task, module, cls, steps, threshold in TASKS:
        env_id = f"simloom/{task}-v5"
        if env_id in gymnasium.registry:
            continue
        gymnasium.register(
            id=env_id,
            vector_entry_point=f"simloom.envs.{module}:{cls}",
            max_episode_steps=steps,
            reward_threshold=threshold,
        )


_register()

__all__ = ["MujocoVectorEnv", "TASKS"]
