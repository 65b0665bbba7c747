"""ball_in_cup: catch."""

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.dm_control.base import DmControlVectorEnv


class BallInCupEnv(DmControlVectorEnv, VectorEnv):
    fields = ("site_xpos", "xpos")

    def _bind_task(self) -> None:
        self.target, self.ball = self.id("site", "target"), self.id("body", "ball")
        self.ball_geom = self.id("geom", "ball")

    def _task_observe(self):
        return {"position": self.qpos, "velocity": self.qvel}

    def _task_reward(self):
        target = self.data["site_xpos"][:, self.target][:, [0, 2]]
        ball = self.data["xpos"][:, self.ball][:, [0, 2]]
        target_size = self.model_field("site_size")[..., self.target, :][..., [0, 2]]
        ball_size = self.model_field("geom_size")[..., self.ball_geom, 0]
        inside = abs(target - ball) < np.reshape(target_size - np.reshape(ball_size, (-1, 1)),
                                                 (-1, 2))
        return inside.all(axis=1).astype(np.float64)
