"""The Control Suite family: dm_control's own models, tasks and episode starts on one Batch.

`suite.load` builds one dm_control environment per vector env. Its model is the
Batch's; its task and physics stay as a scratch pad where each episode starts:
the task's `initialize_episode` runs there with the environment's own
RandomState and on the environment's own model (every field expanded in the
Batch, and the model scalars set_const gave it, are put into the scratch model
for that start and taken out after it), and the state it leaves (and the model
fields it drew, such as a target's position) is copied into that environment's
row. Stepping, rewards and observations then run over all environments at once,
in NumPy, in the domain modules; they read the task object for its settings
(sparse, move speed, ...).

A custom reward reads environment i through dm_control's Physics API with
`env.physics_of(i)` (a snapshot of that environment, named indexing included), or
all environments at once with `env.named("xpos")["torso"]`, an (N, 3) view of the
Batch's rows.
"""

from __future__ import annotations

import contextlib
import copy
import weakref
from typing import Any, Iterator

import mujoco
import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode

from simloom import _bindings
from simloom.envs.copies import EnvBatch
from simloom.envs.model_sync import ModelSync
from simloom.envs.vector import BatchVectorEnv
from simloom.envs.render import FrameRenderer, pose_fields

try:
    from dm_control import suite
    from dm_env import StepType  # type: ignore[import-untyped]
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
# what mj_setConst writes besides model arrays: the statistics (meaninertia scales
# the solver's tolerance, so a start after set_const needs its environment's)
STAT_FIELDS = ("meaninertia", "meanmass", "meansize", "extent", "center")
# render_kwargs, as the frames take them (dm_control's names)
RENDER_KWARGS = ("width", "height", "camera_id", "num_render_envs")
# visualize_reward blends these materials from default to highlight by the reward,
# as dm_control's Task.after_step does
REWARD_MATERIALS = ("self", "effector", "target")
FLAT_KEY = "observations"
DISCOUNT, STEP_TYPE = "timestep.discount", "timestep.step_type"


def box(array: Any) -> spaces.Box:
    """A Box of a dm_control Array or BoundedArray, as Shimmy converts them."""
    if hasattr(array, "minimum"):
        return spaces.Box(low=np.broadcast_to(array.minimum, array.shape),
                          high=np.broadcast_to(array.maximum, array.shape),
                          shape=array.shape, dtype=array.dtype)
    return spaces.Box(low=-np.inf, high=np.inf, shape=array.shape, dtype=array.dtype)


class SuiteBatch(EnvBatch):
    """The env's Batch: it remembers which model fields are per environment (whoever
    expanded them) and tells the env when set_const ran, so that every episode start
    runs on its environment's model."""

    def __init__(self, *args: Any, **kwargs: Any):
        super().__init__(*args, **kwargs)
        self._init_tracking()

    def _init_tracking(self) -> None:
        # the names only: rows kept here would hold the Batch (their owner) from its own
        # attributes, a cycle the collector cannot see, and the Batch would never be freed
        self.expansions: dict[str, None] = {}
        self.stats: dict[int, np.ndarray] = {}  # per environment, after its set_const
        self.on_set_const: Any = None

    def expand(self, name: str, dtype: Any = None, **kwargs: Any) -> np.ndarray:
        rows = super().expand(name, dtype, **kwargs)
        self.expansions.setdefault(name, None)
        return rows

    def rows(self, name: str) -> np.ndarray:
        """The rows of an expanded field (expanding it again gives the same rows)."""
        return super().expand(name, asset=name in ASSET_FIELDS)

    def set_const(self, ids: Any = None) -> None:
        super().set_const(ids)
        after = self.on_set_const() if self.on_set_const is not None else None
        if after is not None:
            after(ids)

    def __getstate__(self) -> Any:
        return (super().__getstate__(), list(self.expansions), dict(self.stats))

    def __setstate__(self, state: Any) -> None:
        native, names, stats = state
        super().__setstate__(native)
        self._init_tracking()
        for name in names:
            self.expand(name, asset=name in ASSET_FIELDS)
        self.stats = stats


def check_environment_kwargs(environment_kwargs: dict[str, Any] | None) -> None:
    """What dm_control would take and then fail on at every step (or divide by)."""
    n = (environment_kwargs or {}).get("n_sub_steps")
    if n is not None and (isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1):
        raise ValueError(f"environment_kwargs['n_sub_steps'] must be a positive integer "
                         f"(physics steps per control step), got {n!r}")


def check_render_kwargs(render_kwargs: dict[str, Any]) -> None:
    unknown = sorted(set(render_kwargs) - set(RENDER_KWARGS))
    if unknown:
        raise ValueError(f"unknown render_kwargs {unknown}: the Control Suite envs take "
                         f"{list(RENDER_KWARGS)}")


class DmControlVectorEnv(BatchVectorEnv):
    """N environments of one Control Suite task in one simloom.Batch.

    A domain subclass binds the derived fields it reads (`fields`), resolves
    names in `_bind_task`, and implements `_task_observe` (an ordered dict of
    (N, ...) arrays, in the task's key order), `_task_reward` and, where the
    task ends episodes, `_task_discount`.
    """

    fields: tuple[str, ...] = ()

    batch_class = SuiteBatch

    def __init__(self, domain_name: str, task_name: str, *, num_envs: int = 1,
                 num_threads: int = 0, max_episode_steps: int | None = None,
                 autoreset_mode: str | AutoresetMode = AutoresetMode.NEXT_STEP,
                 render_mode: str | None = None, task_kwargs: dict[str, Any] | None = None,
                 environment_kwargs: dict[str, Any] | None = None,
                 visualize_reward: bool = False, render_kwargs: dict[str, Any] | None = None,
                 batch_size: int | None = None, mujoco_timers: bool = False):
        self.domain_name, self.task_name = domain_name, task_name
        check_environment_kwargs(environment_kwargs)
        render_kwargs = dict(render_kwargs or {})
        check_render_kwargs(render_kwargs)
        self.scratch = suite.load(domain_name, task_name, task_kwargs=task_kwargs,
                                  environment_kwargs=environment_kwargs,
                                  visualize_reward=visualize_reward)
        self.scratch_physics = self.scratch.physics
        self.task = self.scratch.task
        self.n_sub_steps = int(self.scratch._n_sub_steps)
        step_limit = self.scratch._step_limit
        # the task's time limit ends an episode (LAST, discount 1); a max_episode_steps
        # shorter than it truncates as Gymnasium's TimeLimit does, mid-episode for the task
        self.task_steps = None if step_limit == float("inf") else int(np.ceil(step_limit))
        limits = [n for n in (self.task_steps, max_episode_steps) if n is not None]
        super().__init__(num_envs=num_envs, max_episode_steps=min(limits) if limits else None,
                         autoreset_mode=autoreset_mode, render_mode=render_mode,
                         batch_size=batch_size, mujoco_timers=mujoco_timers)
        self.flat = bool(self.scratch._flat_observation)
        self.legacy_step = bool(self.scratch_physics.legacy_step)
        self._control_timestep = float(self.scratch.control_timestep())
        # an unseeded environment draws from its own fresh RandomState, as a task made
        # with random=None does; with a fixed random, each from a copy of the task's as
        # suite.load left it (lqr has drawn its model from it), as if each environment
        # were its own suite.load
        fixed = (task_kwargs or {}).get("random")
        self._randoms: list[np.random.RandomState | None] = [
            None if fixed is None else copy.deepcopy(self.scratch.task._random)
            for _ in range(num_envs)]

        # one episode start on the scratch model first: what every start sets alike (a
        # damping, colours) is then part of the model the Batch copies
        loaded = {name: getattr(self.scratch_physics.model.ptr, name).copy()
                  for name in EPISODE_FIELDS}
        keep = self.task._random
        self.task._random = np.random.RandomState(0)
        self._start_episode()
        self.task._random = keep
        self.model = self.scratch_physics.model.ptr
        self.template = {name: getattr(self.model, name).copy() for name in EPISODE_FIELDS}
        # where that start drew, the values of suite.load's model, which the first start
        # of each environment finds (dm_control's reset forward sees them, and with
        # visualize_reward the start's colours follow what it sees)
        self._loaded = {name: (loaded[name] != self.template[name], loaded[name])
                        for name in EPISODE_FIELDS
                        if not np.array_equal(loaded[name], self.template[name])}
        self._started_once = np.zeros(num_envs, dtype=np.bool_)
        self.template_stat = stat_of(self.model)
        self.batch = self._make_batch(self.model, num_envs, num_threads)
        self._watch_set_const()
        self._model_sync = ModelSync(self.batch, self.model, on_write=self._template_written)
        self.state = self.batch.bind("state")
        self.qpos = self.batch.bind("qpos")
        self.qvel = self.batch.bind("qvel")
        self.ctrl = self.batch.bind("ctrl")
        self.act = self.batch.bind("act")
        self.data = {name: self.batch.bind(name) for name in self.fields}
        # where the state row keeps the controls, and what the reset rows' flags were
        # while their after-reset forward ran without actuation (_disable_actuation)
        self._ctrl_start = mujoco.mj_stateSize(self.model, int(mujoco.mjtState.mjSTATE_CTRL) - 1)
        self._kept_flags: tuple[np.ndarray, np.ndarray] | None = None
        self._defaults: dict[str, np.ndarray] = {}
        self._const_fields: list[str] | None = None
        self._bound: dict[str, np.ndarray] = {}
        # physics_of's physics: (weak reference, the watch of its model's writes)
        self._views: list[tuple[weakref.ref, ModelSync]] = []
        self._stepped: np.ndarray | None = None
        # environments written in mid-episode while others stepped: the model of their
        # last step, for the first substep of their next (_first_substep)
        self._stale: dict[int, tuple[mujoco.MjModel, dict[str, np.ndarray], np.ndarray]] = {}
        self._ncon = np.zeros(num_envs, dtype=np.int32)   # _contacts' output
        self._bind_task()

        obs_arrays = self.scratch.observation_spec()
        observation_space = spaces.Dict({key: box(value) for key, value in obs_arrays.items()})
        self._set_spaces(box(self.scratch.action_spec()), observation_space)
        self._obs_keys = list(observation_space.spaces)
        # a single env returns them in the task's order, the space holds them sorted
        self._task_keys = list(obs_arrays)
        self.metadata["render_fps"] = self._control_timestep * 1000
        self.visualize_reward = bool(visualize_reward)
        self.materials = self._reward_materials()
        self.mat_rgba = np.repeat(self.model.mat_rgba[None], num_envs, axis=0)
        if render_mode is not None:
            self._set_renderer(SuiteFrameRenderer(
                self.model, render_mode, pose_fields(self.batch),
                width=render_kwargs.get("width", 320), height=render_kwargs.get("height", 240),
                camera_id=render_kwargs.get("camera_id", -1), camera_name=None, max_geom=1000,
                default_camera_config=None,
                # dm_control's renderer hides the rangefinders' rays
                visual_options={int(mujoco.mjtVisFlag.mjVIS_RANGEFINDER): False},
                num_envs=render_kwargs.get("num_render_envs"), model_free_camera=True))
            self._renderer.mat_rgba = self.mat_rgba

    @property
    def dt(self) -> float:
        """Simulated seconds per env step: dm_control's control timestep.

        Returns:
          float: the model's timestep times n_sub_steps, fixed at construction.
        """
        return self._control_timestep

    def _watch_set_const(self) -> None:
        # weakly: the Batch's own attributes are out of the cycle collector's sight, so
        # a strong reference back to the env would keep both alive for good
        self.batch.on_set_const = weakref.WeakMethod(self._after_set_const)

    def __getstate__(self) -> dict[str, Any]:
        """The env without physics_of's physics, whose writes are carried into the Batch
        the copy is made of (once the steps in flight finished)."""
        views = self.__dict__.pop("_views")
        try:
            state = super().__getstate__()
        finally:
            self._views = views
        self._sync_views(assets=True)
        state["_views"] = []
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        """A copy: its starts run on its scratch physics' model, which is the one its
        writes are watched on (pickle gives the physics a model of its own)."""
        super().__setstate__(state)
        model = self.scratch_physics.model.ptr
        if self.model is not model:
            self.model = model
            # the writes to the model were carried into the Batch before it was copied
            self._model_sync = ModelSync(self.batch, model, on_write=self._template_written)
            if self._renderer is not None:
                self._renderer.model = model
        self._watch_set_const()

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
            if seeds[i] is None:
                continue
            if self._randoms[i] is None:
                self._randoms[i] = np.random.RandomState(seeds[i])
            else:
                # the state RandomState(seed) starts from, without making one (~70 us each)
                self._randoms[i].seed(seeds[i])

    @property  # type: ignore[misc]
    def np_random(self) -> tuple[np.random.RandomState, ...]:  # type: ignore[override]
        """Each environment's task RandomState, as Shimmy's env gives its task's."""
        return tuple(self._random(i) for i in range(self.num_envs))

    # -- episodes -------------------------------------------------------------

    def _start_episode(self) -> None:
        with self.scratch_physics.reset_context():
            self.task.initialize_episode(self._start_physics())

    def _start_physics(self) -> Any:
        """The physics a task's start runs on."""
        return Headless(self.scratch_physics)

    def _finish_starts(self, ids: np.ndarray, mask: np.ndarray, rows: np.ndarray) -> None:
        """What the starts of these rows leave to the Batch, run over all of them at once
        (rows: their integration states, updated in place)."""

    def _reset_rows(self, ids: np.ndarray, mask: np.ndarray,
                    rngs: list[np.random.Generator]) -> None:
        """The starts of these environments, then one reset call that puts their rows in
        and runs dm_control's after_reset forward, without actuation."""
        rows = self._start_rows(ids, mask)
        self._disable_actuation(ids, rows)
        try:
            self._call(self.batch.reset, None if len(ids) == self.num_envs else mask,
                       state=rows)
        finally:
            self._after_reset(ids)

    def _start_rows(self, ids: np.ndarray, mask: np.ndarray) -> np.ndarray:
        """The starts of these environments: their integration states, one row each."""
        for i in ids:
            self._stale.pop(int(i), None)   # a start runs on the model of now
        rows = np.empty((len(ids), self.batch.nstate))
        # the user's writes to the model first: what the starts leave in it is theirs
        self._sync_model(assets=True)
        try:
            self._draw_starts(ids, rows)
        finally:
            self._model_sync.accept(self._model_sync.watch.changed_fields(True))
        self._finish_starts(ids, mask, rows)
        return rows

    def _draw_starts(self, ids: np.ndarray, rows: np.ndarray) -> None:
        """Each start runs the task's own initialize_episode on the scratch physics, which
        holds that environment's model for it; its integration state is its row of
        `rows`, its drawn model fields the environment's."""
        data = self.scratch_physics.data.ptr
        for k, i in enumerate(ids):
            i = int(i)
            with self._env_start(i):
                loaded = self._put_loaded_values(i) if self.visualize_reward else []
                self._start_episode()
                self._take_loaded_values(loaded)
                mujoco.mj_getState(self.model, data, rows[k], STATE)
                self._copy_episode_fields(i)
                if self.visualize_reward:
                    # the task's start ends with after_step: its colours are the row's
                    self.mat_rgba[i] = self.model.mat_rgba

    def _put_loaded_values(self, i: int) -> list[tuple[str, np.ndarray, np.ndarray]]:
        """Before environment i's first start, suite.load's values where the start at
        construction drew, wherever the environment still holds that start's values (a
        value of the user's stays); what they replaced, to be put back by
        _take_loaded_values where this start draws nothing."""
        if self._started_once[i]:
            return []
        self._started_once[i] = True
        replaced = []
        for name, (where, value) in self._loaded.items():
            field = getattr(self.model, name)
            use = where & (field == self.template[name])
            if use.any():
                replaced.append((name, use, field.copy()))
                field[use] = value[use]
        return replaced

    def _take_loaded_values(self, replaced: list[tuple[str, np.ndarray, np.ndarray]]) -> None:
        for name, use, before in replaced:
            field = getattr(self.model, name)
            undrawn = use & (field == self._loaded[name][1])
            field[undrawn] = before[undrawn]

    @contextlib.contextmanager
    def _env_start(self, i: int) -> Iterator[None]:
        """The scratch physics and the task with environment i's model and RandomState."""
        keep = self.task._random
        self.task._random = self._random(i)
        applied = self._load_env_model(i)
        try:
            yield
        finally:
            self._unload_env_model(applied)
            self.task._random = keep

    def _contacts(self, ids: np.ndarray) -> np.ndarray:
        """The contact counts of these environments at their state rows (a starts'
        search for a pose that touches nothing), in one Batch call."""
        self._call(self.batch.count_contacts, self._ncon, ids)
        return self._ncon[ids]

    def _disable_actuation(self, ids: np.ndarray, rows: np.ndarray) -> None:
        """dm_control's after_reset runs its forward with actuation disabled. Where the
        actuators could push at these starts, the reset rows' flags have it disabled until
        the call that resets them ran (_after_reset puts them back). Elsewhere the plain
        forward is the same, and disableflags is left unexpanded: an expanded field gives
        every worker a copy of the model, textures and all (~12 MB each for the suite)."""
        self._kept_flags = None
        if not self._actuators_push(rows):
            return
        flags = self.batch.expand("disableflags")
        self._kept_flags = (ids, flags[ids].copy())
        flags[ids] |= int(mujoco.mjtDisableBit.mjDSBL_ACTUATION)

    def _actuators_push(self, rows: np.ndarray) -> bool:
        """Whether an actuator can make a force at these start states: it can with a
        control or activation set, a bias (position servos), activation dynamics or
        gravity compensation through actuators; else every actuator force is gain * 0."""
        nu, na = self.model.nu, self.model.na
        if rows[:, self._ctrl_start:self._ctrl_start + nu].any() or na:
            return True
        return any(np.any(self.model_field(name) != 0)
                   for name in ("actuator_biastype", "actuator_dyntype", "jnt_actgravcomp"))

    def _after_reset(self, ids: np.ndarray) -> None:
        kept, self._kept_flags = self._kept_flags, None
        if kept is not None:
            self.batch.rows("disableflags")[kept[0]] = kept[1]

    def _act(self, actions: np.ndarray, mask: np.ndarray | None) -> None:
        self._launch(actions, mask, None, None, wait=True)

    def _launch(self, actions: np.ndarray, stepping: np.ndarray | None,
                resets: tuple[np.ndarray, np.ndarray] | None,
                rngs: list[np.random.Generator] | None, wait: bool):
        """The starts of the resetting environments first (the task's draws, in Python),
        then ctrl = action for the stepping ones and one Batch call that steps them as
        dm_control's Physics steps and puts the starts' rows in."""
        kwargs: dict[str, Any] = {}
        nstep, by_hand = self.n_sub_steps, None
        # the step's one look for writes to the models, and what carries them
        written = self._writes_pending()
        if (written or self._stale) and self._steps_in_mid_episode(stepping):
            by_hand = self._first_substep(actions, stepping, resets, written)
        elif written:
            self._sync_model()
        if by_hand is not None:
            nstep -= 1
        if resets is not None:
            kwargs = {"reset": resets[1], "state": self._start_rows(*resets)}
            self._disable_actuation(resets[0], kwargs["state"])
        self._stepped = stepping
        if stepping is None:
            self.ctrl[:] = actions
        else:
            self.ctrl[stepping] = actions[stepping]
        run = self._call_synced if wait else self._start_async_synced
        try:
            if by_hand is not None and nstep == 0:
                return self._finish_by_hand(by_hand[0], by_hand[1], kwargs)
            return run(self.batch.step if wait else self.batch.step_async, stepping,
                       nstep=nstep, end_with_step1=self.legacy_step, **kwargs)
        except BaseException:
            if resets is not None:
                self._after_reset(resets[0])
            raise

    # -- a write to the model in mid-episode -----------------------------------

    def _writes_pending(self) -> bool:
        """Whether the model or a model of physics_of's was written since the last call."""
        if self._model_sync.changed(False):
            return True
        return bool(self._views) and any(sync.changed(False) for _, sync in self._views)

    def _steps_in_mid_episode(self, stepping: np.ndarray | None) -> bool:
        """Whether environments step as dm_control's do after a write: its control step
        begins with mj_step2, over what the mj_step1 that ended its last step computed
        with the model of then, so a write reaches that first substep's second half
        alone. RK4 steps whole, as there."""
        if not self.legacy_step or (stepping is not None and not stepping.any()):
            return False
        return self.model.opt.integrator != mujoco.mjtIntegrator.mjINT_RK4

    def _first_substep(self, actions: np.ndarray, stepping: np.ndarray | None,
                       resets: tuple[np.ndarray, np.ndarray] | None, written: bool
                       ) -> tuple[np.ndarray, dict[str, np.ndarray]] | None:
        """The first substep of the stepping environments as dm_control's: mj_step1 on
        each environment's model of its last step, then mj_step2 on its model now, the
        writes carried in between. Environments that do not step now (send() of others)
        keep the model of their last step for their next. Their state rows take the
        result; with one substep the step's mj_step1 runs here too, and what the env
        reads is returned. None where no stepping environment's model changed."""
        ids = np.arange(self.num_envs) if stepping is None else np.flatnonzero(stepping)
        if not written and not any(int(i) in self._stale for i in ids):
            return None
        last: dict[int, tuple[mujoco.MjModel, dict[str, np.ndarray], np.ndarray]] = {}
        if written:
            before = copy.copy(self.model)
            sync = self._model_sync
            for name in sync.watch.changed_fields(False):
                row = sync.rows.get(name)
                if row is not None:
                    previous = np.frombuffer(sync.watch.previous(name), dtype=row["dtype"])
                    set_field(before, name, previous.reshape(tuple(row["shape"])))
            rows = {name: self.batch.rows(name).copy() for name in self.batch.expansions}
            stats = {i: self.batch.stats.get(i, self.template_stat).copy()
                     for i in range(self.num_envs)}
            self._sync_model()
            waiting = np.ones(self.num_envs, dtype=np.bool_)
            waiting[ids] = False
            waiting &= ~self._autoreset
            if resets is not None:
                waiting[resets[0]] = False
            for i in [*ids, *np.flatnonzero(waiting)]:
                # an environment written twice before it steps keeps its first model
                self._stale.setdefault(int(i), (before, {name: value[i] for name, value
                                                         in rows.items()}, stats[int(i)]))
        after = copy.copy(self.model)
        for i in ids:
            stale = self._stale.pop(int(i), None)
            last[int(i)] = stale if stale is not None else (after, {}, None)
        data = mujoco.MjData(after)
        halfway = np.empty((len(ids), self.batch.nstate))
        read = {name: np.empty((len(ids), *value.shape[1:]), value.dtype)
                for name, value in self.data.items()}
        actions = np.broadcast_to(actions, self.ctrl.shape)
        for k, i in enumerate(ids):
            model, own_rows, stat = last[int(i)]
            if model is after:
                self._load_env_model(int(i), after)
                if int(i) not in self.batch.stats:
                    set_stat(after, self.template_stat)
            else:
                for name, value in own_rows.items():
                    set_field(model, name, value)
                set_stat(model, stat)
            mujoco.mj_setState(model, data, self.state[i], STATE)
            mujoco.mj_step1(model, data)
            self._load_env_model(int(i), after)
            if int(i) not in self.batch.stats:
                set_stat(after, self.template_stat)
            data.ctrl[:] = actions[i]
            mujoco.mj_step2(after, data)
            mujoco.mj_getState(after, data, halfway[k], STATE)
            if self.n_sub_steps == 1:
                mujoco.mj_step1(after, data)
                for name, value in read.items():
                    value[k] = getattr(data, name)
        self.state[ids] = halfway
        return ids, read

    def _finish_by_hand(self, ids: np.ndarray, read: dict[str, np.ndarray],
                        kwargs: dict[str, Any]) -> None:
        """A step of one substep whose physics _first_substep ran: the starts' rows go
        in, the Batch's fields of the stepped environments follow their new state, and
        what the env reads is dm_control's (acceleration-stage values of the substep)."""
        if kwargs:
            self._call_synced(self.batch.reset, kwargs["reset"], state=kwargs["state"])
        self._call_synced(self.batch.forward, ids)
        for name, rows in self.data.items():
            rows[ids] = read[name]

    # -- each environment's own model ----------------------------------------

    def _model_default(self, name: str) -> np.ndarray:
        """The scratch model's own value of a field, put back after every start."""
        if name not in self._defaults:
            self._defaults[name] = (self.template[name] if name in self.template
                                    else np.array(get_field(self.model, name)))
        return self._defaults[name]

    def _load_env_model(self, i: int, model: mujoco.MjModel | None = None) -> list[str]:
        """Environment i's expanded fields (and set_const's statistics) into a model."""
        model = self.model if model is None else model
        names = list(self.batch.expansions)
        for name in names:
            self._model_default(name)
            set_field(model, name, self.batch.rows(name)[i])
        if i in self.batch.stats:
            set_stat(model, self.batch.stats[i])
        return names

    def _unload_env_model(self, names: list[str]) -> None:
        for name in names:
            set_field(self.model, name, self._defaults[name])
        set_stat(self.model, self.template_stat)

    def _template_written(self, name: str, changed: np.ndarray | None,
                          value: np.ndarray | None) -> None:
        """A write to the model carried into the Batch: the starts' own values of the
        model (put back after each start) take it too."""
        if name == "stat":
            self.template_stat = stat_of(self.model)
            return
        for own in (self.template.get(name), self._defaults.get(name)):
            if own is not None:
                own[changed] = value[changed]
        if name in self._loaded:
            self._loaded[name][0][changed] = False   # the user's value from now on

    def _after_set_const(self, ids: Any) -> None:
        """set_const gave each of these environments derived fields (the Batch expanded
        them) and statistics of its own: the same mj_setConst on a copy of the model
        that holds the environment's fields finds both."""
        if self._const_fields is None:
            self._const_fields = [f["name"] for f in self.batch.fields()
                                  if f["table"] == "mjModel" and f["kind"] != "asset"]
        for i in np.arange(self.num_envs)[slice(None) if ids is None else ids]:
            model = copy.copy(self.model)
            self._load_env_model(int(i), model)
            mujoco.mj_setConst(model, mujoco.MjData(model))
            self.batch.stats[int(i)] = stat_of(model)
            for name in self._const_fields:
                if name not in self.batch.expansions and not np.array_equal(
                        getattr(model, name), getattr(self.model, name)):
                    self.batch.expand(name)

    def _copy_episode_fields(self, i: int) -> None:
        for name in EPISODE_FIELDS:
            value = getattr(self.model, name)
            rows = self.batch.rows(name) if name in self.batch.expansions else None
            if rows is None:
                # bitwise, which is cheaper than np.array_equal for the suite's small arrays
                if value.tobytes() == self.template[name].tobytes():
                    continue
                # seeded from the Batch's model, which is the template
                rows = self.batch.expand(name, asset=name in ASSET_FIELDS)
            rows[i] = value

    def model_field(self, name: str) -> np.ndarray:
        """A model field per environment: (N, ...) rows if expanded, else the
        model's own array (broadcasting over environments)."""
        if name in self.batch.expansions:
            return self.batch.rows(name)
        return self.template[name] if name in self.template else getattr(self.model, name)

    def _drawn_hfield_data(self) -> np.ndarray | None:
        return self.batch.rows("hfield_data") if "hfield_data" in self.batch.expansions else None

    # -- dm_control's Physics per environment ---------------------------------

    @property
    def physics(self) -> Any:
        """The one environment's Physics (physics_of(0)) when there is one; a vector env
        of several has no single physics, and says which form to use."""
        if self.num_envs == 1:
            return self.physics_of(0)
        raise AttributeError(
            f"this vector env holds {self.num_envs} environments and no one physics: "
            f"env.physics_of(i) gives environment i's as dm_control's Physics, "
            f"env.named(field) one field of all of them by name (env.named('xpos')['torso'])")

    def physics_of(self, i: int) -> Any:
        """Environment i as dm_control's Physics of its task (named indexing included):
        a snapshot of its model and state now. Its positions, velocities, controls
        and every field the env reads are environment i's; other acceleration-stage
        fields come from an mj_forward of that state. Writes to its model reach
        environment i alone at the env's next call (its field is then expanded), as
        writes to dm_control's physics.model reach its env; a field that cannot change
        is refused then, its name in the error. Writes to its data stay in it."""
        if not -self.num_envs <= i < self.num_envs:
            raise IndexError(f"environment {i} of {self.num_envs}")
        i = int(i) % self.num_envs
        physics = type(self.scratch_physics).from_model(self.scratch_physics.model.copy())
        model, data = physics.model.ptr, physics.data.ptr
        self._load_env_model(i, model)
        physics.legacy_step = self.legacy_step
        mujoco.mj_setState(model, data, self.state[i], STATE)
        mujoco.mj_forward(model, data)
        for name, rows in self.data.items():
            getattr(data, name)[...] = rows[i]
        # its model watched until the physics is gone and what was written carried
        self._views.append((weakref.ref(physics), ModelSync(OneEnv(self.batch, i), model)))
        return physics

    def _sync_model(self, assets: bool = False) -> None:
        super()._sync_model(assets)
        if self._views:
            self._sync_views(assets)

    def _sync_views(self, assets: bool) -> None:
        """Carries the writes to the models of physics_of's physics into their environments."""
        views = self._views
        self._views = [view for view in views if view[0]() is not None]
        error: ValueError | None = None
        for _, sync in views:
            try:
                sync.check(assets)
            except ValueError as exc:  # the others are carried all the same
                error = error or exc
        if error is not None:
            raise error

    def named(self, field: str) -> NamedRows:
        """One field of every environment, indexed by name as dm_control's
        physics.named is: env.named("xpos")["torso"] is an (N, 3) view of the Batch's
        rows, refreshed by every step. A model field gives its expanded rows (writes
        reach the environments), or the model's value broadcast (read-only)."""
        named = self.scratch_physics.named
        if hasattr(named.data, field):
            if field not in self._bound:
                self._bound[field] = self.data.get(field, None)
                if self._bound[field] is None:
                    self._bound[field] = self._bind_now(field)
            return NamedRows(self._bound[field], getattr(named.data, field))
        if hasattr(named.model, field):
            rows = self.model_field(field)
            if rows.ndim == np.ndim(getattr(self.model, field)):
                rows = np.broadcast_to(rows, (self.num_envs, *np.shape(rows)))
            return NamedRows(rows, getattr(named.model, field))
        raise KeyError(f"{field!r} is not a field of dm_control's named data or model")

    def _bind_now(self, field: str) -> np.ndarray:
        """A field bound from now on. A derived field is filled by the calls after its
        binding only: until the next one, its rows hold each environment's value as
        physics_of(i) gives it (an mj_forward of its state, on its own model)."""
        rows = self.batch.bind(field)
        kind = next(f["kind"] for f in self.batch.fields() if f["name"] == field)
        if kind == "derived copy":
            data = mujoco.MjData(self.model)
            for i in range(self.num_envs):
                applied = self._load_env_model(i)
                try:
                    mujoco.mj_setState(self.model, data, self.state[i], STATE)
                    mujoco.mj_forward(self.model, data)
                finally:
                    self._unload_env_model(applied)
                rows[i] = getattr(data, field)
        return rows

    # -- visualize_reward ------------------------------------------------------

    def _reward_materials(self) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
        ids = [[mujoco.mj_name2id(self.model, mujoco.mjtObj.mjOBJ_MATERIAL, name + suffix)
                for name in REWARD_MATERIALS] for suffix in ("", "_default", "_highlight")]
        if min(min(row) for row in ids) < 0:
            return None
        return tuple(np.array(row) for row in ids)  # type: ignore[return-value]

    def _recolour(self, reward: np.ndarray) -> None:
        """Each stepped environment's materials, as dm_control's Task.after_step sets them."""
        if not self.visualize_reward or self.materials is None:
            return
        stepped = self._stepped
        ids = range(self.num_envs) if stepped is None else np.flatnonzero(stepped)
        target, default, highlight = self.materials
        for i in ids:
            blend = np.clip(reward[i], 0.0, 1.0) ** 4
            colours = self.mat_rgba[i]
            colours[target] = blend * colours[highlight] + (1.0 - blend) * colours[default]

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
        self._recolour(reward)
        discount = self._task_discount()
        ended = np.zeros(self.num_envs, dtype=np.bool_) if discount is None else ~np.isnan(discount)
        discount = np.ones(self.num_envs) if discount is None else np.where(ended, discount, 1.0)
        # the task's time limit ends an episode with discount 1 whatever the task says
        at_limit = (np.zeros(self.num_envs, dtype=np.bool_) if self.task_steps is None
                    else self._control_steps() >= self.task_steps)
        discount[at_limit] = 1.0
        terminated = ended & (discount == 0) & ~at_limit
        last = ended | at_limit
        step_type = step_types(self.num_envs, StepType.MID)
        step_type[last] = StepType.LAST
        return reward, terminated, {DISCOUNT: discount, STEP_TYPE: step_type}

    def _control_steps(self) -> np.ndarray:
        """The control steps each environment's episode has run: its env steps (the pixel
        layer counts its repeats)."""
        return self._elapsed

    def _reset_info(self) -> dict[str, np.ndarray]:
        return {DISCOUNT: np.full(self.num_envs, None, dtype=object),
                STEP_TYPE: step_types(self.num_envs, StepType.FIRST)}

    def _complete(self, step: Any) -> Any:
        result = super()._complete(step)
        type_like_gymnasium(result.info)
        return result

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


class OneEnv:
    """The Batch as the watch of one environment's physics sees it: a field it expands
    is environment i's row alone, and set_const runs for that environment."""

    def __init__(self, batch: SuiteBatch, i: int):
        self.batch, self.i = batch, i

    def fields(self) -> list[dict[str, Any]]:
        return self.batch.fields()

    def expand(self, name: str, dtype: Any = None, **kwargs: Any) -> np.ndarray:
        return self.batch.expand(name, dtype, **kwargs)[self.i:self.i + 1]

    def set_const(self) -> None:
        self.batch.set_const(np.array([self.i]))

    def _preflight(self) -> None:
        self.batch._preflight()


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


class SuiteFrameRenderer(FrameRenderer):
    """The frames, each with its environment's material colours when visualize_reward
    recolours them per environment (mat_rgba: (N, nmat, 4), or None)."""

    mat_rgba: np.ndarray | None = None

    def _load(self, i: int, state_row: np.ndarray) -> None:
        if self.mat_rgba is not None:
            self.model.mat_rgba[:] = self.mat_rgba[i]
        super()._load(i, state_row)


class NamedRows:
    """A field of every environment, indexed after the environment axis by dm_control's
    names: rows[:, physics.named...[key]]."""

    def __init__(self, rows: np.ndarray, indexer: Any):
        self.rows, self._indexer = rows, indexer

    def __getitem__(self, key: Any) -> np.ndarray:
        index = self._indexer._convert_key(key)
        return self.rows[(slice(None), *(index if isinstance(index, tuple) else (index,)))]

    def __setitem__(self, key: Any, value: Any) -> None:
        index = self._indexer._convert_key(key)
        self.rows[(slice(None), *(index if isinstance(index, tuple) else (index,)))] = value

    def __repr__(self) -> str:
        return f"NamedRows({self.rows.shape}, names={list(self._indexer._axes[0]._names)})"


def get_field(model: mujoco.MjModel, name: str) -> Any:
    """A model array, or an mjOption member (expanded under its own name)."""
    return getattr(model, name) if hasattr(model, name) else getattr(model.opt, name)


def set_field(model: mujoco.MjModel, name: str, value: Any) -> None:
    if hasattr(model, name):
        getattr(model, name)[...] = value
        return
    current = getattr(model.opt, name)
    if isinstance(current, np.ndarray):
        current[...] = value
    else:
        setattr(model.opt, name, type(current)(np.asarray(value).item()))


def stat_of(model: mujoco.MjModel) -> np.ndarray:
    stat = model.stat
    return np.array([*(float(getattr(stat, name)) for name in STAT_FIELDS[:-1]), *stat.center])


def set_stat(model: mujoco.MjModel, values: np.ndarray) -> None:
    stat = model.stat
    for name, value in zip(STAT_FIELDS[:-1], values):
        setattr(stat, name, float(value))
    stat.center[:] = values[len(STAT_FIELDS) - 1:]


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
