"""The single-environment classes of the eleven tasks, gym.make's entry points.

Where Gymnasium's task returns a Python number instead of a NumPy one, the table
says so, so that a step's reward and infos have Gymnasium's types exactly.
"""

from importlib import import_module

from simloom.envs.single import Converter, item, single_env_class

PYTHON_NUMBERS: dict[str, dict[str, Converter]] = {
    "Hopper": {"reward_survive": item},
    "InvertedDoublePendulum": {"reward_survive": item},
    "InvertedPendulum": {"reward": int, "reward_survive": item},
}


def _classes():
    from simloom.envs.mujoco import TASKS

    for task, module, cls, _, _ in TASKS:
        vector_class = getattr(import_module(f"simloom.envs.mujoco.{module}"), cls)
        yield cls, single_env_class(vector_class, __name__, PYTHON_NUMBERS.get(task))


globals().update(_classes())
