"""acrobot: swingup, swingup_sparse."""

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


class AcrobotEnv(DmControlVectorEnv, VectorEnv):
    fields = ("xmat", "site_xpos")

    def _bind_task(self) -> None:
        self.arms = [self.id("body", "upper_arm"), self.id("body", "lower_arm")]
        self.target, self.tip = self.id("site", "target"), self.id("site", "tip")

    def _task_observe(self):
        xmat = self.data["xmat"][:, self.arms]
        return {"orientations": np.concatenate((xmat[:, :, 2], xmat[:, :, 8]), axis=1),
                "velocity": self.qvel}

    def _task_reward(self):
        site_xpos = self.data["site_xpos"]
        distance = np.linalg.norm(site_xpos[:, self.target] - site_xpos[:, self.tip], axis=1)
        radius = self.model_field("site_size")[..., self.target, 0]
        return tolerance(distance, bounds=(0, radius), margin=0 if self.task._sparse else 1)
