"""swimmer: swimmer6, swimmer15 (models made by dm_control's generator)."""

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


class SwimmerEnv(DmControlVectorEnv, VectorEnv):
    fields = ("geom_xpos", "xmat", "sensordata")

    def _bind_task(self) -> None:
        self.target, self.nose = self.id("geom", "target"), self.id("geom", "nose")
        self.head = self.id("body", "head")

    def _nose_to_target(self):
        geom_xpos = self.data["geom_xpos"]
        nose_to_target = geom_xpos[:, self.target] - geom_xpos[:, self.nose]
        frame = self.data["xmat"][:, self.head].reshape(self.num_envs, 3, 3)
        return np.matmul(nose_to_target[:, None, :], frame)[:, 0, :2]

    def _task_observe(self):
        velocities = self.data["sensordata"][:, 12:].reshape(self.num_envs, -1, 6)
        return {"joints": self.qpos[:, 3:], "to_target": self._nose_to_target(),
                "body_velocities": velocities[:, :, [0, 1, 5]].reshape(self.num_envs, -1)}

    def _task_reward(self):
        target_size = self.model_field("geom_size")[..., self.target, 0]
        return tolerance(np.linalg.norm(self._nose_to_target(), axis=1), bounds=(0, target_size),
                         margin=5 * target_size, sigmoid="long_tail")
