"""One environment as a gymnasium.Env: a view of a one-environment vector env.

What `gym.make("simloom/<Task>-v5")` returns (inside the TimeLimit, OrderEnforcing and
passive-checker wrappers gym.make adds), and what `make_vec`'s "sync" and "async"
modes, TorchRL's GymEnv and SB3's make_vec_env build on. Observations, rewards,
terminations, infos and spaces are those of Gymnasium's own task, types included.
"""

from __future__ import annotations

from typing import Any, Callable

import gymnasium
import numpy as np
from gymnasium.vector import AutoresetMode, VectorEnv

from simloom.envs.pixels import PixelEnv
from simloom.envs.render import OFFSCREEN_MODES
from simloom.envs.vector import (BAD_ACTION_DTYPE, NO_RESET_YET, REAL_KINDS, BatchVectorEnv,
                                 rows_view)

# how an info value (or the reward) becomes the Python number Gymnasium's task
# returns, where it returns one: `item` keeps the dtype the vector env chose
# (int weights give ints), `int` is a task's own int()
Converter = Callable[[np.generic], Any]


# what the vector env has as a vector env, not as a task
VECTOR_ONLY = ("num_envs", "single_observation_space", "single_action_space", "autoreset_mode",
               "max_episode_steps")
# the vector env that makes the infos -> its single-environment class
SINGLE_CLASSES: dict[type, type[SingleEnv]] = {}
# the vector env's own keys for the end of an episode, never one environment's info
EPISODE_END_KEYS = ("final_obs", "final_info")


def item(value: np.generic) -> Any:
    return value.item()


def convert(python_numbers: dict[str, Converter], key: str, value: Any) -> Any:
    to_python = python_numbers.get(key)
    return to_python(value) if to_python is not None else value


def numbers_of(vector: BatchVectorEnv) -> dict[str, Converter]:
    for cls in type(vector).__mro__:
        if cls in SINGLE_CLASSES:
            return SINGLE_CLASSES[cls].python_numbers
    return {}


def info_row(vector: BatchVectorEnv, infos: dict[str, Any], i: int) -> dict[str, Any]:
    """Environment i's info as its own Gymnasium env returns it: the keys its row has
    (by the `_key` masks), each value a NumPy scalar or row, or a Python number where
    Gymnasium's task gives one."""
    numbers = numbers_of(vector)
    row = {}
    for key, value in infos.items():
        if key in EPISODE_END_KEYS or (key.startswith("_") and key[1:] in infos):
            continue
        mask = infos.get(f"_{key}")
        if mask is None or mask[i]:
            row[key] = convert(numbers, key, value[i])
    return row


def number(value: Any) -> Any:
    """One environment's value as its own env gives it: a 0-d array as its NumPy scalar."""
    return value[()] if type(value) is np.ndarray and value.ndim == 0 else value


def one_row(vector: BatchVectorEnv, names: tuple[str, ...]) -> BatchVectorEnv:
    """The task over environment 0 alone (rows_view): its hooks compute one row's
    numbers as the task's Gymnasium env computes them, in NumPy scalars, without the
    (1,)-arrays, masks and infos of a one-environment batch."""
    return rows_view(vector, names, 0)


class SingleEnv(gymnasium.Env):
    """One environment of `vector_class`, stepped through a one-environment Batch.

    The time limit is gym.make's TimeLimit (the vector env is made without one).
    `num_threads` defaults to 1: one simulation has nothing to share out.

    Args:
      render_mode: None, "rgb_array", "depth_array", "rgbd_tuple" or "human".
      num_threads: int, the Batch's threads.
      **kwargs: the task's keyword arguments, as its vector env takes them.
    """

    # a task's vector env class, called with the task's keyword arguments
    vector_class: Callable[..., BatchVectorEnv]
    # gym.make reads the modes from the class before it makes the env: "human" is
    # named there so that gym.make hands it to the env, which says why it cannot
    # open a window here, rather than wrapping an rgb_array env for pygame; the
    # instance's metadata lists what works on this machine
    metadata = {"render_modes": [*OFFSCREEN_MODES, "human"]}
    # info keys (and "reward") that Gymnasium's task returns as Python numbers
    python_numbers: dict[str, Converter] = {}
    # the vector env's arrays of one row per environment besides its Batch's (one_row)
    row_arrays: tuple[str, ...] = ()

    def __init__(self, render_mode: str | None = None, num_threads: int = 1, **kwargs: Any):
        self.vector = self._make_vector(render_mode=render_mode, num_threads=num_threads,
                                        **kwargs)
        self.render_mode = render_mode
        self.observation_space = self.vector.single_observation_space
        self.action_space = self.vector.single_action_space
        self.metadata = {key: value for key, value in self.vector.metadata.items()
                         if key != "autoreset_mode"}
        self._one = self._one_row()

    def _one_row(self) -> BatchVectorEnv | None:
        """The task over this env's row, which step() runs; None where observations
        are frames or actions repeat (pixels=, action_repeat=), which take the vector
        env's path."""
        if isinstance(self.vector, PixelEnv):
            return None
        return one_row(self.vector, self.row_arrays)

    def _make_vector(self, *, render_mode: str | None, num_threads: int,
                     **kwargs: Any) -> BatchVectorEnv:
        """The one-environment vector env: without a time limit (gym.make's TimeLimit is
        the one) and without autoreset (Gymnasium's task does not reset itself)."""
        return self.vector_class(
            num_envs=1, num_threads=num_threads, max_episode_steps=None,
            autoreset_mode=AutoresetMode.DISABLED, render_mode=render_mode, num_render_envs=1,
            **kwargs)

    def __getattr__(self, name: str) -> Any:
        # the task's own attributes (dt, frame_skip, model, batch, ...) as on Gymnasium's
        # env, but not the vector env's: a `num_envs` here makes libraries (TorchRL)
        # take this env for a batched one
        if name == "vector" or name in VECTOR_ONLY or hasattr(VectorEnv, name):
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        return getattr(self.vector, name)

    # the generator is the vector env's, so both seed and draw the same way
    @property
    def np_random(self) -> np.random.Generator:
        return self.vector.np_random[0]

    @np_random.setter
    def np_random(self, value: np.random.Generator) -> None:
        self.vector.set_attr("np_random", [value])

    # what gymnasium.Env keeps its generator in (None until seeded or drawn from)
    @property
    def _np_random(self) -> np.random.Generator | None:
        return self.vector._rngs[0]

    @_np_random.setter
    def _np_random(self, value: np.random.Generator | None) -> None:
        self.vector._rngs[0] = value

    @property
    def np_random_seed(self) -> int:
        seed = self.vector.np_random_seed[0]
        return -1 if seed is None else seed

    def reset(self, *, seed: int | None = None,
              options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        obs, info = self.vector.reset(seed=seed)
        return self._obs(obs), self._info(info)

    def step(self, action: Any) -> tuple[Any, Any, bool, bool, dict[str, Any]]:
        """One step of the task over its row: the action checked as the vector env checks
        actions, the family's own step of the Batch (every Batch call through the
        vector env's calls, so timers and writes to the model as there), then the
        task's results over the row.

        Args:
          action: an action_space sample: (*action_shape,) of a real dtype.

        Returns:
          tuple: (obs, reward, terminated, truncated, info) as Gymnasium's task gives
          them, with Python numbers where it gives them.

        Raises:
          TypeError: an action of a non-real dtype.
          ValueError: an action of the wrong shape.
          SimulationError: MuJoCo failed in the step; reset the env.
        """
        one = self._one
        if one is None:
            return self._vector_step(action)
        vector = self.vector
        if not vector._started:
            raise RuntimeError(NO_RESET_YET)
        action = np.asarray(action)
        if action.dtype.kind not in REAL_KINDS:
            raise TypeError(BAD_ACTION_DTYPE.format(dtype=action.dtype))
        if action.shape != self.action_space.shape:
            raise ValueError(f"action must have shape {self.action_space.shape}, "
                             f"got {action.shape}")
        return self._step_one(one, action)

    def _step_one(self, one: Any, action: np.ndarray):
        """The family's step of one environment, over `one` (the task over the row)."""
        raise NotImplementedError

    def _advance(self, action: np.ndarray) -> None:
        """The family's own step of the physics, with this environment's action."""
        vector = self.vector
        if vector._launch is not None:
            vector._launch(action, None, None, None, True)
        else:
            vector._act(action, None)

    def _one_info(self, info: dict[str, Any]) -> dict[str, Any]:
        """A row's info as Gymnasium's task gives it: NumPy scalars, Python numbers where
        the task gives them."""
        for key, value in info.items():
            if type(value) is np.ndarray and not value.ndim:
                info[key] = value[()]
        for key, to_python in self.python_numbers.items():
            if key in info:
                info[key] = to_python(info[key])
        return info

    def _vector_step(self, action: Any) -> tuple[Any, Any, bool, bool, dict[str, Any]]:
        # Gymnasium's tasks may be stepped past their end; the vector env in
        # DISABLED mode refuses that, so its pending-reset flag is cleared first
        if self.vector.autoreset_mode == AutoresetMode.DISABLED:
            self.vector._autoreset[:] = False
        obs, reward, terminated, truncated, info = self.vector.step(
            np.asarray(action)[np.newaxis])
        return (self._obs(obs), self._number("reward", reward[0]), bool(terminated[0]),
                bool(truncated[0]), self._info(info))

    def _obs(self, obs: Any) -> Any:
        if isinstance(obs, dict):
            return {key: value[0] for key, value in obs.items()}
        return obs[0]

    def _number(self, key: str, value: Any) -> Any:
        return convert(self.python_numbers, key, value)

    def _info(self, infos: dict[str, Any]) -> dict[str, Any]:
        return info_row(self.vector, infos, 0)

    def render(self) -> Any:
        """This environment's frame in render_mode, as Gymnasium's MujocoEnv draws it.

        Returns:
          the frame (an (height, width, 3) uint8 array for "rgb_array", a depth array
          or an (rgb, depth) pair), or None without a render_mode.
        """
        frames = self.vector.render()
        return frames[0] if frames else None

    def close(self) -> None:
        self.vector.close()

    # a copy makes its own row view, of the copy's vector env
    def __getstate__(self) -> dict[str, Any]:
        return {key: value for key, value in self.__dict__.items() if key != "_one"}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._one = self._one_row()


def single_env_class(vector_class: type[BatchVectorEnv], module: str,
                     python_numbers: dict[str, Converter] | None = None,
                     base: type[SingleEnv] = SingleEnv, name: str | None = None) -> type[SingleEnv]:
    """The single-environment class of a task, living in `module`, named `name` (by default
    as the task's class); `base` is the task family's single env."""
    name = name or vector_class.__name__
    cls = type(name, (base,), {
        "__module__": module, "__qualname__": name,
        "__doc__": f"One {vector_class.__name__.removesuffix('Env')} environment (gym.make).",
        "vector_class": vector_class, "python_numbers": dict(python_numbers or {}),
    })
    SINGLE_CLASSES[vector_class] = cls
    return cls
