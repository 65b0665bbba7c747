"""cheetah: run."""

from dm_control.suite import cheetah as suite_task

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


class CheetahEnv(DmControlVectorEnv):
    fields = ("sensordata",)

    def _bind_task(self) -> None:
        self.speed = self.sensor("torso_subtreelinvel")[0]

    def _task_observe(self):
        return {"position": self.qpos[:, 1:], "velocity": self.qvel}

    def _task_reward(self):
        speed = suite_task._RUN_SPEED
        return tolerance(self.data["sensordata"][:, self.speed], bounds=(speed, float("inf")),
                         margin=speed, value_at_margin=0, sigmoid="linear")
