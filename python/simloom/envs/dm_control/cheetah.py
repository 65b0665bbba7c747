"""cheetah: run.

Its episode start draws the joint angles and then settles the body for 200 physics
steps. The draws run per environment in Python; the settling runs once for all the
starting environments, as one Batch.step over their rows, on the Batch's threads.
"""

import mujoco
import numpy as np
from gymnasium.vector import VectorEnv
from dm_control.suite import cheetah as suite_task

from simloom.envs.dm_control.base import DmControlVectorEnv, Headless
from simloom.envs.dm_control.rewards import tolerance


class DeferredSteps(Headless):
    """The scratch physics with most of a start's steps left for the Batch.

    dm_control's legacy step of n begins with mj_step2 on the derived fields the
    physics holds (those of the reset's forward, not of the drawn angles): that one
    runs here, and the Batch runs the n - 1 full steps and the closing mj_step1.
    `pending` is (steps, end_with_step1) for the Batch."""

    pending = (0, False)

    def step(self, nstep: int = 1) -> None:
        physics = self._physics
        legacy = physics.legacy_step
        if nstep <= 1 or (legacy and physics.model.opt.integrator
                          == mujoco.mjtIntegrator.mjINT_RK4):
            physics.step(nstep)
            return
        if legacy:
            mujoco.mj_step2(physics.model.ptr, physics.data.ptr)
            self.pending = (nstep - 1, True)
        else:
            self.pending = (nstep, False)


class CheetahEnv(DmControlVectorEnv, VectorEnv):
    fields = ("sensordata",)

    def _bind_task(self) -> None:
        self.speed = self.sensor("torso_subtreelinvel")[0]
        self._deferred: DeferredSteps | None = None
        # the start's colours come from the settled state: with visualize_reward the
        # start runs as dm_control's, on the scratch physics
        self._defer = not self.task.visualize_reward

    def _start_physics(self):
        if not getattr(self, "_defer", False):  # the first start, before the Batch
            return super()._start_physics()
        self._deferred = DeferredSteps(self.scratch_physics)
        return self._deferred

    def _finish_starts(self, ids, mask, rows):
        """The settling of every start at once, on the starts' rows; the task then set
        the clock to 0."""
        if self._deferred is None:
            return
        steps, end_with_step1 = self._deferred.pending
        self._deferred = None
        if steps:
            self.state[ids] = rows
            self._call(self.batch.step, mask, nstep=steps, end_with_step1=end_with_step1)
            rows[:] = self.state[ids]
            rows[:, 0] = 0.0  # time, the integration state's first entry

    def _task_observe(self):
        return {"position": self.qpos[:, 1:], "velocity": self.qvel}

    def _task_reward(self):
        speed = suite_task._RUN_SPEED
        return tolerance(self.data["sensordata"][:, self.speed], bounds=(speed, float("inf")),
                         margin=speed, value_at_margin=0, sigmoid="linear")
