"""Ant-v5: forward velocity of the main body, survival, control and contact costs."""

from __future__ import annotations

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.mujoco.base import MujocoVectorEnv
from simloom.envs.mujoco.terms import (all_finite, clip_to, column, flat_rows, noisy_states,
                                       position_info)

DEFAULT_CAMERA_CONFIG = {"distance": 4.0}


class AntEnv(MujocoVectorEnv, VectorEnv):
    rne_post_constraint = True

    def __init__(
        self,
        xml_file: str = "ant.xml",
        frame_skip: int = 5,
        default_camera_config: dict | None = DEFAULT_CAMERA_CONFIG,
        forward_reward_weight: float = 1,
        ctrl_cost_weight: float = 0.5,
        contact_cost_weight: float = 5e-4,
        healthy_reward: float = 1.0,
        main_body: int | str = 1,
        terminate_when_unhealthy: bool = True,
        healthy_z_range: tuple[float, float] = (0.2, 1.0),
        contact_force_range: tuple[float, float] = (-1.0, 1.0),
        reset_noise_scale: float = 0.1,
        exclude_current_positions_from_observation: bool = True,
        include_cfrc_ext_in_observation: bool = True,
        **kwargs,
    ):
        self._forward_reward_weight = forward_reward_weight
        self._ctrl_cost_weight = ctrl_cost_weight
        self._contact_cost_weight = contact_cost_weight
        self._healthy_reward = healthy_reward
        self._terminate_when_unhealthy = terminate_when_unhealthy
        self._healthy_z_range = healthy_z_range
        self._contact_force_range = contact_force_range
        self._main_body = main_body
        self._reset_noise_scale = reset_noise_scale
        self._exclude_current_positions_from_observation = exclude_current_positions_from_observation
        self._include_cfrc_ext_in_observation = include_cfrc_ext_in_observation
        super().__init__(xml_file, frame_skip, default_camera_config=default_camera_config, **kwargs)

    def _bind_task(self) -> None:
        self._body = self.model.body(self._main_body).id
        self.xpos = self.batch.bind("xpos")
        self.cfrc_ext = self.batch.bind("cfrc_ext")

    def _observation_size(self) -> int:
        size = self.model.nq + self.model.nv - 2 * self._exclude_current_positions_from_observation
        return size + (self.model.nbody - 1) * 6 * self._include_cfrc_ext_in_observation

    def _contact_forces(self, rows):
        low, high = self._contact_force_range
        return clip_to(self.cfrc_ext[rows], low, high)

    def _observe(self, rows):
        skip = 2 if self._exclude_current_positions_from_observation else 0
        parts = [self.qpos[rows, skip:], self.qvel[rows]]
        if self._include_cfrc_ext_in_observation:
            forces = self._contact_forces(rows)[..., 1:, :]
            parts.append(flat_rows(forces, 2))
        return np.concatenate(parts, axis=-1)

    def _before(self):
        return {"xy": self.xpos[..., self._body, :2].copy()}

    def _healthy(self):
        finite = all_finite(self.qpos, self.qvel)
        z = column(self.qpos, 2)
        low, high = self._healthy_z_range
        return finite & (low <= z) & (z <= high)

    def _evaluate(self, before, actions):
        xy_velocity = (self.xpos[..., self._body, :2] - before["xy"]) / self.dt
        x_velocity, y_velocity = column(xy_velocity, 0), column(xy_velocity, 1)
        healthy = self._healthy()
        forward_reward = x_velocity * self._forward_reward_weight
        healthy_reward = healthy * self._healthy_reward
        ctrl_cost = self._ctrl_cost_weight * np.add.reduce(np.square(actions), axis=-1)
        forces = self._contact_forces(...)
        contact_cost = self._contact_cost_weight * np.add.reduce(
            flat_rows(np.square(forces), 2), axis=-1)
        reward = (forward_reward + healthy_reward) - (ctrl_cost + contact_cost)
        terminated = ~healthy & bool(self._terminate_when_unhealthy)
        info = {
            **self._reset_info(),
            "x_velocity": x_velocity,
            "y_velocity": y_velocity,
            "reward_forward": forward_reward,
            "reward_ctrl": -ctrl_cost,
            "reward_contact": -contact_cost,
            "reward_survive": healthy_reward,
        }
        return reward, terminated, info

    def _reset_info(self):
        return position_info(self.qpos)

    def _initial_states(self, rngs, qpos, qvel):
        return noisy_states(rngs, qpos, qvel, self._reset_noise_scale, normal_qvel=True)
