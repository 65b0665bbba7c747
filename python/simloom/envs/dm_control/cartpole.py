"""cartpole: balance, balance_sparse, swingup, swingup_sparse, two_poles, three_poles."""

import numpy as np
from gymnasium.vector import VectorEnv
from dm_control.suite import cartpole as suite_task

from simloom.envs.dm_control.base import DmControlVectorEnv
from simloom.envs.dm_control.rewards import tolerance


class CartpoleEnv(DmControlVectorEnv, VectorEnv):
    fields = ("xmat",)

    def _bind_task(self) -> None:
        self.slider = self.qpos_index("slider")

    def _task_observe(self):
        cart = self.qpos[:, self.slider, None]
        poles = self.data["xmat"][:, 2:, 8:1:-6].reshape(self.num_envs, -1)
        return {"position": np.hstack((cart, poles)), "velocity": self.qvel}

    def _task_reward(self):
        cart = self.qpos[:, self.slider]
        cosine = self.data["xmat"][:, 2:, 8]
        if self.task._sparse:
            cart_in_bounds = tolerance(cart, suite_task.Balance._CART_RANGE)
            angle_in_bounds = tolerance(cosine, suite_task.Balance._ANGLE_COSINE_RANGE,
                                        scalar=False).prod(axis=1)
            return cart_in_bounds * angle_in_bounds
        upright = (cosine + 1) / 2
        centered = (1 + tolerance(cart, margin=2)) / 2
        small_control = tolerance(self.ctrl, margin=1, value_at_margin=0,
                                  sigmoid="quadratic", scalar=False)[:, 0]
        small_control = (4 + small_control) / 5
        small_velocity = (1 + tolerance(self.qvel[:, 1:], margin=5, scalar=False).min(axis=1)) / 2
        return upright.mean(axis=1) * small_control * small_velocity * centered
