"""HalfCheetah-v5: forward velocity of the root minus a control cost."""

from __future__ import annotations

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.mujoco.base import MujocoVectorEnv
from simloom.envs.mujoco.terms import column, noisy_states

DEFAULT_CAMERA_CONFIG = {"distance": 4.0}


class HalfCheetahEnv(MujocoVectorEnv, VectorEnv):
    def __init__(
        self,
        xml_file: str = "half_cheetah.xml",
        frame_skip: int = 5,
        default_camera_config: dict | None = DEFAULT_CAMERA_CONFIG,
        forward_reward_weight: float = 1.0,
        ctrl_cost_weight: float = 0.1,
        reset_noise_scale: float = 0.1,
        exclude_current_positions_from_observation: bool = True,
        **kwargs,
    ):
        self._forward_reward_weight = forward_reward_weight
        self._ctrl_cost_weight = ctrl_cost_weight
        self._reset_noise_scale = reset_noise_scale
        self._exclude_current_positions_from_observation = exclude_current_positions_from_observation
        super().__init__(xml_file, frame_skip, default_camera_config=default_camera_config, **kwargs)

    def _observation_size(self) -> int:
        return self.model.nq + self.model.nv - self._exclude_current_positions_from_observation

    def _before(self):
        return {"x": column(self.qpos, 0).copy()}

    def _observe(self, rows):
        skip = 1 if self._exclude_current_positions_from_observation else 0
        return np.concatenate((self.qpos[rows, skip:], self.qvel[rows]), axis=-1)

    def _evaluate(self, before, actions):
        x_position = column(self.qpos, 0).copy()
        x_velocity = (x_position - before["x"]) / self.dt
        forward_reward = self._forward_reward_weight * x_velocity
        ctrl_cost = self._ctrl_cost_weight * np.add.reduce(np.square(actions), axis=-1)
        reward = forward_reward - ctrl_cost
        info = {
            "x_position": x_position,
            "x_velocity": x_velocity,
            "reward_forward": forward_reward,
            "reward_ctrl": -ctrl_cost,
        }
        return reward, np.zeros(self.num_envs, dtype=np.bool_), info

    def _reset_info(self):
        return {"x_position": column(self.qpos, 0).copy()}

    def _initial_states(self, rngs, qpos, qvel):
        return noisy_states(rngs, qpos, qvel, self._reset_noise_scale, normal_qvel=True)
