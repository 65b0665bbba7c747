"""Reacher-v5: bring a two-link arm's fingertip to a random target."""

from __future__ import annotations

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.mujoco.base import MujocoVectorEnv
from simloom.envs.mujoco.terms import norm3

DEFAULT_CAMERA_CONFIG = {"trackbodyid": 0}


class ReacherEnv(MujocoVectorEnv, VectorEnv):
    def __init__(
        self,
        xml_file: str = "reacher.xml",
        frame_skip: int = 2,
        default_camera_config: dict | None = DEFAULT_CAMERA_CONFIG,
        reward_dist_weight: float = 1,
        reward_control_weight: float = 1,
        **kwargs,
    ):
        self._reward_dist_weight = reward_dist_weight
        self._reward_control_weight = reward_control_weight
        super().__init__(xml_file, frame_skip, default_camera_config=default_camera_config, **kwargs)

    def _bind_task(self) -> None:
        # body positions are derived: one substep behind qpos after a step
        self.xpos = self.batch.bind("xpos")
        self._fingertip = self.model.body("fingertip").id
        self._target = self.model.body("target").id

    def _observation_size(self) -> int:
        return 10

    def _to_target(self, rows):
        return self.xpos[rows, self._fingertip, :] - self.xpos[rows, self._target, :]

    def _observe(self, rows):
        qpos = self.qpos[rows]
        theta = qpos[..., :2]
        return np.concatenate((np.cos(theta), np.sin(theta), qpos[..., 2:], self.qvel[rows, :2],
                               self._to_target(rows)[..., :2]), axis=-1)

    def _evaluate(self, before, actions):
        reward_dist = -norm3(self._to_target(...)) * self._reward_dist_weight
        reward_ctrl = -np.add.reduce(np.square(actions), axis=-1) * self._reward_control_weight
        reward = reward_dist + reward_ctrl
        info = {"reward_dist": reward_dist, "reward_ctrl": reward_ctrl}
        return reward, np.zeros(self.num_envs, dtype=np.bool_), info

    def _initial_state(self, rng, qpos, qvel):
        qpos = rng.uniform(low=-0.1, high=0.1, size=self.model.nq) + qpos
        while True:
            goal = rng.uniform(low=-0.2, high=0.2, size=2)
            if np.linalg.norm(goal) < 0.2:
                break
        qpos[-2:] = goal
        qvel = qvel + rng.uniform(low=-0.005, high=0.005, size=self.model.nv)
        qvel[-2:] = 0
        return qpos, qvel
