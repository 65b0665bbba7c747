"""Hopper-v5: a one-legged planar hopper; healthy also bounds every state component."""

from __future__ import annotations

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.mujoco.planar import PlanarWalkerEnv

DEFAULT_CAMERA_CONFIG = {
    "trackbodyid": 2,
    "distance": 3.0,
    "lookat": np.array((0.0, 0.0, 1.15)),
    "elevation": -20.0,
}


class HopperEnv(PlanarWalkerEnv, VectorEnv):
    def __init__(
        self,
        xml_file: str = "hopper.xml",
        frame_skip: int = 4,
        default_camera_config: dict | None = DEFAULT_CAMERA_CONFIG,
        forward_reward_weight: float = 1.0,
        ctrl_cost_weight: float = 1e-3,
        healthy_reward: float = 1.0,
        terminate_when_unhealthy: bool = True,
        healthy_state_range: tuple[float, float] = (-100.0, 100.0),
        healthy_z_range: tuple[float, float] = (0.7, float("inf")),
        healthy_angle_range: tuple[float, float] = (-0.2, 0.2),
        reset_noise_scale: float = 5e-3,
        exclude_current_positions_from_observation: bool = True,
        **kwargs,
    ):
        self._healthy_state_range = healthy_state_range
        super().__init__(
            xml_file, frame_skip, default_camera_config=default_camera_config,
            forward_reward_weight=forward_reward_weight, ctrl_cost_weight=ctrl_cost_weight,
            healthy_reward=healthy_reward, terminate_when_unhealthy=terminate_when_unhealthy,
            healthy_z_range=healthy_z_range, healthy_angle_range=healthy_angle_range,
            reset_noise_scale=reset_noise_scale,
            exclude_current_positions_from_observation=exclude_current_positions_from_observation,
            **kwargs)

    def _healthy(self) -> np.ndarray:
        low, high = self._healthy_state_range
        state = np.concatenate((self.qpos[..., 2:], self.qvel), axis=-1)
        in_range = np.logical_and.reduce((low < state) & (state < high), axis=-1)
        return in_range & super()._healthy()
