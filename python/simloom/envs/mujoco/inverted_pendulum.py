"""InvertedPendulum-v5: one point per step while the pole stays within 0.2 rad."""

from __future__ import annotations

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.mujoco.base import MujocoVectorEnv
from simloom.envs.mujoco.terms import all_finite, column, noisy_states

DEFAULT_CAMERA_CONFIG = {"trackbodyid": 0, "distance": 2.04}


class InvertedPendulumEnv(MujocoVectorEnv, VectorEnv):
    def __init__(
        self,
        xml_file: str = "inverted_pendulum.xml",
        frame_skip: int = 2,
        default_camera_config: dict | None = DEFAULT_CAMERA_CONFIG,
        reset_noise_scale: float = 0.01,
        **kwargs,
    ):
        self._reset_noise_scale = reset_noise_scale
        super().__init__(xml_file, frame_skip, default_camera_config=default_camera_config, **kwargs)

    def _observation_size(self) -> int:
        return 4

    def _observe(self, rows):
        return np.concatenate((self.qpos[rows], self.qvel[rows]), axis=-1)

    def _evaluate(self, before, actions):
        # Gymnasium's test of the observation, on the qpos and qvel it is made of
        terminated = ~all_finite(self.qpos, self.qvel) | (np.abs(column(self.qpos, 1)) > 0.2)
        # an int, as Gymnasium's reward and info are
        survive = (~terminated).astype(int)
        return survive.astype(np.float64), terminated, {"reward_survive": survive}

    def _initial_states(self, rngs, qpos, qvel):
        return noisy_states(rngs, qpos, qvel, self._reset_noise_scale, normal_qvel=False)
