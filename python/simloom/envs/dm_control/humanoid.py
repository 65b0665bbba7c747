"""humanoid (stand, walk, run, run_pure_state) and humanoid_CMU (stand, walk, run).

Each start draws random joint angles until the body penetrates nothing. dm_control
draws, runs a forward and counts the contacts, and draws again; the env's starts run
those rounds for all starting environments at once: each round, every environment
still penetrating draws its next angles (in Python, from its own RandomState, on its
own model) and one Batch call counts the contacts of all of them (mj_kinematics and
mj_collision: contacts depend on the positions alone). With visualize_reward, whose
colours come from the start's physics, each start runs dm_control's own loop.
"""

import mujoco
import numpy as np
from gymnasium.vector import VectorEnv
from dm_control.suite import humanoid as suite_task
from dm_control.suite.utils import randomizers

from simloom.envs.dm_control.base import STATE, DmControlVectorEnv, Headless
from simloom.envs.dm_control.rewards import mean_rows, norm_rows, tolerance


class HumanoidEnv(DmControlVectorEnv, VectorEnv):
    fields = ("xmat", "xpos", "sensordata")
    # the body the frame of the extremities is, its upright axis (xmat column), the limbs
    torso, upright_axis, limbs = "torso", 8, ("left_hand", "left_foot", "right_hand", "right_foot")
    com_sensor = "torso_subtreelinvel"

    def _bind_task(self) -> None:
        self.torso_id = self.id("body", self.torso)
        self.head = self.id("body", "head")
        self.limb_ids = [self.id("body", name) for name in self.limbs]
        self.com = self.sensor(self.com_sensor)

    def _draw_starts(self, ids, rows):
        """The rounds of every start at once (see the module's docstring)."""
        if self.task.visualize_reward:
            return super()._draw_starts(ids, rows)
        physics = Headless(self.scratch_physics)
        data = self.scratch_physics.data.ptr
        pending = np.arange(len(ids))
        while len(pending):
            for k in pending:
                with self._env_start(int(ids[k])):
                    # as dm_control's start: the angles drawn over the state of the reset
                    mujoco.mj_resetData(self.model, data)
                    randomizers.randomize_limited_and_rotational_joints(physics, self.task.random)
                    mujoco.mj_getState(self.model, data, rows[k], STATE)
            live = ids[pending]
            self.state[live] = rows[pending]
            pending = pending[self._contacts(live) > 0]

    def _extremities(self):
        xpos = self.data["xpos"]
        frame = self.data["xmat"][:, self.torso_id].reshape(self.num_envs, 3, 3)
        # one vector times the frame per limb, as dm_control does: a product of the four
        # stacked rounds differently
        return np.hstack([
            np.matmul((xpos[:, limb] - xpos[:, self.torso_id])[:, None, :], frame)[:, 0]
            for limb in self.limb_ids])

    def _task_observe(self):
        if getattr(self.task, "_pure_state", False):
            return {"position": self.qpos, "velocity": self.qvel}
        return {"joint_angles": self.qpos[:, 7:],
                "head_height": self.data["xpos"][:, self.head, 2],
                "extremities": self._extremities(),
                "torso_vertical": self.data["xmat"][:, self.torso_id][:, [6, 7, 8]],
                "com_velocity": self.data["sensordata"][:, self.com],
                "velocity": self.qvel}

    def _task_reward(self):
        height = suite_task._STAND_HEIGHT
        standing = tolerance(self.data["xpos"][:, self.head, 2], bounds=(height, float("inf")),
                             margin=height / 4)
        upright = tolerance(self.data["xmat"][:, self.torso_id, self.upright_axis],
                            bounds=(0.9, float("inf")), sigmoid="linear", margin=1.9,
                            value_at_margin=0)
        stand_reward = standing * upright
        small_control = mean_rows(tolerance(self.ctrl, margin=1, value_at_margin=0,
                                            sigmoid="quadratic", scalar=False))
        small_control = (4 + small_control) / 5
        horizontal_velocity = self.data["sensordata"][:, self.com[[0, 1]]]
        move_speed = self.task._move_speed
        if move_speed == 0:
            dont_move = mean_rows(tolerance(horizontal_velocity, margin=2, scalar=False))
            return small_control * stand_reward * dont_move
        com_velocity = norm_rows(horizontal_velocity)
        move = tolerance(com_velocity, bounds=(move_speed, float("inf")), margin=move_speed,
                         value_at_margin=0, sigmoid="linear")
        move = (5 * move + 1) / 6
        return small_control * stand_reward * move


class HumanoidCMUEnv(HumanoidEnv, VectorEnv):
    torso, upright_axis, limbs = "thorax", 7, ("lhand", "lfoot", "rhand", "rfoot")
    com_sensor = "thorax_subtreelinvel"
