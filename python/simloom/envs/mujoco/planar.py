"""What Hopper-v5 and Walker2d-v5 share: a planar body rewarded for forward
velocity and survival, observed with its velocities clipped to [-10, 10]."""

from __future__ import annotations

import numpy as np

from simloom.envs.mujoco.base import MujocoVectorEnv
from simloom.envs.mujoco.terms import clip, column, noisy_states


class PlanarWalkerEnv(MujocoVectorEnv):
    def __init__(self, xml_file, frame_skip, *, forward_reward_weight, ctrl_cost_weight,
                 healthy_reward, terminate_when_unhealthy, healthy_z_range, healthy_angle_range,
                 reset_noise_scale, exclude_current_positions_from_observation, **kwargs):
        self._forward_reward_weight = forward_reward_weight
        self._ctrl_cost_weight = ctrl_cost_weight
        self._healthy_reward = healthy_reward
        self._terminate_when_unhealthy = terminate_when_unhealthy
        self._healthy_z_range = healthy_z_range
        self._healthy_angle_range = healthy_angle_range
        self._reset_noise_scale = reset_noise_scale
        self._exclude_current_positions_from_observation = exclude_current_positions_from_observation
        super().__init__(xml_file, frame_skip, **kwargs)

    def _observation_size(self) -> int:
        return self.model.nq + self.model.nv - self._exclude_current_positions_from_observation

    def _observe(self, rows):
        skip = 1 if self._exclude_current_positions_from_observation else 0
        return np.concatenate((self.qpos[rows, skip:], clip(self.qvel[rows], -10, 10)), axis=-1)

    def _healthy(self) -> np.ndarray:
        z, angle = column(self.qpos, 1), column(self.qpos, 2)
        min_z, max_z = self._healthy_z_range
        min_angle, max_angle = self._healthy_angle_range
        return (min_z < z) & (z < max_z) & (min_angle < angle) & (angle < max_angle)

    def _before(self):
        return {"x": column(self.qpos, 0).copy()}

    def _evaluate(self, before, actions):
        x_position = column(self.qpos, 0).copy()
        x_velocity = (x_position - before["x"]) / self.dt
        healthy = self._healthy()
        forward_reward = self._forward_reward_weight * x_velocity
        healthy_reward = healthy * self._healthy_reward
        ctrl_cost = self._ctrl_cost_weight * np.add.reduce(np.square(actions), axis=-1)
        reward = (forward_reward + healthy_reward) - ctrl_cost
        terminated = ~healthy & bool(self._terminate_when_unhealthy)
        info = {
            **self._reset_info(),
            "x_velocity": x_velocity,
            "reward_forward": forward_reward,
            "reward_ctrl": -ctrl_cost,
            "reward_survive": healthy_reward,
        }
        return reward, terminated, info

    def _reset_info(self):
        return {
            "x_position": column(self.qpos, 0).copy(),
            "z_distance_from_origin": column(self.qpos, 1) - column(self.init_qpos, 1),
        }

    def _initial_states(self, rngs, qpos, qvel):
        return noisy_states(rngs, qpos, qvel, self._reset_noise_scale, normal_qvel=False)
