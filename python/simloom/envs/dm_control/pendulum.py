"""pendulum: swingup."""

from dm_control.suite import pendulum as suite_task

from gymnasium.vector import VectorEnv

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


class PendulumEnv(DmControlVectorEnv, VectorEnv):
    fields = ("xmat",)

    def _bind_task(self) -> None:
        self.pole = self.id("body", "pole")
        self.hinge = self.dof_index("hinge")

    def _task_observe(self):
        return {"orientation": self.data["xmat"][:, self.pole][:, [8, 2]],
                "velocity": self.qvel[:, self.hinge, None]}

    def _task_reward(self):
        return tolerance(self.data["xmat"][:, self.pole, 8], (suite_task._COSINE_BOUND, 1))
