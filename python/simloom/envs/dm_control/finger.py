"""finger: spin, turn_easy, turn_hard."""

import numpy as np
from gymnasium.vector import VectorEnv
from dm_control.suite import finger as suite_task

from simloom.envs.dm_control.base import DmControlVectorEnv


class FingerEnv(DmControlVectorEnv, VectorEnv):
    fields = ("sensordata",)

    def _bind_task(self) -> None:
        s = self.sensor
        self.joints = np.concatenate([s("proximal"), s("distal")])
        self.velocities = np.concatenate([s("proximal_velocity"), s("distal_velocity"),
                                          s("hinge_velocity")])
        self.touches = np.concatenate([s("touchtop"), s("touchbottom")])
        self.hinge_velocity = s("hinge_velocity")[0]
        self.tip, self.spinner, self.target = (s(n)[[0, 2]] for n in ("tip", "spinner", "target"))
        self.target_site = self.id("site", "target")

    def _tip_position(self):
        d = self.data["sensordata"]
        return d[:, self.tip] - d[:, self.spinner]

    def _target_position(self):
        d = self.data["sensordata"]
        return d[:, self.target] - d[:, self.spinner]

    def _dist_to_target(self):
        to_target = self._target_position() - self._tip_position()
        radius = self.model_field("site_size")[..., self.target_site, 0]
        return np.linalg.norm(to_target, axis=1) - radius

    def _task_observe(self):
        d = self.data["sensordata"]
        obs = {"position": np.hstack((d[:, self.joints], self._tip_position())),
               "velocity": d[:, self.velocities],
               "touch": np.log1p(d[:, self.touches])}
        if isinstance(self.task, suite_task.Turn):
            obs["target_position"] = self._target_position()
            obs["dist_to_target"] = self._dist_to_target()
        return obs

    def _task_reward(self):
        if isinstance(self.task, suite_task.Turn):
            return (self._dist_to_target() <= 0).astype(np.float64)
        spinning = self.data["sensordata"][:, self.hinge_velocity] <= -suite_task._SPIN_VELOCITY
        return spinning.astype(np.float64)
