"""The Control Suite family: dm_control's own models, tasks and episode starts on one Batch.

`suite.load` builds one dm_control environment per vector env. Its model is the
Batch's; its task and physics stay as a scratch pad where each episode starts:
the task's `initialize_episode` runs there with the environment's own
RandomState, and the state it leaves (and the model fields it drew, such as a
target's position) is copied into that environment's row. Stepping, rewards and
observations then run over all environments at once, in NumPy, in the domain
modules; they read the task object for its settings (sparse, move speed, ...).
"""

from __future__ import annotations

from typing import Any

import mujoco
import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode

from simloom._bindings import Batch
from simloom.envs.base import BatchVectorEnv
from simloom.envs.render import FrameRenderer, pose_fields

try:
    from dm_control import suite
    from dm_env import StepType
except ImportError as error:  # pragma: no cover - the extra is missing
    raise ImportError("the Control Suite environments need `pip install simloom[dm_control]`") \
        from error

STATE = mujoco.mjtState.mjSTATE_INTEGRATION
# the model fields the suite's tasks draw per episode; a field is expanded (made
# per environment) the first time an episode start leaves it other than the model's
EPISODE_FIELDS = ("body_pos", "body_quat", "geom_pos", "geom_size", "site_pos", "site_size",
                  "light_pos", "wrap_prm", "dof_damping", "hfield_data")
# of them, asset data: a terrain's heights (nothing is compiled from them, so a Batch
# can hold them per simulation when asked to)
ASSET_FIELDS = ("hfield_data",)
FLAT_KEY = "observations"
DISCOUNT, STEP_TYPE = "timestep.discount", "timestep.step_type"


def box(array: Any) -> spaces.Box:
    """A Box of a dm_control Array or BoundedArray, as Shimmy converts them."""
    if hasattr(array, "minimum"):
        return spaces.Box(low=np.broadcast_to(array.minimum, array.shape),
                          high=np.broadcast_to(array.maximum, array.shape),
                          shape=array.shape, dtype=array.dtype)
    return spaces.Box(low=-np.inf, high=np.inf, shape=array.shape, dtype=array.dtype)


class DmControlVectorEnv(BatchVectorEnv):
    """N environments of one Control Suite task in one simloom.Batch.

    A domain subclass binds the derived fields it reads (`fields`), resolves
    names in `_bind_task`, and implements `_task_observe` (an ordered dict of
    (N, ...) arrays, in the task's key order), `_task_reward` and, where the
    task ends episodes, `_task_discount`.
    """

    fields: tuple[str, ...] = ()

    def __init__(self, domain_name: str, task_name: str, *, num_envs: int = 1,
                 num_threads: int = 0,
                 autoreset_mode: str | AutoresetMode = AutoresetMode.NEXT_STEP,
                 render_mode: str | None = None, task_kwargs: dict[str, Any] | None = None,
                 environment_kwargs: dict[str, Any] | None = None,
                 visualize_reward: bool = False, render_kwargs: dict[str, Any] | None = None):
        self.domain_name, self.task_name = domain_name, task_name
        self.scratch = suite.load(domain_name, task_name, task_kwargs=task_kwargs,
                                  environment_kwargs=environment_kwargs,
                                  visualize_reward=visualize_reward)
        self.physics = self.scratch.physics
        self.task = self.scratch.task
        self.n_sub_steps = int(self.scratch._n_sub_steps)
        step_limit = self.scratch._step_limit
        super().__init__(num_envs=num_envs,
                         max_episode_steps=None if step_limit == float("inf")
                         else int(np.ceil(step_limit)),
                         autoreset_mode=autoreset_mode, render_mode=render_mode)
        self.flat = bool(self.scratch._flat_observation)
        self.legacy_step = bool(self.physics.legacy_step)
        self._control_timestep = float(self.scratch.control_timestep())
        # an unseeded environment draws from its own fresh RandomState, as a task made
        # with random=None does
        self._randoms: list[np.random.RandomState | None] = [None] * num_envs

        # one episode start on the scratch model first: what every start sets alike (a
        # damping, colours) is then part of the model the Batch copies
        keep = self.task._random
        self.task._random = np.random.RandomState(0)
        self._start_episode()
        self.task._random = keep
        self.model = self.physics.model.ptr
        self.template = {name: getattr(self.model, name).copy() for name in EPISODE_FIELDS}
        self.batch = Batch(self.model, num_envs, num_threads=num_threads)
        self.state = self.batch.bind("state")
        self.qpos = self.batch.bind("qpos")
        self.qvel = self.batch.bind("qvel")
        self.ctrl = self.batch.bind("ctrl")
        self.act = self.batch.bind("act")
        self.data = {name: self.batch.bind(name) for name in self.fields}
        self.expanded: dict[str, np.ndarray] = {}
        # dm_control's after_reset runs its forward with actuation disabled: the reset rows'
        # flags change for that one call (the model's stay as they are for every step)
        self.disableflags = self.batch.expand("disableflags")
        self._row = np.empty(self.batch.nstate)
        self._bind_task()

        obs_arrays = self.scratch.observation_spec()
        observation_space = spaces.Dict({key: box(value) for key, value in obs_arrays.items()})
        self._set_spaces(box(self.scratch.action_spec()), observation_space)
        self._obs_keys = list(observation_space.spaces)
        # a single env returns them in the task's order, the space holds them sorted
        self._task_keys = list(obs_arrays)
        self.metadata["render_fps"] = self._control_timestep * 1000
        render_kwargs = dict(render_kwargs or {})
        if render_mode is not None:
            self._set_renderer(FrameRenderer(
                self.model, render_mode, pose_fields(self.batch),
                width=render_kwargs.get("width", 320), height=render_kwargs.get("height", 240),
                camera_id=render_kwargs.get("camera_id", -1), camera_name=None, max_geom=1000,
                default_camera_config=None, visual_options=None,
                num_envs=render_kwargs.get("num_render_envs", 4)))

    @property
    def dt(self) -> float:
        return self._control_timestep

    # -- seeding: the task's RandomState per environment ---------------------

    def _random(self, i: int) -> np.random.RandomState:
        if self._randoms[i] is None:
            self._randoms[i] = np.random.RandomState()
        return self._randoms[i]  # type: ignore[return-value]

    def _seed(self, seed: Any, mask: np.ndarray) -> None:
        super()._seed(seed, mask)
        if seed is None:
            return
        seeds = ([int(seed) + i for i in range(self.num_envs)]
                 if isinstance(seed, (int, np.integer)) else list(seed))
        for i in np.flatnonzero(mask):
            if seeds[i] is not None:
                self._randoms[i] = np.random.RandomState(seeds[i])

    @property  # type: ignore[misc]
    def np_random(self) -> tuple[np.random.RandomState, ...]:  # type: ignore[override]
        """Each environment's task RandomState, as Shimmy's env gives its task's."""
        return tuple(self._random(i) for i in range(self.num_envs))

    # -- episodes -------------------------------------------------------------

    def _start_episode(self) -> None:
        with self.physics.reset_context():
            self.task.initialize_episode(Headless(self.physics))

    def _reset_rows(self, ids: np.ndarray, mask: np.ndarray,
                    rngs: list[np.random.Generator]) -> None:
        """Each start runs the task's own initialize_episode on the scratch physics; its
        integration state becomes the row, its drawn model fields the row's, and one
        forward over the rows, without actuation, makes the derived fields as
        dm_control's after_reset does."""
        model, data = self.physics.model.ptr, self.physics.data.ptr
        keep = self.task._random
        try:
            for i in ids:
                self.task._random = self._random(int(i))
                self._start_episode()
                mujoco.mj_getState(model, data, self._row, STATE)
                self.state[i] = self._row
                self._copy_episode_fields(int(i))
        finally:
            self.task._random = keep
        flags = int(self.model.opt.disableflags)
        self.disableflags[ids] = flags | int(mujoco.mjtDisableBit.mjDSBL_ACTUATION)
        try:
            self.batch.forward(None if len(ids) == self.num_envs else mask)
        finally:
            self.disableflags[ids] = flags

    def _copy_episode_fields(self, i: int) -> None:
        for name in EPISODE_FIELDS:
            value = getattr(self.model, name)
            if name not in self.expanded:
                if np.array_equal(value, self.template[name]):
                    continue
                self.expanded[name] = self.batch.expand(name, asset=name in ASSET_FIELDS)
                self.expanded[name][:] = self.template[name]
            self.expanded[name][i] = value

    def model_field(self, name: str) -> np.ndarray:
        """A model field per environment: (N, ...) rows if episodes draw it, else the
        model's own array (broadcasting over environments)."""
        if name in self.expanded:
            return self.expanded[name]
        return self.template[name] if name in self.template else getattr(self.model, name)

    def _drawn_hfield_data(self) -> np.ndarray | None:
        return self.expanded.get("hfield_data")

    def _act(self, actions: np.ndarray, mask: np.ndarray | None) -> None:
        if mask is None:
            self.ctrl[:] = actions
        else:
            self.ctrl[mask] = actions[mask]
        self.batch.step(mask, nstep=self.n_sub_steps, end_with_step1=self.legacy_step)

    # -- observations, rewards, infos ----------------------------------------

    def _observe(self, rows: Any) -> dict[str, np.ndarray]:
        obs = self._task_observe()
        if self.flat:
            flat = np.concatenate([np.asarray(v).reshape(self.num_envs, -1) for v in obs.values()],
                                  axis=1)
            return {FLAT_KEY: flat[rows]}
        return {key: own(obs[key], rows) for key in self._obs_keys}

    def _final_obs_row(self, obs: dict[str, np.ndarray], i: int) -> dict[str, np.ndarray]:
        return {key: obs[key][i].copy() for key in self._task_keys}

    def _evaluate(self, before: dict[str, Any], actions: np.ndarray):
        reward = np.asarray(self._task_reward(), dtype=np.float64).copy()
        discount = self._task_discount()
        ended = np.zeros(self.num_envs, dtype=np.bool_) if discount is None else ~np.isnan(discount)
        discount = np.ones(self.num_envs) if discount is None else np.where(ended, discount, 1.0)
        # the time limit ends an episode with discount 1 whatever the task says
        truncated = self._truncated()
        discount[truncated] = 1.0
        terminated = ended & (discount == 0) & ~truncated
        last = ended | truncated
        step_type = step_types(self.num_envs, StepType.MID)
        step_type[last] = StepType.LAST
        return reward, terminated, {DISCOUNT: discount, STEP_TYPE: step_type}

    def _reset_info(self) -> dict[str, np.ndarray]:
        return {DISCOUNT: np.full(self.num_envs, None, dtype=object),
                STEP_TYPE: step_types(self.num_envs, StepType.FIRST)}

    def step(self, actions: Any):
        obs, reward, terminated, truncated, infos = super().step(actions)
        type_like_gymnasium(infos)
        return obs, reward, terminated, truncated, infos

    # -- domain hooks ---------------------------------------------------------

    def _bind_task(self) -> None:
        """Resolve the names the task reads."""

    def _task_observe(self) -> dict[str, np.ndarray]:
        raise NotImplementedError

    def _task_reward(self) -> np.ndarray:
        raise NotImplementedError

    def _task_discount(self) -> np.ndarray | None:
        """The discount where the task ends an episode, NaN elsewhere; None if it never does."""
        return None

    # -- names ----------------------------------------------------------------

    def id(self, kind: str, name: str) -> int:
        obj = getattr(mujoco.mjtObj, f"mjOBJ_{kind.upper()}")
        index = mujoco.mj_name2id(self.model, obj, name)
        if index < 0:
            raise KeyError(f"no {kind} named {name!r} in the {self.domain_name} model")
        return index

    def sensor(self, name: str) -> np.ndarray:
        """The sensordata columns of one named sensor."""
        i = self.id("sensor", name)
        adr = int(self.model.sensor_adr[i])
        return np.arange(adr, adr + int(self.model.sensor_dim[i]))

    def qpos_index(self, joint: str) -> int:
        return int(self.model.jnt_qposadr[self.id("joint", joint)])

    def dof_index(self, joint: str) -> int:
        return int(self.model.jnt_dofadr[self.id("joint", joint)])


class Headless:
    """The scratch physics as a task's episode start sees it: without rendering contexts.

    It never draws, and asking dm_control's physics for its contexts makes them: the
    escape task does, to upload the terrain it drew, which would open an OpenGL
    context per environment (and fail where there is no display). The frames come
    from the env's own renderer, which uploads each environment's terrain itself.
    """

    contexts = None

    def __init__(self, physics: Any):
        self._physics = physics

    def __getattr__(self, name: str) -> Any:
        return getattr(self._physics, name)


def step_types(n: int, value: StepType) -> np.ndarray:
    """n StepTypes in an object array (np.full would store their int values instead)."""
    array = np.empty(n, dtype=object)
    array.fill(value)
    return array


def own(value: np.ndarray, rows: Any) -> np.ndarray:
    """The selected rows as an array of their own: a view of the Batch's arrays is
    copied, an array computed for this observation is passed on."""
    base = value
    while isinstance(base.base, np.ndarray):
        base = base.base
    if base.base is None and base.flags.owndata and value.dtype == np.float64:
        return value if isinstance(rows, slice) and rows == slice(None) else value[rows]
    return np.array(value[rows], dtype=np.float64)


def type_like_gymnasium(infos: dict[str, Any]) -> None:
    """Types the discount array as Gymnasium's sync env does: by the value of the first
    environment that reports it. An object array (None where an episode starts and
    where nothing was reported) when that value is a start's None; floats otherwise
    (NaN for a start's None, zero where nothing was reported)."""
    for holder in (infos, infos.get("final_info")):
        if not isinstance(holder, dict) or DISCOUNT not in holder:
            continue
        value, reported = holder[DISCOUNT], holder[f"_{DISCOUNT}"]
        first = int(np.argmax(reported))
        if value.dtype == object:
            if value[first] is None:
                continue
            starts = np.array([v is None for v in value]) & reported
            floats = np.where(reported & ~starts, value, 0.0).astype(np.float64)
            floats[starts] = np.nan
            holder[DISCOUNT] = floats
        elif np.isnan(value[first]):
            objects = value.astype(object)
            objects[np.isnan(value) | ~reported] = None
            holder[DISCOUNT] = objects
