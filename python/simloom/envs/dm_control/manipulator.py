"""manipulator (bring_ball, bring_peg, insert_ball, insert_peg) and stacker (stack_2, stack_4):
one arm, the same observations of it."""

import numpy as np
from gymnasium.vector import VectorEnv
from dm_control.suite import manipulator as suite_task
from dm_control.suite import stacker as stacker_task

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


def is_close(distance):
    return tolerance(distance, (0, suite_task._CLOSE), suite_task._CLOSE * 2)


class ArmEnv(DmControlVectorEnv):
    fields = ("xpos", "xquat", "site_xpos", "sensordata")

    def _bind_task(self) -> None:
        self.arm_qpos = [self.qpos_index(j) for j in suite_task._ARM_JOINTS]
        self.arm_dofs = [self.dof_index(j) for j in suite_task._ARM_JOINTS]

    def _pose(self, bodies: list[str], orientation: bool = True):
        """(N, len(bodies), 4): x, z, qw, qy of each body (x, z without orientation)."""
        ids = [self.id("body", b) for b in bodies]
        pos = self.data["xpos"][:, ids][:, :, [0, 2]]
        if not orientation:
            return pos
        return np.concatenate((pos, self.data["xquat"][:, ids][:, :, [0, 2]]), axis=2)

    def _site_distance(self, site1: str, site2: str):
        site_xpos = self.data["site_xpos"]
        return np.linalg.norm(site_xpos[:, self.id("site", site1)] -
                              site_xpos[:, self.id("site", site2)], axis=1)

    def _arm_observe(self, touch):
        joint_pos = self.qpos[:, self.arm_qpos]
        return {"arm_pos": np.stack((np.sin(joint_pos), np.cos(joint_pos)), axis=2),
                "arm_vel": self.qvel[:, self.arm_dofs],
                "touch": np.log1p(touch)}


class ManipulatorEnv(ArmEnv, VectorEnv):
    def _bind_task(self) -> None:
        super()._bind_task()
        self.touches = np.concatenate([self.sensor(s) for s in suite_task._TOUCH_SENSORS])
        self.object_dofs = [self.dof_index(j) for j in self.task._object_joints]

    def _task_observe(self):
        obs = self._arm_observe(self.data["sensordata"][:, self.touches])
        if self.task._fully_observable:
            obs["hand_pos"] = self._pose(["hand"])[:, 0]
            obs["object_pos"] = self._pose([self.task._object])[:, 0]
            obs["object_vel"] = self.qvel[:, self.object_dofs]
            obs["target_pos"] = self._pose([self.task._target])[:, 0]
        return obs

    def _task_reward(self):
        if not self.task._use_peg:
            return is_close(self._site_distance("ball", "target_ball"))
        grasp = is_close(self._site_distance("peg_grasp", "grasp"))
        pinch = is_close(self._site_distance("peg_pinch", "pinch"))
        grasping = (grasp + pinch) / 2
        bring = is_close(self._site_distance("peg", "target_peg"))
        bring_tip = is_close(self._site_distance("target_peg_tip", "peg_tip"))
        bringing = (bring + bring_tip) / 2
        # max(bringing, grasping / 3): the first where they tie
        third = grasping / 3
        return np.where(third > bringing, third, bringing)


class StackerEnv(ArmEnv, VectorEnv):
    def _bind_task(self) -> None:
        super()._bind_task()
        self.box_dofs = [self.dof_index(j) for j in self.task._box_joint_names]

    def _task_observe(self):
        obs = self._arm_observe(self.data["sensordata"])
        if self.task._fully_observable:
            obs["hand_pos"] = self._pose(["hand"])[:, 0]
            obs["box_pos"] = self._pose(self.task._box_names)
            obs["box_vel"] = self.qvel[:, self.box_dofs]
            obs["target_pos"] = self._pose(["target"], orientation=False)[:, 0]
        return obs

    def _task_reward(self):
        box_size = self.model_field("geom_size")[..., self.id("geom", "target"), 0]
        distances = np.stack([self._site_distance(name, "target")
                              for name in self.task._box_names], axis=1)
        box_is_close = tolerance(distances.min(axis=1), margin=2 * box_size)
        hand_is_far = tolerance(self._site_distance("grasp", "target"),
                                bounds=(0.1, float("inf")), margin=stacker_task._CLOSE)
        return box_is_close * hand_is_far
