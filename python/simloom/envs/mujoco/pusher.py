"""Pusher-v5: push a cylinder to a goal with a seven-joint arm."""

from __future__ import annotations

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.mujoco.base import MujocoVectorEnv
from simloom.envs.mujoco.terms import norm3

DEFAULT_CAMERA_CONFIG = {"trackbodyid": -1, "distance": 4.0}


class PusherEnv(MujocoVectorEnv, VectorEnv):
    def __init__(
        self,
        xml_file: str = "pusher_v5.xml",
        frame_skip: int = 5,
        default_camera_config: dict | None = DEFAULT_CAMERA_CONFIG,
        reward_near_weight: float = 0.5,
        reward_dist_weight: float = 1,
        reward_control_weight: float = 0.1,
        **kwargs,
    ):
        self._reward_near_weight = reward_near_weight
        self._reward_dist_weight = reward_dist_weight
        self._reward_control_weight = reward_control_weight
        super().__init__(xml_file, frame_skip, default_camera_config=default_camera_config, **kwargs)

    def _bind_task(self) -> None:
        # body positions are derived: one substep behind qpos after a step
        self.xpos = self.batch.bind("xpos")
        self._tips_arm = self.model.body("tips_arm").id
        self._object = self.model.body("object").id
        self._goal = self.model.body("goal").id

    def _observation_size(self) -> int:
        return 23

    def _observe(self, rows):
        xpos = self.xpos[rows]
        return np.concatenate((self.qpos[rows, :7], self.qvel[rows, :7], xpos[..., self._tips_arm, :],
                               xpos[..., self._object, :], xpos[..., self._goal, :]), axis=-1)

    def _evaluate(self, before, actions):
        obj = self.xpos[..., self._object, :]
        reward_near = -norm3(obj - self.xpos[..., self._tips_arm, :]) * self._reward_near_weight
        reward_dist = -norm3(obj - self.xpos[..., self._goal, :]) * self._reward_dist_weight
        reward_ctrl = -np.add.reduce(np.square(actions), axis=-1) * self._reward_control_weight
        reward = reward_dist + reward_ctrl + reward_near
        info = {"reward_dist": reward_dist, "reward_ctrl": reward_ctrl, "reward_near": reward_near}
        return reward, np.zeros(self.num_envs, dtype=np.bool_), info

    def _initial_state(self, rng, qpos, qvel):
        goal_pos = np.asarray([0, 0])
        while True:
            cylinder_pos = np.concatenate([rng.uniform(low=-0.3, high=0, size=1),
                                           rng.uniform(low=-0.2, high=0.2, size=1)])
            if np.linalg.norm(cylinder_pos - goal_pos) > 0.17:
                break
        qpos[-4:-2] = cylinder_pos
        qpos[-2:] = goal_pos
        qvel = qvel + rng.uniform(low=-0.005, high=0.005, size=self.model.nv)
        qvel[-4:] = 0
        return qpos, qvel
