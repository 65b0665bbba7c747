"""point_mass: easy, hard."""

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


class PointMassEnv(DmControlVectorEnv, VectorEnv):
    fields = ("geom_xpos",)

    def _bind_task(self) -> None:
        self.target, self.mass = self.id("geom", "target"), self.id("geom", "pointmass")

    def _task_observe(self):
        return {"position": self.qpos, "velocity": self.qvel}

    def _task_reward(self):
        geom_xpos = self.data["geom_xpos"]
        distance = np.linalg.norm(geom_xpos[:, self.target] - geom_xpos[:, self.mass], axis=1)
        target_size = self.model_field("geom_size")[..., self.target, 0]
        near_target = tolerance(distance, bounds=(0, target_size), margin=target_size)
        control_reward = tolerance(self.ctrl, margin=1, value_at_margin=0,
                                   sigmoid="quadratic", scalar=False).mean(axis=1)
        small_control = (control_reward + 4) / 5
        return near_target * small_control
