"""Gymnasium vector environments over simloom.Batch: the shared core (base.py), one
folder per task family (mujoco/: the MuJoCo v5 tasks).

Importing this package registers the ids ``simloom/<Task>-v5``::

    import gymnasium as gym, simloom.envs
    envs = gym.make_vec("simloom/Ant-v5", num_envs=4096, num_threads=0)
"""

from simloom.envs import mujoco
from simloom.envs.base import BatchVectorEnv
from simloom.envs.mujoco import TASKS, MujocoVectorEnv

mujoco.register()

__all__ = ["BatchVectorEnv", "MujocoVectorEnv", "TASKS"]
