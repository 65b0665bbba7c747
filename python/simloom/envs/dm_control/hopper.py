"""hopper: stand, hop."""

import numpy as np
from gymnasium.vector import VectorEnv
from dm_control.suite import hopper as suite_task

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


class HopperEnv(DmControlVectorEnv, VectorEnv):
    fields = ("xipos", "sensordata")

    def _bind_task(self) -> None:
        self.torso, self.foot = self.id("body", "torso"), self.id("body", "foot")
        self.speed = self.sensor("torso_subtreelinvel")[0]
        self.touches = np.concatenate([self.sensor("touch_toe"), self.sensor("touch_heel")])

    def _task_observe(self):
        return {"position": self.qpos[:, 1:], "velocity": self.qvel,
                "touch": np.log1p(self.data["sensordata"][:, self.touches])}

    def _task_reward(self):
        xipos = self.data["xipos"]
        standing = tolerance(xipos[:, self.torso, 2] - xipos[:, self.foot, 2],
                             (suite_task._STAND_HEIGHT, 2))
        if self.task._hopping:
            speed = suite_task._HOP_SPEED
            hopping = tolerance(self.data["sensordata"][:, self.speed],
                                bounds=(speed, float("inf")), margin=speed / 2,
                                value_at_margin=0.5, sigmoid="linear")
            return standing * hopping
        small_control = tolerance(self.ctrl, margin=1, value_at_margin=0,
                                  sigmoid="quadratic", scalar=False).mean(axis=1)
        small_control = (small_control + 4) / 5
        return standing * small_control
