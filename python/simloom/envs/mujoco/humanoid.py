"""Humanoid-v5: forward velocity of the mass centre, survival, control and contact costs."""

from __future__ import annotations

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.mujoco.base import MujocoVectorEnv
from simloom.envs.mujoco.terms import clip_to, column, flat_rows, noisy_states, position_info

DEFAULT_CAMERA_CONFIG = {
    "trackbodyid": 1,
    "distance": 4.0,
    "lookat": np.array((0.0, 0.0, 2.0)),
    "elevation": -20.0,
}


class BodyObservationEnv(MujocoVectorEnv):
    """Humanoid's observation: joints, then the per-body terms asked for (Standup's too).

    As in Gymnasium, the space counts a term when its flag is truthy and the
    observation includes it only when the flag is True itself.
    """

    rne_post_constraint = True

    def __init__(self, xml_file, frame_skip, *, exclude_current_positions_from_observation,
                 include_cinert_in_observation, include_cvel_in_observation,
                 include_qfrc_actuator_in_observation, include_cfrc_ext_in_observation, **kwargs):
        self._exclude_positions = exclude_current_positions_from_observation
        self._include = (include_cinert_in_observation, include_cvel_in_observation,
                         include_qfrc_actuator_in_observation, include_cfrc_ext_in_observation)
        super().__init__(xml_file, frame_skip, **kwargs)

    def _bind_task(self) -> None:
        bind = self.batch.bind
        self.cinert, self.cvel, self.qfrc_actuator = bind("cinert"), bind("cvel"), bind("qfrc_actuator")
        self.cfrc_ext, self.ten_length, self.ten_velocity = (
            bind("cfrc_ext"), bind("ten_length"), bind("ten_velocity"))

    def _observation_size(self) -> int:
        m = self.model
        cinert, cvel, qfrc_actuator, cfrc_ext = self._include
        size = m.nq + m.nv - 2 * self._exclude_positions
        size += (m.nbody - 1) * 10 * cinert + (m.nbody - 1) * 6 * cvel
        return size + (m.nv - 6) * qfrc_actuator + (m.nbody - 1) * 6 * cfrc_ext

    def _observe(self, rows):
        skip = 2 if self._exclude_positions else 0
        parts = [self.qpos[rows, skip:], self.qvel[rows]]
        cinert, cvel, qfrc_actuator, cfrc_ext = self._include
        # the bodies' terms after the world body, the actuator forces after the free joint
        terms = ((cinert, self.cinert, True), (cvel, self.cvel, True),
                 (qfrc_actuator, self.qfrc_actuator, False), (cfrc_ext, self.cfrc_ext, True))
        for include, field, per_body in terms:
            if include is True:
                parts.append(flat_rows(field[rows, 1:, :], 2) if per_body else field[rows, 6:])
        return np.concatenate(parts, axis=-1)

    def _tendon_info(self) -> dict[str, np.ndarray]:
        return {"tendon_length": self.ten_length.copy(), "tendon_velocity": self.ten_velocity.copy()}


class HumanoidEnv(BodyObservationEnv, VectorEnv):
    def __init__(
        self,
        xml_file: str = "humanoid.xml",
        frame_skip: int = 5,
        default_camera_config: dict | None = DEFAULT_CAMERA_CONFIG,
        forward_reward_weight: float = 1.25,
        ctrl_cost_weight: float = 0.1,
        contact_cost_weight: float = 5e-7,
        contact_cost_range: tuple[float, float] = (-np.inf, 10.0),
        healthy_reward: float = 5.0,
        terminate_when_unhealthy: bool = True,
        healthy_z_range: tuple[float, float] = (1.0, 2.0),
        reset_noise_scale: float = 1e-2,
        exclude_current_positions_from_observation: bool = True,
        include_cinert_in_observation: bool = True,
        include_cvel_in_observation: bool = True,
        include_qfrc_actuator_in_observation: bool = True,
        include_cfrc_ext_in_observation: bool = True,
        **kwargs,
    ):
        self._forward_reward_weight = forward_reward_weight
        self._ctrl_cost_weight = ctrl_cost_weight
        self._contact_cost_weight = contact_cost_weight
        self._contact_cost_range = contact_cost_range
        self._healthy_reward = healthy_reward
        self._terminate_when_unhealthy = terminate_when_unhealthy
        self._healthy_z_range = healthy_z_range
        self._reset_noise_scale = reset_noise_scale
        super().__init__(
            xml_file, frame_skip, default_camera_config=default_camera_config,
            exclude_current_positions_from_observation=exclude_current_positions_from_observation,
            include_cinert_in_observation=include_cinert_in_observation,
            include_cvel_in_observation=include_cvel_in_observation,
            include_qfrc_actuator_in_observation=include_qfrc_actuator_in_observation,
            include_cfrc_ext_in_observation=include_cfrc_ext_in_observation, **kwargs)

    def _bind_task(self) -> None:
        super()._bind_task()
        self.xipos = self.batch.bind("xipos")
        # the mass centre weighs each environment's own masses, randomised or not
        self.body_mass = self.batch.expand("body_mass")

    def _mass_center(self):
        mass = self.body_mass
        # Gymnasium's sum over the bodies, and over their masses
        centre = np.add.reduce(mass[..., None] * self.xipos, axis=-2)
        return (centre / np.add.reduce(mass, axis=-1)[..., None])[..., 0:2]

    def _before(self):
        return {"xy": self._mass_center()}

    def _evaluate(self, before, actions):
        xy_velocity = (self._mass_center() - before["xy"]) / self.dt
        x_velocity, y_velocity = column(xy_velocity, 0), column(xy_velocity, 1)
        z = column(self.qpos, 2)
        low, high = self._healthy_z_range
        healthy = (low < z) & (z < high)
        forward_reward = self._forward_reward_weight * x_velocity
        healthy_reward = healthy * self._healthy_reward
        ctrl_cost = self._ctrl_cost_weight * np.add.reduce(np.square(self.ctrl), axis=-1)
        contact_cost = self._contact_cost_weight * np.add.reduce(
            flat_rows(np.square(self.cfrc_ext), 2), axis=-1)
        contact_cost = clip_to(contact_cost, *self._contact_cost_range)
        reward = (forward_reward + healthy_reward) - (ctrl_cost + contact_cost)
        terminated = ~healthy & bool(self._terminate_when_unhealthy)
        info = {
            **self._reset_info(),
            "x_velocity": x_velocity,
            "y_velocity": y_velocity,
            "reward_survive": healthy_reward,
            "reward_forward": forward_reward,
            "reward_ctrl": -ctrl_cost,
            "reward_contact": -contact_cost,
        }
        return reward, terminated, info

    def _reset_info(self):
        return {**position_info(self.qpos), **self._tendon_info()}

    def _initial_states(self, rngs, qpos, qvel):
        return noisy_states(rngs, qpos, qvel, self._reset_noise_scale, normal_qvel=False)
