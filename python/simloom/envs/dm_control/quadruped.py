"""quadruped: walk, run, escape, fetch.

Escape's terrain, a height field dm_control draws per episode, is each environment's
own row of the Batch's hfield_data (base.py copies it like the other drawn fields):
the environment's collisions and rangefinders meet its terrain, and its frames show it.

Every start searches for the lowest height, in 1 cm steps, at which the body touches
nothing. dm_control runs a reset and a forward per step of that search; the env's
starts run the search for all starting environments at once instead: each start
records where its search begins (the state dm_control's first search step resets to)
and goes on as if it had found its height, then every round counts the contacts of
the environments still touching at the next height in one Batch call
(mj_kinematics and mj_collision: contacts depend on the positions alone), and each
environment's row takes the first height with none. Nothing a start does after the
search depends on the height but its state row; with visualize_reward (whose colours
come from the start's physics) each start runs its own search.
"""

import mujoco
import numpy as np
from gymnasium.vector import VectorEnv
from dm_control.suite import quadruped as suite_task

from simloom.envs.dm_control.base import STATE, DmControlVectorEnv, Headless
from simloom.envs.dm_control.rewards import tolerance

SENSOR = mujoco.mjtSensor
MAX_ATTEMPTS = 10000  # dm_control's


class SearchingPhysics(Headless):
    """The scratch physics of a quadruped start: its search records where it begins
    (`searches` gets the state row) and leaves the height for the Batch to find."""

    # far above any terrain: the start's forwards there meet no contacts
    PLACEHOLDER = 100.0

    def __init__(self, physics, searches: list[np.ndarray]):
        super().__init__(physics)
        self.searches = searches


def find_non_contacting_height(physics, orientation, x_pos=0.0, y_pos=0.0):
    """dm_control's search, or, in an env's start, its beginning (see SearchingPhysics)."""
    if not isinstance(physics, SearchingPhysics):
        return _SUITE_SEARCH(physics, orientation, x_pos, y_pos)
    with physics.reset_context():
        physics.named.data.qpos["root"][:3] = x_pos, y_pos, physics.PLACEHOLDER
        physics.named.data.qpos["root"][3:] = orientation
    row = np.empty(mujoco.mj_stateSize(physics.model.ptr, STATE))
    mujoco.mj_getState(physics.model.ptr, physics.data.ptr, row, STATE)
    physics.searches.append(row)


# the suite's tasks call the module's function: the env's starts get the search above,
# every other physics dm_control's own
_SUITE_SEARCH = getattr(suite_task._find_non_contacting_height, "suite_search",
                        suite_task._find_non_contacting_height)
find_non_contacting_height.suite_search = _SUITE_SEARCH  # type: ignore[attr-defined]
suite_task._find_non_contacting_height = find_non_contacting_height


class QuadrupedEnv(DmControlVectorEnv, VectorEnv):
    fields = ("xmat", "xpos", "site_xpos", "sensordata")

    def _bind_task(self) -> None:
        m = self.model
        hinges = np.flatnonzero(m.jnt_type == mujoco.mjtJoint.mjJNT_HINGE)
        self.hinge_qpos, self.hinge_dofs = m.jnt_qposadr[hinges], m.jnt_dofadr[hinges]
        self.torso = self.id("body", "torso")
        self.fetch = isinstance(self.task, suite_task.Fetch)
        self.escape = isinstance(self.task, suite_task.Escape)
        self.velocimeter = self.sensor("velocimeter")
        self.imu = self._sensors(SENSOR.mjSENS_GYRO, SENSOR.mjSENS_ACCELEROMETER)
        self.force_torque = self._sensors(SENSOR.mjSENS_FORCE, SENSOR.mjSENS_TORQUE)
        if self.escape:
            self.workspace = self.id("site", "workspace")
            self.rangefinder = self._sensors(SENSOR.mjSENS_RANGEFINDER)
            # the half width of the terrain: the distance from the origin that escapes it
            self.terrain_size = self.model.hfield_size[suite_task._HEIGHTFIELD_ID, 0]
        if self.fetch:
            self.ball = self.id("body", "ball")
            self.workspace, self.target = self.id("site", "workspace"), self.id("site", "target")

    def _start_physics(self):
        # the first start (before the Batch) and those with visualize_reward search alone
        if getattr(self, "batch", None) is None or self.task.visualize_reward:
            return super()._start_physics()
        if not hasattr(self, "_searches"):
            self._searches: list[np.ndarray] = []
            self._root_z = (mujoco.mj_stateSize(self.model, mujoco.mjtState.mjSTATE_TIME)
                            + self.qpos_index("root") + 2)
        return SearchingPhysics(self.scratch_physics, self._searches)

    def _finish_starts(self, ids, mask, rows):
        """Every start's search at once: round by round, the environments still touching
        try the next height, as dm_control's search steps up from 0 in 1 cm steps."""
        searches = getattr(self, "_searches", None)
        if not searches:
            return
        tried = np.array(searches)
        searches.clear()
        pending = np.arange(len(ids))
        z_pos, num_attempts = 0.0, 0
        while len(pending):
            tried[pending, self._root_z] = z_pos
            live = ids[pending]
            self.state[live] = tried[pending]
            free = self._contacts(live) == 0
            rows[pending[free], self._root_z] = z_pos
            pending = pending[~free]
            z_pos += 0.01
            num_attempts += 1
            if num_attempts > MAX_ATTEMPTS:
                raise RuntimeError("Failed to find a non-contacting configuration.")

    def _sensors(self, *types) -> np.ndarray:
        """The sensordata columns of every sensor of these types, in sensor order."""
        m = self.model
        ids = np.flatnonzero(np.isin(m.sensor_type, [int(t) for t in types]))
        return np.concatenate([np.arange(m.sensor_adr[i], m.sensor_adr[i] + m.sensor_dim[i])
                               for i in ids]).astype(np.intp)

    def _frame(self):
        return self.data["xmat"][:, self.torso].reshape(self.num_envs, 3, 3)

    def _egocentric(self, vectors):
        """(N, 3) world vectors in the torso frame, as one vector.dot(torso_frame) each."""
        return np.matmul(vectors[:, None, :], self._frame())[:, 0]

    def _task_observe(self):
        d = self.data["sensordata"]
        obs = {"egocentric_state": np.hstack((self.qpos[:, self.hinge_qpos],
                                              self.qvel[:, self.hinge_dofs], self.act)),
               "torso_velocity": d[:, self.velocimeter],
               "torso_upright": self.data["xmat"][:, self.torso, 8],
               "imu": d[:, self.imu],
               "force_torque": np.arcsinh(d[:, self.force_torque])}
        xpos, site_xpos = self.data["xpos"], self.data["site_xpos"]
        if self.escape:
            obs["origin"] = -self._egocentric(xpos[:, self.torso])
            readings = d[:, self.rangefinder]
            # -1 is a ray that meets nothing: dm_control reads it as the farthest, 1
            obs["rangefinder"] = np.where(readings == -1.0, 1.0, np.tanh(readings))
        if self.fetch:
            obs["ball_state"] = self._ball_state()
            obs["target_position"] = self._egocentric(site_xpos[:, self.target]
                                                      - xpos[:, self.torso])
        return obs

    def _ball_state(self):
        xpos = self.data["xpos"]
        ball_dof = self.dof_index("ball_root")
        root_dof = self.dof_index("root")
        state = np.stack((xpos[:, self.ball] - xpos[:, self.torso],
                          self.qvel[:, ball_dof:ball_dof + 3] - self.qvel[:, root_dof:root_dof + 3],
                          self.qvel[:, ball_dof + 3:ball_dof + 6]), axis=1)
        return np.matmul(state, self._frame()).reshape(self.num_envs, -1)

    def _upright(self, deviation_angle=0):
        deviation = np.cos(np.deg2rad(deviation_angle))
        return tolerance(self.data["xmat"][:, self.torso, 8], bounds=(deviation, float("inf")),
                         sigmoid="linear", margin=1 + deviation, value_at_margin=0)

    def _task_reward(self):
        if self.escape:
            origin_distance = np.linalg.norm(self.data["site_xpos"][:, self.workspace], axis=1)
            escaped = tolerance(origin_distance, bounds=(self.terrain_size, float("inf")),
                                margin=self.terrain_size, value_at_margin=0, sigmoid="linear")
            return self._upright(deviation_angle=20) * escaped
        if not self.fetch:
            speed = self.task._desired_speed
            move = tolerance(self.data["sensordata"][:, self.velocimeter[0]],
                             bounds=(speed, float("inf")), margin=speed, value_at_margin=0.5,
                             sigmoid="linear")
            return self._upright() * move
        geom_size, site_size = self.model_field("geom_size"), self.model_field("site_size")
        arena_radius = geom_size[..., self.id("geom", "floor"), 0] * np.sqrt(2)
        workspace_radius = site_size[..., self.workspace, 0]
        ball_radius = geom_size[..., self.id("geom", "ball"), 0]
        site_xpos, ball = self.data["site_xpos"], self.data["xpos"][:, self.ball]
        self_to_ball = np.linalg.norm((site_xpos[:, self.workspace] - ball)[:, :2], axis=1)
        reach = tolerance(self_to_ball, bounds=(0, workspace_radius + ball_radius),
                          sigmoid="linear", margin=arena_radius, value_at_margin=0)
        target_radius = site_size[..., self.target, 0]
        ball_to_target = np.linalg.norm((site_xpos[:, self.target] - ball)[:, :2], axis=1)
        fetch = tolerance(ball_to_target, bounds=(0, target_radius), sigmoid="linear",
                          margin=arena_radius, value_at_margin=0)
        return self._upright() * (reach * (0.5 + 0.5 * fetch))
