"""Gymnasium's eleven MuJoCo v5 tasks, one module each, registered as ``simloom/<Task>-v5``:
gym.make gives one environment (single.py), gym.make_vec the vector env by default."""

import gymnasium

from simloom.envs.mujoco.base import MujocoVectorEnv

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


# the single-environment classes, gym.make's entry points (after TASKS: they are made from it)
from simloom.envs.mujoco import single  # noqa: E402


def register() -> None:
    for task, module, cls, steps, threshold in TASKS:
        env_id = f"simloom/{task}-v5"
        if env_id in gymnasium.registry:
            continue
        gymnasium.register(
            id=env_id,
            entry_point=f"simloom.envs.mujoco.single:{task}SingleEnv",
            vector_entry_point=f"simloom.envs.mujoco.{module}:{cls}",
            max_episode_steps=steps,
            reward_threshold=threshold,
        )


__all__ = ["MujocoVectorEnv", "TASKS", "register", "single"]
