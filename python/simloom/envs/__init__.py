"""Gymnasium environments over simloom.Batch: the shared core (base.py), the single
environment gym.make returns (single.py), one folder per task family (mujoco/: the
MuJoCo v5 tasks), and Stable-Baselines3's VecEnv (sb3.py, `SB3VecEnv`).

Importing this package registers the ids ``simloom/<Task>-v5`` and
``simloom/dm_control-<domain>-<task>-v0`` (dm_control/)::

    import gymnasium as gym, simloom.envs
    envs = gym.make_vec("simloom/Ant-v5", num_envs=4096, num_threads=0)
    env = gym.make("simloom/Ant-v5")
"""

from typing import Any

try:
    import gymnasium  # noqa: F401
except ModuleNotFoundError as exc:
    if exc.name != "gymnasium":
        raise
    raise ImportError(
        "simloom.envs needs Gymnasium: pip install 'simloom[envs]'") from exc

from simloom.envs import dm_control, mujoco
from simloom.envs.vector import BatchVectorEnv
from simloom.envs.mujoco import TASKS, MujocoVectorEnv
from simloom.envs.single import SingleEnv

mujoco.register()
dm_control.register()

__all__ = ["BatchVectorEnv", "MujocoVectorEnv", "SB3VecEnv", "SingleEnv", "TASKS"]


def __getattr__(name: str) -> Any:
    # Stable-Baselines3 (and torch under it) is imported only by those who ask for it
    if name == "SB3VecEnv":
        try:
            from simloom.envs.sb3 import SB3VecEnv
        except ModuleNotFoundError as exc:
            if exc.name != "stable_baselines3":
                raise
            raise ImportError("SB3VecEnv needs Stable-Baselines3: pip install 'simloom[sb3]'") from exc
        return SB3VecEnv
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
