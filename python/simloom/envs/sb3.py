"""SB3VecEnv: a simloom vector env as Stable-Baselines3's VecEnv.

Stable-Baselines3 takes a `gym.Env` or its own `VecEnv`; this adapter gives the
second over one Batch, with what its `DummyVecEnv` gives over Gymnasium's envs:
`reset()` returns the observations only, `step_wait()` float32 rewards, `dones`
and a list of info dicts holding `terminal_observation` and `TimeLimit.truncated`.
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np
from gymnasium.vector import AutoresetMode
from stable_baselines3.common.vec_env.base_vec_env import VecEnv

from simloom.envs.vector import PER_ENV_ATTRS, BatchVectorEnv
from simloom.envs.single import info_row

NOT_SAME_STEP = ("SB3VecEnv needs a vector env made with autoreset_mode=AutoresetMode.SAME_STEP "
                 "(SB3 resets an environment in the step that ends it), got {mode}")


class SB3VecEnv(VecEnv):
    """`SB3VecEnv(gym.make_vec("simloom/Ant-v5", num_envs=N, autoreset_mode=SAME_STEP))`."""

    def __init__(self, env: BatchVectorEnv):
        vector = env.unwrapped
        if not isinstance(vector, BatchVectorEnv):
            raise TypeError(f"SB3VecEnv adapts a simloom vector env, got {type(vector).__name__}")
        if vector.autoreset_mode != AutoresetMode.SAME_STEP:
            raise ValueError(NOT_SAME_STEP.format(mode=vector.autoreset_mode))
        self.env = env
        self.vector = vector
        self.actions: np.ndarray | None = None
        super().__init__(vector.num_envs, vector.single_observation_space,
                         vector.single_action_space)

    def reset(self) -> np.ndarray:
        seeds = None if all(s is None for s in self._seeds) else list(self._seeds)
        # the tasks take no reset options: what set_options gave is dropped here
        obs, infos = self.env.reset(seed=seeds)
        self.reset_infos = [info_row(self.vector, infos, i) for i in range(self.num_envs)]
        self._reset_seeds()
        self._reset_options()
        return obs

    def step_async(self, actions: np.ndarray) -> None:
        self.actions = np.asarray(actions)

    def step_wait(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, list[dict[str, Any]]]:
        obs, reward, terminated, truncated, infos = self.env.step(self.actions)
        dones = terminated | truncated
        rows = []
        for i in range(self.num_envs):
            if dones[i]:
                row = info_row(self.vector, infos["final_info"], i)
                self.reset_infos[i] = info_row(self.vector, infos, i)
            else:
                row = info_row(self.vector, infos, i)
            row["TimeLimit.truncated"] = bool(truncated[i] and not terminated[i])
            if dones[i]:
                row["terminal_observation"] = infos["final_obs"][i]
            rows.append(row)
        return obs, reward.astype(np.float32), dones, rows

    def close(self) -> None:
        self.env.close()

    def get_images(self) -> Sequence[np.ndarray | None]:
        if self.render_mode != "rgb_array":
            return [None] * self.num_envs
        return list(self.vector.render() or ())

    # -- per-environment access -----------------------------------------------

    def get_attr(self, attr_name: str, indices: Any = None) -> list[Any]:
        values = self.vector.get_attr(attr_name)
        return [values[i] for i in self._get_indices(indices)]

    def set_attr(self, attr_name: str, value: Any, indices: Any = None) -> None:
        targets = list(self._get_indices(indices))
        if attr_name in PER_ENV_ATTRS:
            values = list(self.vector.get_attr(attr_name))
            for i in targets:
                values[i] = value
            self.vector.set_attr(attr_name, values)
        elif sorted(targets) == list(range(self.num_envs)):
            self.vector.set_attr(attr_name, value)
        else:
            raise ValueError(f"{attr_name!r} is shared by all environments of the batch: "
                             "set it for all of them (indices=None)")

    def env_method(self, method_name: str, *method_args: Any, indices: Any = None,
                   **method_kwargs: Any) -> list[Any]:
        values = self.vector.call(method_name, *method_args, **method_kwargs)
        if method_name == "render":
            return list(values)
        return [values[i] for i in self._get_indices(indices)]

    def env_is_wrapped(self, wrapper_class: type, indices: Any = None) -> list[bool]:
        # the environments are rows of one Batch: none has a Gymnasium wrapper of its own
        return [False for _ in self._get_indices(indices)]
