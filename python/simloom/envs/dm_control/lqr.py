"""lqr: lqr_2_1, lqr_6_2 (models made by dm_control's generator)."""

import numpy as np
from gymnasium.vector import VectorEnv

from simloom.envs.dm_control.base import DmControlVectorEnv


class LqrEnv(DmControlVectorEnv, VectorEnv):
    def _task_observe(self):
        return {"position": self.qpos, "velocity": self.qvel}

    def _task_reward(self):
        # np.dot of a vector with itself: a plain sum of squares rounds alike
        state_cost = 0.5 * (self.qpos * self.qpos).sum(axis=1)
        control_l2_norm = 0.5 * (self.ctrl * self.ctrl).sum(axis=1)
        return 1 - (state_cost + control_l2_norm * self.task.control_cost_coef)

    def _task_discount(self):
        state = np.hstack((self.qpos, self.qvel, self.act))
        ended = np.linalg.norm(state, axis=1) < self.task._TERMINAL_TOL
        return np.where(ended, 0.0, np.nan)
