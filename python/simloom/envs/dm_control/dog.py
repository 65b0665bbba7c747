"""dog: stand, walk, trot, run, fetch."""

import mujoco
import numpy as np
from gymnasium.vector import VectorEnv
from dm_control.suite import dog as suite_task

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


def times_frame(vectors: np.ndarray, frames: np.ndarray) -> np.ndarray:
    """(N, 3) vectors times (N, 3, 3) frames, as one vector.dot(matrix) each."""
    return np.matmul(vectors[:, None, :], frames)[:, 0]


class DogEnv(DmControlVectorEnv, VectorEnv):
    fields = ("xpos", "xmat", "site_xpos", "site_xmat", "geom_xpos", "cvel", "subtree_com",
              "sensordata")

    def _bind_task(self) -> None:
        m = self.model
        hinges = m.jnt_type == mujoco.mjtJoint.mjJNT_HINGE
        self.hinge_qpos, self.hinge_dofs = m.jnt_qposadr[hinges], m.jnt_dofadr[hinges]
        self.torso_pelvis = [self.id("body", "torso"), self.id("body", "pelvis")]
        self.z_bodies = [self.id("body", b) for b in ("skull", "torso", "pelvis")]
        self.com_velocity = self.sensor("torso_linvel")
        self.inertial = np.concatenate([self.sensor(s) for s in ("accelerometer", "velocimeter",
                                                                 "gyro")])
        self.touch = np.concatenate([self.sensor(s) for s in ("palm_L", "palm_R", "sole_L",
                                                              "sole_R")])
        self.feet = np.concatenate([self.sensor(s) for s in ("foot_L", "foot_R", "hand_L",
                                                             "hand_R")])
        self.fetch = isinstance(self.task, suite_task.Fetch)
        self.move = isinstance(self.task, suite_task.Move)
        if self.fetch:
            self.head = self.id("site", "head")
            self.ball, self.target = self.id("geom", "ball"), self.id("geom", "target")
            self.bites = [self.id("site", "upper_bite"), self.id("site", "lower_bite")]

    def _frame(self, body: int) -> np.ndarray:
        return self.data["xmat"][:, body].reshape(self.num_envs, 3, 3)

    def _torso_com_velocity(self):
        return times_frame(self.data["sensordata"][:, self.com_velocity],
                           self._frame(self.torso_pelvis[0]))

    def _z_projection(self):
        return self.data["xmat"][:, self.z_bodies][:, :, [6, 7, 8]]

    def _linear_velocity(self, body: int, pos: np.ndarray) -> np.ndarray:
        """mj_objectVelocity's linear part in the world frame: the body's velocity
        moved from its tree's centre of mass to `pos`, operation for operation."""
        cvel = self.data["cvel"][:, body]
        com = self.data["subtree_com"][:, int(self.model.body_rootid[body])]
        dif = pos - com
        ang, lin = cvel[:, :3], cvel[:, 3:]
        cross = np.stack((dif[:, 1] * ang[:, 2] - dif[:, 2] * ang[:, 1],
                          dif[:, 2] * ang[:, 0] - dif[:, 0] * ang[:, 2],
                          dif[:, 0] * ang[:, 1] - dif[:, 1] * ang[:, 0]), axis=1)
        return lin - cross

    def _head(self):
        frame = self.data["site_xmat"][:, self.head].reshape(self.num_envs, 3, 3)
        return self.data["site_xpos"][:, self.head], frame

    def _task_observe(self):
        d = self.data["sensordata"]
        obs = {"joint_angles": self.qpos[:, self.hinge_qpos],
               "joint_velocites": self.qvel[:, self.hinge_dofs],
               "torso_pelvis_height": self.data["xpos"][:, self.torso_pelvis, 2],
               "z_projection": self._z_projection().reshape(self.num_envs, -1),
               "torso_com_velocity": self._torso_com_velocity(),
               "inertial_sensors": d[:, self.inertial],
               "foot_forces": d[:, self.feet],
               "touch_sensors": d[:, self.touch],
               "actuator_state": self.act}
        if self.fetch:
            head_pos, frame = self._head()
            ball_pos = self.data["geom_xpos"][:, self.ball]
            head_vel = self._linear_velocity(int(self.model.site_bodyid[self.head]), head_pos)
            ball_vel = self._linear_velocity(int(self.model.geom_bodyid[self.ball]), ball_pos)
            obs["ball_state"] = np.hstack((times_frame(ball_pos - head_pos, frame),
                                           times_frame(ball_vel - head_vel, frame)))
            obs["target_position"] = times_frame(self.data["geom_xpos"][:, self.target] - head_pos,
                                                 frame)
        if self.task._observe_reward_factors:
            obs["reward_factors"] = self._reward_factors()
        return obs

    def _reward_factors(self):
        heights = self.data["xpos"][:, self.torso_pelvis, 2]
        stand_height = self.task._stand_height
        torso = tolerance(heights[:, 0], bounds=(stand_height[0], float("inf")),
                          margin=stand_height[0])
        pelvis = tolerance(heights[:, 1], bounds=(stand_height[1], float("inf")),
                           margin=stand_height[1])
        upright = tolerance(self._z_projection()[:, :, 2],
                            bounds=(suite_task._MIN_UPRIGHT_COSINE, float("inf")),
                            sigmoid="linear", margin=suite_task._MIN_UPRIGHT_COSINE + 1,
                            value_at_margin=0, scalar=False)
        weight = self.task._body_weight
        touch = tolerance(self.data["sensordata"][:, self.touch].sum(axis=1),
                          bounds=(weight, float("inf")), margin=weight, sigmoid="linear",
                          value_at_margin=0.9)
        factors = [torso[:, None], pelvis[:, None], upright, touch[:, None]]
        if self.move:
            speed = self.task._move_speed
            forward = tolerance(self._torso_com_velocity()[:, 0], bounds=(speed, 2 * speed),
                                margin=max(1.0, speed), value_at_margin=0, sigmoid="linear")
            factors.append(((4 * forward + 1) / 5)[:, None])
        if self.fetch:
            factors.extend(f[:, None] for f in self._fetch_factors())
        return np.hstack(factors)

    def _fetch_factors(self):
        geom_xpos, site_xpos = self.data["geom_xpos"], self.data["site_xpos"]
        ball = geom_xpos[:, self.ball]
        upper = np.linalg.norm(ball - site_xpos[:, self.bites[0]], axis=1)
        lower = np.linalg.norm(ball - site_xpos[:, self.bites[1]], axis=1)
        bite_radius = self.model_field("site_size")[..., self.bites[0], 0]
        reach_ball = tolerance(0.5 * (upper + lower), bounds=(0, bite_radius),
                               sigmoid="reciprocal", margin=2)
        reach_ball = (6 * reach_ball + 1) / 7
        geom_size = self.model_field("geom_size")
        target_radius = geom_size[..., self.target, 0]
        to_target = np.linalg.norm(ball - geom_xpos[:, self.target], axis=1)
        near = tolerance(to_target, bounds=(0, target_radius), sigmoid="reciprocal",
                         margin=geom_size[..., self.id("geom", "floor"), 0])
        fetch_ball = (near + 1) / 2
        reach_ball = np.where(to_target < 2 * target_radius, 1.0, reach_ball)
        return reach_ball, fetch_ball

    def _task_reward(self):
        return np.prod(self._reward_factors(), axis=1)
