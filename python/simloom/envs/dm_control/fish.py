"""fish: upright, swim."""

import numpy as np
from gymnasium.vector import VectorEnv
from dm_control.suite import fish as suite_task

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


class FishEnv(DmControlVectorEnv, VectorEnv):
    fields = ("xmat", "geom_xpos", "geom_xmat")

    def _bind_task(self) -> None:
        self.torso = self.id("body", "torso")
        self.joint_qpos = [self.qpos_index(name) for name in suite_task._JOINTS]
        self.joint_dofs = [self.dof_index(name) for name in suite_task._JOINTS]
        self.mouth, self.target = self.id("geom", "mouth"), self.id("geom", "target")

    def _mouth_to_target(self):
        geom_xpos = self.data["geom_xpos"]
        to_target = geom_xpos[:, self.target] - geom_xpos[:, self.mouth]
        frame = self.data["geom_xmat"][:, self.mouth].reshape(self.num_envs, 3, 3)
        return np.matmul(to_target[:, None, :], frame)[:, 0]

    def _task_observe(self):
        obs = {"joint_angles": self.qpos[:, self.joint_qpos],
               "upright": self.data["xmat"][:, self.torso, 8]}
        if isinstance(self.task, suite_task.Swim):
            obs["target"] = self._mouth_to_target()
        obs["velocity"] = self.qvel
        return obs

    def _task_reward(self):
        upright = self.data["xmat"][:, self.torso, 8]
        if not isinstance(self.task, suite_task.Swim):
            return tolerance(upright, bounds=(1, 1), margin=1)
        size = self.model_field("geom_size")
        radii = size[..., self.mouth, 0] + size[..., self.target, 0]
        in_target = tolerance(np.linalg.norm(self._mouth_to_target(), axis=1), bounds=(0, radii),
                              margin=2 * radii)
        is_upright = 0.5 * (upright + 1)
        return (7 * in_target + is_upright) / 8
