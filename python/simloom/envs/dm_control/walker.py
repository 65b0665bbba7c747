"""walker: stand, walk, run."""

from dm_control.suite import walker as suite_task

from gymnasium.vector import VectorEnv

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


class WalkerEnv(DmControlVectorEnv, VectorEnv):
    fields = ("xmat", "xpos", "sensordata")

    def _bind_task(self) -> None:
        self.torso = self.id("body", "torso")
        self.speed = self.sensor("torso_subtreelinvel")[0]

    def _task_observe(self):
        return {"orientations": self.data["xmat"][:, 1:, 0:3:2].reshape(self.num_envs, -1),
                "height": self.data["xpos"][:, self.torso, 2],
                "velocity": self.qvel}

    def _task_reward(self):
        height = suite_task._STAND_HEIGHT
        standing = tolerance(self.data["xpos"][:, self.torso, 2], bounds=(height, float("inf")),
                             margin=height / 2)
        upright = (1 + self.data["xmat"][:, self.torso, 8]) / 2
        stand_reward = (3 * standing + upright) / 4
        move_speed = self.task._move_speed
        if move_speed == 0:
            return stand_reward
        move_reward = tolerance(self.data["sensordata"][:, self.speed],
                                bounds=(move_speed, float("inf")), margin=move_speed / 2,
                                value_at_margin=0.5, sigmoid="linear")
        return stand_reward * (5 * move_reward + 1) / 6
