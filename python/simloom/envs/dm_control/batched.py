"""A batched dm_env interface to the Control Suite: N environments of one task behind
`reset()` and `step(actions)`, for code written against dm_env (acme-style loops).

`load(domain, task, num_envs=N, ...)` takes suite.load's arguments. Each call returns
one `dm_env.TimeStep` whose fields are batched: `step_type` an (N,) uint8 array of
StepType values, `reward` and `discount` (N,) float64 arrays, `observation` a dict
of (N, ...) float64 arrays in the task's key order. dm_control's FIRST step has
reward and discount None; a batch carries them as NaN there (`timestep.first()`
says where), and `unbatch(timestep, i)` gives environment i's TimeStep exactly as
dm_control's env returns it, None included. As dm_control's env, an environment
that returned LAST restarts at its next step (that step returns FIRST, its action
unused). action_spec() and the others describe one environment, as dm_control gives them.
"""

from __future__ import annotations

from importlib import import_module
from typing import Any

import dm_env  # type: ignore[import-untyped]
import numpy as np
from gymnasium.vector import AutoresetMode

from simloom.envs.dm_control import DOMAINS
from simloom.envs.dm_control.base import DISCOUNT, STEP_TYPE, DmControlVectorEnv


class BatchedEnvironment:
    """N Control Suite environments stepped together, through dm_env's TimeStep."""

    def __init__(self, vector: DmControlVectorEnv, seed: int | None = None):
        self.vector = vector
        self.num_envs = vector.num_envs
        self._seed = seed
        self._started = False

    # -- dm_env's methods ---------------------------------------------------------

    def reset(self) -> dm_env.TimeStep:
        """Every environment starts an episode: FIRST everywhere, reward and discount NaN."""
        seed, self._seed = self._seed, None  # the first reset only: the streams go on
        obs, _ = self.vector.reset(seed=seed)
        self._started = True
        nan = np.full(self.num_envs, np.nan)
        return dm_env.TimeStep(np.full(self.num_envs, dm_env.StepType.FIRST, dtype=np.uint8),
                               nan, nan.copy(), self._observation(obs))

    def step(self, actions: Any) -> dm_env.TimeStep:
        """One control step of every environment ((N, *action_spec().shape) actions);
        those whose last step was LAST start their next episode instead."""
        if not self._started:  # dm_control's env starts an episode at its first step
            return self.reset()
        obs, reward, _, _, infos = self.vector.step(actions)
        step_type = np.array([int(t) for t in infos[STEP_TYPE]], dtype=np.uint8)
        first = step_type == dm_env.StepType.FIRST
        discount = np.array([np.nan if d is None else float(d) for d in infos[DISCOUNT]])
        reward = np.where(first, np.nan, np.asarray(reward, dtype=np.float64))
        discount[first] = np.nan
        return dm_env.TimeStep(step_type, reward, discount, self._observation(obs))

    def _observation(self, obs: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        keys = list(obs) if self.vector.flat else self.vector._task_keys
        return {key: obs[key] for key in keys}

    def action_spec(self) -> Any:
        return self.vector.scratch.action_spec()

    def observation_spec(self) -> Any:
        return self.vector.scratch.observation_spec()

    def reward_spec(self) -> Any:
        return self.vector.scratch.reward_spec()

    def discount_spec(self) -> Any:
        return self.vector.scratch.discount_spec()

    # -- per-environment physics ----------------------------------------------------

    def physics_of(self, i: int) -> Any:
        """Environment i as dm_control's Physics (a snapshot; see DmControlVectorEnv)."""
        return self.vector.physics_of(i)

    def named(self, field: str) -> Any:
        """One field of every environment by dm_control's names: named("xpos")["torso"]
        is an (N, 3) view."""
        return self.vector.named(field)

    @property
    def physics(self) -> Any:
        """physics_of(0) for one environment; several have no single physics."""
        return self.vector.physics

    @property
    def batch(self) -> Any:
        return self.vector.batch

    def close(self) -> None:
        self.vector.close()

    def __enter__(self) -> BatchedEnvironment:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def unbatch(timestep: dm_env.TimeStep, i: int) -> dm_env.TimeStep:
    """Environment i's TimeStep as dm_control's env returns it (None at FIRST)."""
    step_type = dm_env.StepType(int(timestep.step_type[i]))
    first = step_type == dm_env.StepType.FIRST
    # dm_control's discount is a Python float (its reward is the task's own number)
    return dm_env.TimeStep(step_type, None if first else timestep.reward[i],
                           None if first else float(timestep.discount[i]),
                           {key: value[i] for key, value in timestep.observation.items()})


def load(domain_name: str, task_name: str, *, num_envs: int = 1,
         task_kwargs: dict[str, Any] | None = None,
         environment_kwargs: dict[str, Any] | None = None, visualize_reward: bool = False,
         num_threads: int = 0, seed: int | None = None) -> BatchedEnvironment:
    """num_envs environments of suite.load(domain_name, task_name, ...) as one batched
    dm_env environment. Each environment draws from its own RandomState: fresh entropy,
    or with a fixed task_kwargs["random"] a copy of what suite.load would use (every
    environment then repeats the same episodes), or with seed, RandomState(seed + i)."""
    if (domain_name, task_name) not in _tasks():
        raise ValueError(f"no Control Suite task {domain_name}-{task_name}")
    module, cls = DOMAINS[domain_name]
    vector_class = getattr(import_module(f"simloom.envs.dm_control.{module}"), cls)
    vector = vector_class(domain_name=domain_name, task_name=task_name, num_envs=num_envs,
                          num_threads=num_threads, autoreset_mode=AutoresetMode.NEXT_STEP,
                          task_kwargs=task_kwargs, environment_kwargs=environment_kwargs,
                          visualize_reward=visualize_reward)
    return BatchedEnvironment(vector, seed)


def _tasks() -> set[tuple[str, str]]:
    from simloom.envs.dm_control import TASKS
    return set(TASKS)
