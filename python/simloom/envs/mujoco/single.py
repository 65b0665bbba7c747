"""The single-environment classes of the eleven tasks, gym.make's entry points, with
Gymnasium's MujocoEnv API: `data`, `set_state`, `state_vector` and `do_simulation`.

Where Gymnasium's task returns a Python number instead of a NumPy one, the table
says so, so that a step's reward and infos have Gymnasium's types exactly.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from simloom.envs.mujoco import (ant, half_cheetah, hopper, humanoid, humanoid_standup,
                                 inverted_double_pendulum, inverted_pendulum, pusher, reacher,
                                 swimmer, walker2d)
from simloom.envs.mujoco.base import ROW_ARRAYS, MujocoVectorEnv
from simloom.envs.single import Converter, SingleEnv, item, single_env_class

NOT_A_FIELD = ("{name!r} is not an mjData field a Batch can bind (batch.fields() lists them); "
               "env.unwrapped.model is the model")


class RowData:
    """Environment 0's mjData as Gymnasium's `env.data` shows it: each field a view of the
    Batch's row, a number for the scalars (time, ...). Writes reach the simulation at its
    next call.

    Every field is bound when the env is made: a field the physics computes is filled
    by the calls after its binding only, and Gymnasium's data has them all at any time.
    """

    def __init__(self, batch: Any):
        names = [field["name"] for field in batch.fields() if field["table"] == "mjData"]
        object.__setattr__(self, "_batch", batch)
        object.__setattr__(self, "_rows", {name: batch.bind(name)[0:1] for name in names})

    def _row(self, name: str) -> np.ndarray:
        row = self._rows.get(name)
        if row is None:
            raise AttributeError(NOT_A_FIELD.format(name=name))
        return row

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        row = self._row(name)
        return row[0].item() if row.ndim == 1 else row[0]

    def __setattr__(self, name: str, value: Any) -> None:
        self._row(name)[0] = value

    def __dir__(self) -> list[str]:
        return sorted(self._rows)

    # a copy binds again on the copy's Batch
    def __getstate__(self) -> dict[str, Any]:
        return {"batch": self._batch}

    def __setstate__(self, state: dict[str, Any]) -> None:
        RowData.__init__(self, state["batch"])


class MujocoSingleEnv(SingleEnv):
    """One v5 task environment, with what researchers reach for on Gymnasium's MujocoEnv."""

    vector: MujocoVectorEnv
    row_arrays = ROW_ARRAYS

    def __init__(self, render_mode: str | None = None, num_threads: int = 1, **kwargs: Any):
        # Gymnasium's env runs mj_rnePostConstraint after every step: data.cfrc_ext is set
        super().__init__(render_mode=render_mode, num_threads=num_threads,
                         rne_post_constraint=True, **kwargs)
        self.data = RowData(self.vector.batch)

    def _step_one(self, one: Any, action: np.ndarray):
        """Gymnasium's step: ctrl = action, frame_skip substeps (and cfrc_ext), then the
        task's observation, reward, termination and info of the row."""
        before = one._before()
        one.ctrl[:] = action
        self.vector._step_all(one.frame_skip)
        obs = one._observe(...)
        reward, terminated, info = one._evaluate(before, action)
        to_python: Any = self.python_numbers.get("reward")
        reward = reward[()] if type(reward) is np.ndarray else reward
        return (obs, reward if to_python is None else to_python(reward), bool(terminated),
                False, self._one_info(info))

    def set_state(self, qpos: Any, qvel: Any) -> None:
        """Sets qpos (nq,) and qvel (nv,), then mj_forward, as Gymnasium's env does."""
        model = self.vector.model
        qpos, qvel = np.asarray(qpos), np.asarray(qvel)
        if qpos.shape != (model.nq,) or qvel.shape != (model.nv,):
            raise ValueError(f"set_state takes qpos of shape {(model.nq,)} and qvel of shape "
                             f"{(model.nv,)}, got {qpos.shape} and {qvel.shape}")
        self.vector.qpos[0] = qpos
        self.vector.qvel[0] = qvel
        self.vector._call(self.vector.batch.forward)

    def state_vector(self) -> np.ndarray:
        """qpos and qvel, one after the other."""
        return np.concatenate([self.vector.qpos[0].flat, self.vector.qvel[0].flat])

    def do_simulation(self, ctrl: Any, n_frames: int) -> None:
        """ctrl, then n_frames steps of the physics (and cfrc_ext), as Gymnasium's env."""
        nu = self.vector.model.nu
        if np.array(ctrl).shape != (nu,):
            raise ValueError(f"Action dimension mismatch. Expected {(nu,)}, "
                             f"found {np.array(ctrl).shape}")
        self.vector.ctrl[0] = ctrl
        self.vector._call(self.vector.batch.step, None, nstep=int(n_frames))


def task_env(vector_class: type[MujocoVectorEnv],
             python_numbers: dict[str, Converter] | None = None) -> type[SingleEnv]:
    return single_env_class(vector_class, __name__, python_numbers, base=MujocoSingleEnv,
                            name=f"{vector_class.__name__[:-3]}SingleEnv")


# one per task, named apart from the task's vector env class
AntSingleEnv = task_env(ant.AntEnv)
HalfCheetahSingleEnv = task_env(half_cheetah.HalfCheetahEnv)
HopperSingleEnv = task_env(hopper.HopperEnv, {"reward_survive": item})
HumanoidSingleEnv = task_env(humanoid.HumanoidEnv)
HumanoidStandupSingleEnv = task_env(humanoid_standup.HumanoidStandupEnv)
InvertedDoublePendulumSingleEnv = task_env(inverted_double_pendulum.InvertedDoublePendulumEnv,
                                           {"reward_survive": item})
InvertedPendulumSingleEnv = task_env(inverted_pendulum.InvertedPendulumEnv,
                                     {"reward": int, "reward_survive": item})
PusherSingleEnv = task_env(pusher.PusherEnv)
ReacherSingleEnv = task_env(reacher.ReacherEnv)
SwimmerSingleEnv = task_env(swimmer.SwimmerEnv)
Walker2dSingleEnv = task_env(walker2d.Walker2dEnv)


def __getattr__(name: str) -> Any:
    # the entry points of earlier releases (Gymnasium's registrations and pickles name them)
    if name.endswith("Env") and f"{name[:-3]}SingleEnv" in globals():
        return globals()[f"{name[:-3]}SingleEnv"]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
