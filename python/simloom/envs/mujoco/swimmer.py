"""Swimmer-v5: forward velocity through a viscous fluid minus a control cost."""

from __future__ import annotations

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.mujoco.base import MujocoVectorEnv
from simloom.envs.mujoco.terms import column, noisy_states, position_info


class SwimmerEnv(MujocoVectorEnv, VectorEnv):
    def __init__(
        self,
        xml_file: str = "swimmer.xml",
        frame_skip: int = 4,
        default_camera_config: dict | None = None,
        forward_reward_weight: float = 1.0,
        ctrl_cost_weight: float = 1e-4,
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
        return self.model.nq + self.model.nv - 2 * self._exclude_current_positions_from_observation

    def _observe(self, rows):
        skip = 2 if self._exclude_current_positions_from_observation else 0
        return np.concatenate((self.qpos[rows, skip:], self.qvel[rows]), axis=-1)

    def _before(self):
        return {"xy": self.qpos[..., 0:2].copy()}

    def _evaluate(self, before, actions):
        xy_velocity = (self.qpos[..., 0:2] - before["xy"]) / self.dt
        x_velocity, y_velocity = column(xy_velocity, 0), column(xy_velocity, 1)
        forward_reward = self._forward_reward_weight * x_velocity
        ctrl_cost = self._ctrl_cost_weight * np.add.reduce(np.square(actions), axis=-1)
        reward = forward_reward - ctrl_cost
        info = {
            **self._reset_info(),
            "x_velocity": x_velocity,
            "y_velocity": y_velocity,
            "reward_forward": forward_reward,
            "reward_ctrl": -ctrl_cost,
        }
        return reward, np.zeros(self.num_envs, dtype=np.bool_), info

    def _reset_info(self):
        return position_info(self.qpos)

    def _initial_states(self, rngs, qpos, qvel):
        return noisy_states(rngs, qpos, qvel, self._reset_noise_scale, normal_qvel=False)
