"""reacher: easy, hard."""

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


class ReacherEnv(DmControlVectorEnv, VectorEnv):
    fields = ("geom_xpos",)

    def _bind_task(self) -> None:
        self.target, self.finger = self.id("geom", "target"), self.id("geom", "finger")

    def _to_target(self):
        geom_xpos = self.data["geom_xpos"]
        return geom_xpos[:, self.target, :2] - geom_xpos[:, self.finger, :2]

    def _task_observe(self):
        return {"position": self.qpos, "to_target": self._to_target(), "velocity": self.qvel}

    def _task_reward(self):
        size = self.model_field("geom_size")
        radii = size[..., self.target, 0] + size[..., self.finger, 0]
        return tolerance(np.linalg.norm(self._to_target(), axis=1), (0, radii))
