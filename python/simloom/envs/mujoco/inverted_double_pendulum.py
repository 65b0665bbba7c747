"""InvertedDoublePendulum-v5: keep the tip of two stacked poles high and still."""

from __future__ import annotations

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.mujoco.base import MujocoVectorEnv
from simloom.envs.mujoco.terms import clip, column, noisy_states, scalar_square


class InvertedDoublePendulumEnv(MujocoVectorEnv, VectorEnv):
    def __init__(
        self,
        xml_file: str = "inverted_double_pendulum.xml",
        frame_skip: int = 5,
        default_camera_config: dict | None = None,
        healthy_reward: float = 10.0,
        reset_noise_scale: float = 0.1,
        **kwargs,
    ):
        self._healthy_reward = healthy_reward
        self._reset_noise_scale = reset_noise_scale
        super().__init__(xml_file, frame_skip, default_camera_config=default_camera_config, **kwargs)

    def _bind_task(self) -> None:
        # the tip site and the constraint force are derived: one substep behind
        # qpos after a step, as with mj_step
        self.site_xpos = self.batch.bind("site_xpos")
        self.qfrc_constraint = self.batch.bind("qfrc_constraint")

    def _observation_size(self) -> int:
        return 9

    def _observe(self, rows):
        qpos = self.qpos[rows]
        return np.concatenate((
            qpos[..., :1],
            np.sin(qpos[..., 1:]),
            np.cos(qpos[..., 1:]),
            clip(self.qvel[rows], -10, 10),
            clip(self.qfrc_constraint[rows], -10, 10)[..., :1],
        ), axis=-1)

    def _evaluate(self, before, actions):
        x, y = column(self.site_xpos, 0, 0), column(self.site_xpos, 0, 2)
        terminated = y <= 1
        v1, v2 = column(self.qvel, 1), column(self.qvel, 2)
        # Gymnasium squares scalars, with libm's pow
        dist_penalty = 0.01 * scalar_square(x) + scalar_square(y - 2)
        vel_penalty = 1e-3 * scalar_square(v1) + 5e-3 * scalar_square(v2)
        alive_bonus = self._healthy_reward * (~terminated).astype(int)
        reward = alive_bonus - dist_penalty - vel_penalty
        info = {
            "reward_survive": alive_bonus,
            "distance_penalty": -dist_penalty,
            "velocity_penalty": -vel_penalty,
        }
        return reward, terminated, info

    def _initial_states(self, rngs, qpos, qvel):
        # Gymnasium's standard_normal(nv) * scale: the same product as scale * standard_normal
        return noisy_states(rngs, qpos, qvel, self._reset_noise_scale, normal_qvel=True)
