"""The single-environment classes of the Control Suite's domains, gym.make's entry points.

One environment as Shimmy's env of dm_control gives it: observations in the task's
key order, 0-d arrays for scalars; the reward as a Python 0 where it is zero
(Shimmy's `timestep.reward or 0`) and otherwise of the type the task computes;
the discount a Python float (None at a reset). As dm_control's environment does,
a step after the episode's last one starts the next episode (the vector env's
NEXT_STEP autoreset), and the time limit is the task's own.
"""

from __future__ import annotations

from importlib import import_module
from typing import Any

import numpy as np
from gymnasium.vector import AutoresetMode

from simloom.envs.dm_control import DOMAINS
from simloom.envs.dm_control.base import DISCOUNT, DmControlVectorEnv
from simloom.envs.single import SingleEnv, single_env_class


def discount(value: Any) -> float | None:
    return None if value is None else float(value)


class DmControlSingleEnv(SingleEnv):
    """One Control Suite environment, a view of a one-environment vector env."""

    vector: DmControlVectorEnv

    def __init__(self, render_mode: str | None = None, num_threads: int = 1, **kwargs: Any):
        super().__init__(render_mode=render_mode, num_threads=num_threads, **kwargs)
        # tasks compute their reward as a Python float or a NumPy float64; which one is
        # the task's, so it is read from the task once, on the vector env's scratch physics
        self._reward_type = type(self.vector.task.get_reward(self.vector.scratch_physics))

    def _make_vector(self, *, render_mode: str | None, num_threads: int,
                     render_kwargs: dict[str, Any] | None = None,
                     **kwargs: Any) -> DmControlVectorEnv:
        return self.vector_class(
            num_envs=1, num_threads=num_threads, autoreset_mode=AutoresetMode.NEXT_STEP,
            render_mode=render_mode, render_kwargs={**(render_kwargs or {}), "num_render_envs": 1},
            **kwargs)

    def _obs(self, obs: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        return {key: np.array(obs[key][0]) for key in self.vector._task_keys}

    def _number(self, key: str, value: Any) -> Any:
        if key == "reward":
            return self._reward_type(value) if value else 0
        return super()._number(key, value)


def _classes():
    for module, cls in dict.fromkeys(DOMAINS.values()):
        vector_class = getattr(import_module(f"simloom.envs.dm_control.{module}"), cls)
        yield cls, single_env_class(vector_class, __name__, {DISCOUNT: discount},
                                    base=DmControlSingleEnv)


globals().update(_classes())
