"""HumanoidStandup-v5: rise from lying down; the reward is the torso's height per timestep."""

from __future__ import annotations

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.mujoco.humanoid import BodyObservationEnv
from simloom.envs.mujoco.terms import clip_to, column, flat_rows, noisy_states

DEFAULT_CAMERA_CONFIG = {
    "trackbodyid": 1,
    "distance": 4.0,
    "lookat": np.array((0.0, 0.0, 0.8925)),
    "elevation": -20.0,
}


class HumanoidStandupEnv(BodyObservationEnv, VectorEnv):
    def __init__(
        self,
        xml_file: str = "humanoidstandup.xml",
        frame_skip: int = 5,
        default_camera_config: dict | None = DEFAULT_CAMERA_CONFIG,
        uph_cost_weight: float = 1,
        ctrl_cost_weight: float = 0.1,
        impact_cost_weight: float = 0.5e-6,
        impact_cost_range: tuple[float, float] = (-np.inf, 10.0),
        reset_noise_scale: float = 1e-2,
        exclude_current_positions_from_observation: bool = True,
        include_cinert_in_observation: bool = True,
        include_cvel_in_observation: bool = True,
        include_qfrc_actuator_in_observation: bool = True,
        include_cfrc_ext_in_observation: bool = True,
        **kwargs,
    ):
        # uph_cost_weight is accepted and, as in Gymnasium, not used by the reward
        self._uph_cost_weight = uph_cost_weight
        self._ctrl_cost_weight = ctrl_cost_weight
        self._impact_cost_weight = impact_cost_weight
        self._impact_cost_range = impact_cost_range
        self._reset_noise_scale = reset_noise_scale
        super().__init__(
            xml_file, frame_skip, default_camera_config=default_camera_config,
            exclude_current_positions_from_observation=exclude_current_positions_from_observation,
            include_cinert_in_observation=include_cinert_in_observation,
            include_cvel_in_observation=include_cvel_in_observation,
            include_qfrc_actuator_in_observation=include_qfrc_actuator_in_observation,
            include_cfrc_ext_in_observation=include_cfrc_ext_in_observation, **kwargs)

    def _evaluate(self, before, actions):
        uph_cost = (column(self.qpos, 2) - 0) / self.model.opt.timestep
        quad_ctrl_cost = self._ctrl_cost_weight * np.add.reduce(np.square(self.ctrl), axis=-1)
        quad_impact_cost = self._impact_cost_weight * np.add.reduce(
            flat_rows(np.square(self.cfrc_ext), 2), axis=-1)
        quad_impact_cost = clip_to(quad_impact_cost, *self._impact_cost_range)
        reward = uph_cost - quad_ctrl_cost - quad_impact_cost + 1
        info = {
            **self._reset_info(),
            "reward_linup": uph_cost,
            "reward_quadctrl": -quad_ctrl_cost,
            "reward_impact": -quad_impact_cost,
        }
        return reward, np.zeros(self.num_envs, dtype=np.bool_), info

    def _reset_info(self):
        return {
            "x_position": column(self.qpos, 0).copy(),
            "y_position": column(self.qpos, 1).copy(),
            "z_distance_from_origin": column(self.qpos, 2) - column(self.init_qpos, 2),
            **self._tendon_info(),
        }

    def _initial_states(self, rngs, qpos, qvel):
        return noisy_states(rngs, qpos, qvel, self._reset_noise_scale, normal_qvel=False)
