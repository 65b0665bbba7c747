"""The single-environment classes of the Control Suite's domains, gym.make's entry points.

One environment as Shimmy's env of dm_control gives it: observations in the task's
key order, 0-d arrays for scalars; the reward as a Python 0 where it is zero
(Shimmy's `timestep.reward or 0`) and otherwise of the type the task computes;
the discount a Python float (None at a reset). As dm_control's environment does,
a step after the episode's last one starts the next episode (the vector env's
NEXT_STEP autoreset), and the time limit is the task's own.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from gymnasium.vector import AutoresetMode

from simloom.envs.dm_control import (acrobot, ball_in_cup, cartpole, cheetah, dog, finger, fish,
                                     hopper, humanoid, lqr, manipulator, pendulum, point_mass,
                                     quadruped, reacher, swimmer, walker)
from simloom.envs.dm_control.base import DISCOUNT, STEP_TYPE, DmControlVectorEnv, StepType
from simloom.envs.pixels import PixelEnv
from simloom.envs.single import SingleEnv, single_env_class


def discount(value: Any) -> float | None:
    return None if value is None else float(value)


class DmControlSingleEnv(SingleEnv):
    """One Control Suite environment, a view of a one-environment vector env."""

    vector: DmControlVectorEnv

    def __init__(self, render_mode: str | None = None, num_threads: int = 1, **kwargs: Any):
        super().__init__(render_mode=render_mode, num_threads=num_threads, **kwargs)
        # tasks compute their reward as a Python float or a NumPy float64; which one is
        # the task's, so it is read from the task once, on the vector env's scratch physics
        self._reward_type = type(self.vector.task.get_reward(self.vector.scratch_physics))

    def _one_row(self) -> DmControlVectorEnv | None:
        """The one-environment vector env itself: the domains' hooks compute over its
        (1, ...) rows (a tolerance of one number runs on NumPy's scalars). Flat
        observations, recoloured rewards and pixels take the vector env's step."""
        vector = self.vector
        if isinstance(vector, PixelEnv) or vector.flat or vector.visualize_reward:
            return None
        return vector

    def _step_one(self, one: Any, action: np.ndarray):
        """dm_control's control step: the physics, then the task's observation, reward and
        discount, the time limit, and the step type; the step after the last one of an
        episode starts the next, on the vector env's path."""
        if one._autoreset[0]:
            return self._vector_step(action)
        self._advance(action)
        one._elapsed[0] += 1
        elapsed = int(one._elapsed[0])
        truncated = one.max_episode_steps is not None and elapsed >= one.max_episode_steps
        at_limit = one.task_steps is not None and elapsed >= one.task_steps
        obs = one._task_observe()
        obs = {key: np.array(obs[key][0]) for key in one._task_keys}
        reward = np.asarray(one._task_reward(), dtype=np.float64)[0]
        discounts = one._task_discount()
        ended = discounts is not None and not np.isnan(discounts[0])
        # as the vector env's _evaluate: the task's time limit ends an episode with
        # discount 1 whatever the task says
        value = 1.0 if at_limit or not ended else float(discounts[0])
        terminated = ended and value == 0 and not at_limit
        last = ended or at_limit
        one._autoreset[0] = terminated or truncated
        info = {DISCOUNT: value, STEP_TYPE: StepType.LAST if last else StepType.MID}
        return obs, self._number("reward", reward), terminated, truncated, info

    def _make_vector(self, *, render_mode: str | None, num_threads: int,
                     render_kwargs: dict[str, Any] | None = None,
                     **kwargs: Any) -> DmControlVectorEnv:
        return self.vector_class(
            num_envs=1, num_threads=num_threads, autoreset_mode=AutoresetMode.NEXT_STEP,
            render_mode=render_mode, render_kwargs={**(render_kwargs or {}), "num_render_envs": 1},
            **kwargs)

    def _obs(self, obs: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        return {key: np.array(obs[key][0]) for key in self.vector._task_keys}

    def _number(self, key: str, value: Any) -> Any:
        if key == "reward":
            return self._reward_type(value) if value else 0
        return super()._number(key, value)


def task_env(vector_class: type[DmControlVectorEnv]) -> type[SingleEnv]:
    return single_env_class(vector_class, __name__, {DISCOUNT: discount}, base=DmControlSingleEnv)


# one per domain (DOMAINS), named as the domain's vector env class: gym.make's entry points
AcrobotEnv = task_env(acrobot.AcrobotEnv)
BallInCupEnv = task_env(ball_in_cup.BallInCupEnv)
CartpoleEnv = task_env(cartpole.CartpoleEnv)
CheetahEnv = task_env(cheetah.CheetahEnv)
DogEnv = task_env(dog.DogEnv)
FingerEnv = task_env(finger.FingerEnv)
FishEnv = task_env(fish.FishEnv)
HopperEnv = task_env(hopper.HopperEnv)
HumanoidEnv = task_env(humanoid.HumanoidEnv)
HumanoidCMUEnv = task_env(humanoid.HumanoidCMUEnv)
LqrEnv = task_env(lqr.LqrEnv)
ManipulatorEnv = task_env(manipulator.ManipulatorEnv)
PendulumEnv = task_env(pendulum.PendulumEnv)
PointMassEnv = task_env(point_mass.PointMassEnv)
QuadrupedEnv = task_env(quadruped.QuadrupedEnv)
ReacherEnv = task_env(reacher.ReacherEnv)
StackerEnv = task_env(manipulator.StackerEnv)
SwimmerEnv = task_env(swimmer.SwimmerEnv)
WalkerEnv = task_env(walker.WalkerEnv)
