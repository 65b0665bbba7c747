"""Gymnasium vector environments over simloom.Batch: the shared core (base.py), one
folder per task family (mujoco/: the MuJoCo v5 tasks).

Importing this package registers the ids ``simloom/<Task>-v5`` and
``simloom/dm_control-<domain>-<task>-v0`` (dm_control/)::

    import gymnasium as gym, simloom.envs
    envs = gym.make_vec("simloom/Ant-v5", num_envs=4096, num_threads=0)
"""

from simloom.envs import dm_control, mujoco
from simloom.envs.base import BatchVectorEnv
from simloom.envs.mujoco import TASKS, MujocoVectorEnv

mujoco.register()
dm_control.register()

__all__ = ["BatchVectorEnv", "MujocoVectorEnv", "TASKS"]
