"""quadruped: walk, run, escape, fetch.

Escape's terrain, a height field dm_control draws per episode, is each environment's
own row of the Batch's hfield_data (base.py copies it like the other drawn fields):
the environment's collisions and rangefinders meet its terrain, and its frames show it.

Every start searches for the lowest height, in 1 cm steps, at which the body touches
nothing. dm_control runs two forwards (with the escape's 20 rangefinders) per step of
that search; the env's starts count the contacts with mj_kinematics and mj_collision
alone on a data of their own, which finds the same height (contacts depend on the
positions only), and then leave the physics as dm_control's last search step does.
"""

import mujoco
import numpy as np
from dm_control.suite import quadruped as suite_task

from simloom.envs.dm_control.base import DmControlVectorEnv, Headless
from simloom.envs.dm_control.rewards import tolerance

SENSOR = mujoco.mjtSensor
MAX_ATTEMPTS = 10000  # dm_control's


class SearchingPhysics(Headless):
    """The scratch physics of a quadruped start, with a data for the height search."""

    def __init__(self, physics, search_data: mujoco.MjData, root: int):
        super().__init__(physics)
        self.search_data, self.root = search_data, root


def find_non_contacting_height(physics, orientation, x_pos=0.0, y_pos=0.0):
    """dm_control's search, counting the contacts of each height without a forward."""
    if not isinstance(physics, SearchingPhysics):
        return _SUITE_SEARCH(physics, orientation, x_pos, y_pos)
    model, data, root = physics.model.ptr, physics.search_data, physics.root
    z_pos, num_contacts, num_attempts = 0.0, 1, 0
    found = z_pos
    while num_contacts > 0:
        found = z_pos
        data.qpos[:] = model.qpos0
        data.qpos[root:root + 3] = x_pos, y_pos, z_pos
        data.qpos[root + 3:root + 7] = orientation
        mujoco.mj_kinematics(model, data)
        mujoco.mj_collision(model, data)
        num_contacts = data.ncon
        z_pos += 0.01
        num_attempts += 1
        if num_attempts > MAX_ATTEMPTS:
            raise RuntimeError("Failed to find a non-contacting configuration.")
    # the physics as the search's last step leaves it
    with physics.reset_context():
        physics.named.data.qpos["root"][:3] = x_pos, y_pos, found
        physics.named.data.qpos["root"][3:] = orientation


# the suite's tasks call the module's function: the env's starts get the search above,
# every other physics dm_control's own
_SUITE_SEARCH = getattr(suite_task._find_non_contacting_height, "suite_search",
                        suite_task._find_non_contacting_height)
find_non_contacting_height.suite_search = _SUITE_SEARCH  # type: ignore[attr-defined]
suite_task._find_non_contacting_height = find_non_contacting_height


class QuadrupedEnv(DmControlVectorEnv):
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
        if not hasattr(self, "_search_data"):
            model = self.scratch_physics.model.ptr
            self._search_data = mujoco.MjData(model)
            self._root = int(model.jnt_qposadr[mujoco.mj_name2id(
                model, mujoco.mjtObj.mjOBJ_JOINT, "root")])
        return SearchingPhysics(self.scratch_physics, self._search_data, self._root)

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
