"""RayBatch: the simulations of one Batch split into contiguous shards, one Ray actor each."""

import pickle

import numpy as np
import ray
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

from simloom._rules import parse_ids
from simloom.distributed import errors, storage
from simloom.distributed.selection import Split, shard_bounds
from simloom.distributed.shard import Shard

# failures of a shard itself, not of the call: its actor, its node or its result is gone
LOST = (ray.exceptions.RayActorError, ray.exceptions.ObjectLostError)
NO_CHECKPOINT = "no checkpoint to recover from: call checkpoint() before the shards are lost"
# seconds that construction, load and recover wait for the shards' actors to be placed
# and built; an autoscaling cluster may need a minute to add a node
PLACEMENT_TIMEOUT = 120.0

ShardActor = ray.remote(Shard)


class Pending:
    """A call running on the shards, as Batch.step_async's AsyncStep: done() and wait().

    RayBatch makes it; it is not made by hand.

    Args:
      owner: the RayBatch whose shards run the call.
      refs: {shard: Ray ObjectRef} of the call's replies.
      finish: called with the replies once all are in; its result is wait()'s.
    """

    def __init__(self, owner, refs, finish):
        self.owner, self.refs, self.finish = owner, refs, finish
        self.collected = False
        self.result = self.error = None

    def done(self):
        """Whether every shard has answered (wait() then returns at once).

        Returns:
          bool.
        """
        if self.collected:
            return True
        _, pending = ray.wait(list(self.refs.values()), num_returns=len(self.refs), timeout=0)
        return not pending

    def wait(self):
        """Waits for every shard, then returns the call's result or raises its error.

        A Ctrl-C here leaves the shards running and this handle usable: wait() again
        collects them. Every later wait() returns or raises the same.

        Returns:
          None for the physics calls (step_async fills its history array, if any).

        Raises:
          simloom.SimulationError: simulations failed, named by their global ids.
          ShardLostError: a shard's actor or node died.
        """
        if not self.collected:
            try:
                self.result = self.finish(self.owner._collect(self.refs))
            except Exception as exc:  # noqa: BLE001  (kept for a second wait())
                self.error = exc
            # only now: a KeyboardInterrupt above leaves the call to collect again
            self.collected = True
        if self.error is not None:
            raise self.error
        return self.result


def gather(refs):
    """({shard: Reply}, [lost shards]) once every shard in refs has answered."""
    replies, lost = {}, []
    for s, ref in refs.items():
        try:
            replies[s] = ray.get(ref)
        except LOST:
            lost.append(s)
    return replies, lost


def collect(owner, refs):
    """{shard: value} once every shard in refs has answered; raises what the call hit.

    owner has bounds, lost (a set it adds to) and _lost_error(shards, simulation_error).
    """
    replies, lost = gather(refs)
    owner.lost.update(lost)
    failed = [r.failed + owner.bounds[s] for s, r in replies.items() if r.failed is not None]
    messages = [m for r in replies.values() if r.failed is not None for m in r.messages]
    sim_error = errors.simulation_error(np.concatenate(failed), messages) if failed else None
    if lost:
        raise owner._lost_error(lost, sim_error)
    for s, r in replies.items():
        if r.error is not None:
            raise errors.with_global_ids(r.error, int(owner.bounds[s]))
    if sim_error is not None:
        raise sim_error
    return {s: r.value for s, r in replies.items()}


def free_cpus():
    """{node id: CPUs free now} of the cluster's nodes (None where Ray cannot tell)."""
    try:
        per_node = ray._private.state.available_resources_per_node()
    except Exception:  # noqa: BLE001  (a Ray without it: ask each node for its total)
        return None
    return {node: float(resources.get("CPU", 0)) for node, resources in per_node.items()}


def placements(num_shards, threads_per_shard):
    """(threads, actor options) per shard: what the cluster can give now.

    By default one shard per alive node with a free CPU, preferring that node, with its
    free CPUs as threads; with num_shards, spread shards sharing the free CPUs.
    """
    if num_shards is not None and num_shards < 1:
        raise ValueError("num_shards must be >= 1")
    if threads_per_shard is not None and threads_per_shard < 1:
        raise ValueError("threads_per_shard must be >= 1")
    if num_shards is None:
        free = free_cpus()
        nodes = [n for n in ray.nodes() if n["Alive"] and n["Resources"].get("CPU", 0) >= 1]
        spare = [n for n in nodes if free is None or free.get(n["NodeID"], 0) >= 1]
        # every node busy: ask anyway, and let the timeout say what was not placed
        nodes = spare or nodes
        return [(threads_per_shard or max(1, int(n["Resources"]["CPU"] if free is None
                                                 else free.get(n["NodeID"], 1))),
                 NodeAffinitySchedulingStrategy(n["NodeID"], soft=True)) for n in nodes]
    cpus = ray.available_resources().get("CPU", 0)
    threads = threads_per_shard or max(1, int(cpus) // num_shards)
    return [(threads, "SPREAD")] * num_shards


def wait_placed(refs, threads, timeout):
    """Waits for refs, one per new shard s; TimeoutError naming the shards not yet built."""
    if timeout is not None and timeout <= 0:
        raise ValueError("timeout must be > 0 (or None: wait for ever)")
    _, pending = ray.wait(list(refs.values()), num_returns=len(refs), timeout=timeout)
    if not pending:
        return
    pending = set(pending)
    late = [s for s, ref in refs.items() if ref in pending]
    asked = sorted({threads[s] for s in late})
    total = ray.cluster_resources().get("CPU", 0)
    free = ray.available_resources().get("CPU", 0)
    raise TimeoutError(
        f"shard{'s' if len(late) > 1 else ''} {errors.ranges(late)} not placed and started "
        f"within {timeout:g} s: each asks for {' or '.join(map(str, asked))} "
        f"CPU{'s' if asked[-1] > 1 else ''} (its threads) and "
        f"the cluster has {total:g} CPUs, {free:g} of them free; ask for fewer "
        "threads_per_shard or shards, free some CPUs, or pass a longer timeout")


CLOSED = "this RayBatch is closed: its shards' actors have ended"


def check_output(array, name, shape, dtype):
    """ValueError unless array is a writable ndarray of shape and dtype (or None)."""
    if array is None:
        return
    if not isinstance(array, np.ndarray) or array.shape != shape or array.dtype != dtype or \
            not array.flags.writeable:
        raise ValueError(f"{name} must be a writable {shape} {np.dtype(dtype).name} array")


class RayBatch:
    """num_sims simulations of model in contiguous shards, each a Batch in a Ray actor.

    Same calls as Batch, with the same arguments, and global ids (sorted int32/int64
    arrays or bool masks); arrays move instead of being views: get/set and
    get_model/set_model gather and scatter rows. Results are bit for bit those of one
    local Batch, whatever the sharding. After close(), every call raises RuntimeError.

    Args:
      model: mujoco.MjModel, copied into every shard.
      num_sims: int >= 1, the number of simulations.
      num_shards: int >= 1, or None for one shard per alive node with a free CPU.
      threads_per_shard: int >= 1, each shard's Batch threads (and Ray CPUs); None for
        the node's free CPUs (or the cluster's shared between num_shards).
      forward: bool, as Batch's forward.
      rne_post_constraint: bool, as Batch's rne_post_constraint.
      timeout: float seconds to wait for the shards to be placed and built, or None.

    Raises:
      ValueError: num_sims, num_shards or threads_per_shard out of range.
      TimeoutError: shards not placed within timeout (the ones made are ended).
    """

    def __init__(self, model, num_sims, *, num_shards=None, threads_per_shard=None,
                 forward=False, rne_post_constraint=False, timeout=PLACEMENT_TIMEOUT):
        if num_sims < 1:
            raise ValueError("num_sims must be >= 1")
        if not ray.is_initialized():
            ray.init()
        plan = placements(num_shards, threads_per_shard)
        if not plan:
            raise RuntimeError("no alive node of the Ray cluster has a CPU")
        bounds = shard_bounds(num_sims, [threads for threads, _ in plan])
        source = ray.put(pickle.dumps(model))
        actors = [ShardActor.options(num_cpus=threads, scheduling_strategy=where).remote(
                      source, int(bounds[s + 1] - bounds[s]), threads, forward, rne_post_constraint)
                  for s, (threads, where) in enumerate(plan)]
        self.nv = model.nv
        self._start(actors, bounds, [t for t, _ in plan], forward, rne_post_constraint, timeout)

    def _start(self, actors, bounds, threads, forward, rne_post_constraint, timeout):
        self.actors, self.bounds, self.threads = actors, np.asarray(bounds), list(threads)
        self.forward_after_step, self.rne_post_constraint = forward, rne_post_constraint
        self.lost, self.shapes, self.closed = set(), {}, False
        self.saved = getattr(self, "saved", None)
        try:
            refs = {s: a.info.remote() for s, a in enumerate(actors)}
            wait_placed(refs, self.threads, timeout)
            self.info = self._collect(refs)
            self._check_shards()
        except BaseException:
            self.close()  # a failed construction holds no CPUs of the cluster
            raise

    def _check_shards(self):
        """ValueError unless every shard holds the simulations and model the layout says."""
        for s, info in sorted(self.info.items()):
            size = int(self.bounds[s + 1] - self.bounds[s])
            if info["num_sims"] != size or info["nv"] != self.nv or \
                    info["nstate"] != self.info[0]["nstate"]:
                raise ValueError(
                    f"saved RayBatch does not match its shards: shard {s} should hold {size} "
                    f"simulations with nv {self.nv} and holds {info['num_sims']} with nv "
                    f"{info['nv']}")

    # ---- properties

    @property
    def num_sims(self):
        """int: the number of simulations."""
        return int(self.bounds[-1])

    @property
    def num_shards(self):
        """int: the number of shards (0 once closed)."""
        return len(self.actors)

    @property
    def nstate(self):
        """int: the length of a simulation's integration state."""
        return self.info[0]["nstate"]

    # ---- collecting the shards' replies

    def _sims_of(self, shards):
        return np.concatenate([np.arange(self.bounds[s], self.bounds[s + 1]) for s in shards])

    def _lost_error(self, shards, simulation_error=None):
        shards = sorted(shards)
        return errors.ShardLostError(shards, self._sims_of(shards), self.saved is not None,
                                     simulation_error)

    def _collect(self, refs):
        """{shard: value} once every shard in refs has answered; raises what the call hit."""
        return collect(self, refs)

    def _usable(self):
        """Raises unless the shards can take a call: not closed, none lost."""
        if self.closed:
            raise RuntimeError(CLOSED)
        if self.lost:
            raise self._lost_error(self.lost)

    def _submit(self, method, shard_args, finish=lambda values: None):
        """Runs method on each shard s of shard_args with its arguments, in parallel."""
        self._usable()
        refs = {s: getattr(self.actors[s], method).remote(*args) for s, args in shard_args.items()}
        return Pending(self, refs, finish)

    def _split(self, ids):
        if self.closed:    # before the ids: a closed batch says so whatever it is given
            raise RuntimeError(CLOSED)
        return Split(parse_ids(ids, self.num_sims), self.bounds)

    def _selected(self, ids, *args):
        """Per shard with selected simulations: (local ids, *args)."""
        split = self._split(ids)
        return split, {s: (split.local(s),) + args for s in range(self.num_shards) if split.size(s)}

    def _physics(self, method, selected, shard_args=None, finish=lambda values: None):
        """submit after every shard of selected ({shard: (local ids,)}) passed the checks its
        Batch makes before a call; shard_args default to selected.

        One shard refusing would otherwise leave the others to run the call, and a retry
        would run them twice: a refused call changes no shard, as in a local Batch.
        """
        self._usable()
        checks = {s: self.actors[s].preflight.remote(*args) for s, args in selected.items()}
        replies, lost = gather(checks)
        for s, r in replies.items():
            if r.error is not None:
                self.lost.update(lost)
                raise errors.with_global_ids(r.error, int(self.bounds[s]))
        # a shard lost meanwhile: the others run the call, as they would have had it died
        # during the call, and collecting its failed check names it lost
        shard_args = selected if shard_args is None else shard_args
        refs = {s: checks[s] if s in lost else getattr(self.actors[s], method).remote(*args)
                for s, args in shard_args.items()}
        return Pending(self, refs, finish)

    # ---- calls

    def step_async(self, ids=None, nstep=1, *, history=None):
        """Starts step(ids, nstep, history) on the shards and returns a handle at once.

        Args:
          ids: None (every simulation), sorted unique int32/int64 global ids, or a
            (num_sims,) bool mask.
          nstep: int >= 1, mj_step calls per simulation.
          history: None, or a writable (len(ids), nstep, nstate) float64 array that
            wait() fills with each selected simulation's state after every substep.

        Returns:
          Pending: done() says whether the shards finished, wait() collects them.

        Raises:
          ValueError: bad ids, nstep or history, or a shard's Batch refused the call
            (before any shard runs).
          RuntimeError: the RayBatch is closed.
          ShardLostError: a shard was lost before.
        """
        if nstep < 1:
            raise ValueError("nstep must be >= 1")  # as Batch says, also when no shard is called
        split, selected = self._selected(ids)
        check_output(history, "history", (split.count, nstep, self.nstate), np.float64)

        def finish(values):
            if history is not None:
                for s, rows in values.items():
                    history[split.rows(s)] = rows
        return self._physics("step", selected, {s: (nstep, local, history is not None)
                                               for s, (local,) in selected.items()}, finish)

    def step(self, ids=None, nstep=1, history=None):
        """nstep mj_step calls per selected simulation, the shards in parallel.

        Args:
          ids: None (every simulation), sorted unique int32/int64 global ids, or a
            (num_sims,) bool mask.
          nstep: int >= 1.
          history: None, or a writable (len(ids), nstep, nstate) float64 array filled
            with each selected simulation's state after every substep, in
            get("state") order.

        Returns:
          None.

        Raises:
          ValueError: bad ids, nstep or history, or a shard's Batch refused the call.
          simloom.SimulationError: simulations failed (global ids); the others ran.
          RuntimeError: the RayBatch is closed.
          ShardLostError: a shard's actor or node died.
        """
        return self.step_async(ids, nstep, history=history).wait()

    def forward(self, ids=None):
        """mj_forward for the selected simulations.

        Args:
          ids: None, sorted unique int32/int64 global ids, or a (num_sims,) bool mask.

        Raises:
          ValueError: bad ids, or a shard's Batch refused the call (before any shard runs).
          simloom.SimulationError: simulations failed (global ids); the others ran.
          RuntimeError: the RayBatch is closed.
          ShardLostError: a shard's actor or node died.
        """
        self._physics("forward", self._selected(ids)[1]).wait()

    def reset(self, ids=None, keyframe=-1):
        """mj_resetData, or mj_resetDataKeyframe when keyframe >= 0, then mj_forward.

        Args:
          ids: None, sorted unique int32/int64 global ids, or a (num_sims,) bool mask.
          keyframe: int, a keyframe id or -1.

        Raises:
          ValueError: bad ids, or a shard's Batch refused the call (before any shard runs).
          simloom.SimulationError: simulations failed (global ids); the others ran.
          RuntimeError: the RayBatch is closed.
          ShardLostError: a shard's actor or node died.
        """
        selected = self._selected(ids)[1]
        self._physics("reset", selected, {s: a + (keyframe,) for s, a in selected.items()}).wait()

    def set_const(self, ids=None):
        """mj_setConst for each selected simulation on its own expanded fields.

        Args:
          ids: None, sorted unique int32/int64 global ids, or a (num_sims,) bool mask.

        Raises:
          ValueError: bad ids, or a shard's Batch refused the call (before any shard runs).
          simloom.SimulationError: simulations failed (global ids); the others ran.
          RuntimeError: the RayBatch is closed.
          ShardLostError: a shard's actor or node died.
        """
        self._physics("set_const", self._selected(ids)[1]).wait()

    # ---- fields: gathered and scattered

    def _gather(self, name, ids, model, asset=False):
        split = self._split(ids)
        # every shard binds (or expands) the field, as Batch.bind does for all simulations
        shard_args = {s: (name, split.local(s), model, asset) for s in range(self.num_shards)}
        return self._submit("get", shard_args,
                           lambda values: np.concatenate([values[s] for s in sorted(values)])).wait()

    def _scatter(self, name, values, ids, model, asset=False):
        split = self._split(ids)
        self._usable()
        key = (name, model, asset)
        if key not in self.shapes:
            self.shapes[key] = tuple(self._submit(
                "row_shape", {0: (name, model, asset)}, lambda v: v[0]).wait())
        values = np.broadcast_to(np.asarray(values), (split.count,) + self.shapes[key])
        shard_args = {s: (name, values[split.rows(s)], split.local(s), model, asset)
                      for s in range(self.num_shards)}
        self._submit("set", shard_args).wait()

    def get(self, name, ids=None):
        """A copy of a bound mjData field (or "state") of every or the selected simulations.

        Args:
          name: str, a name Batch.bind accepts.
          ids: None, sorted unique int32/int64 global ids, or a (num_sims,) bool mask.

        Returns:
          numpy.ndarray (num_sims, ...) or (len(ids), ...), the field's native dtype.

        Raises:
          ValueError: an unknown field or bad ids.
          RuntimeError: the RayBatch is closed.
        """
        return self._gather(name, ids, False)

    def set(self, name, values, ids=None):
        """Writes a bound mjData field (or "state") of every or the selected simulations.

        Args:
          name: str, a name Batch.bind accepts.
          values: array-like broadcast to (num_sims, ...) or (len(ids), ...).
          ids: None, sorted unique int32/int64 global ids, or a (num_sims,) bool mask.

        Raises:
          ValueError: an unknown field, bad ids or values that do not broadcast.
          RuntimeError: the RayBatch is closed.
        """
        self._scatter(name, values, ids, False)

    def get_model(self, name, ids=None, *, asset=False):
        """A copy of an expanded mjModel/mjOption field's per-simulation values.

        Args:
          name: str, a name Batch.expand accepts.
          ids: None, sorted unique int32/int64 global ids, or a (num_sims,) bool mask.
          asset: bool, as for Batch.expand: hfield_data, a height field per simulation.

        Returns:
          numpy.ndarray (num_sims, ...) or (len(ids), ...), the field's native dtype.

        Raises:
          ValueError: an unknown field or bad ids.
          RuntimeError: the RayBatch is closed.
        """
        return self._gather(name, ids, True, asset)

    def set_model(self, name, values, ids=None, *, asset=False):
        """Writes an expanded mjModel/mjOption field of every or the selected simulations.

        Args:
          name: str, a name Batch.expand accepts.
          values: array-like broadcast to (num_sims, ...) or (len(ids), ...).
          ids: None, sorted unique int32/int64 global ids, or a (num_sims,) bool mask.
          asset: bool, as for Batch.expand.

        Raises:
          ValueError: an unknown field, bad ids or values that do not broadcast.
          RuntimeError: the RayBatch is closed.
        """
        self._scatter(name, values, ids, True, asset)

    # ---- queries: filled in place, as Batch fills them; rows outside ids untouched

    def rays(self, pnt, vec, dist, geomid=None, normal=None, geomgroup=None, flg_static=True,
             bodyexclude=None, ids=None):
        """mj_ray for every ray of every (or every selected) simulation.

        Args:
          pnt: (num_sims, nray, 3) float32 or float64 origins in the world frame.
          vec: (num_sims, nray, 3) directions, pnt's dtype.
          dist: writable (num_sims, nray) array of pnt's dtype, filled: -1 for no hit.
          geomid: None or a writable (num_sims, nray) int32 array, filled.
          normal: None or a writable (num_sims, nray, 3) array of pnt's dtype, filled.
          geomgroup: None or mj_ray's six-entry uint8 mask.
          flg_static: bool, whether static geoms are hit.
          bodyexclude: None or (nray,) int32 body ids (-1 for none).
          ids: None, sorted unique int32/int64 global ids, or a (num_sims,) bool mask;
            rows outside ids are left as they are.

        Raises:
          ValueError: arrays of the wrong shape or dtype, or bad ids.
          RuntimeError: the RayBatch is closed.
        """
        pnt, vec = self._rows_of(pnt, "pnt"), self._rows_of(vec, "vec")
        check_output(dist, "dist", pnt.shape[:2], pnt.dtype)
        if dist is None:
            raise ValueError("dist must be a writable array, not None")
        check_output(geomid, "geomid", pnt.shape[:2], np.int32)
        check_output(normal, "normal", pnt.shape, pnt.dtype)
        split, shard_args = self._selected(ids)
        shard_args = {s: (pnt[self._shard_rows(s)], vec[self._shard_rows(s)], geomgroup, flg_static,
                          bodyexclude, local) for s, (local,) in shard_args.items()}
        self._submit("rays", shard_args,
                    lambda v: self._fill(split, (dist, geomid, normal), v)).wait()

    def jac(self, jacp, jacr, point, body, ids=None):
        """mj_jac for one point per simulation.

        Args:
          jacp: None or a writable (num_sims, 3, nv) array of point's dtype, filled with
            the translational Jacobians.
          jacr: None or the same, filled with the rotational Jacobians.
          point: (num_sims, 3) float32 or float64 points in the world frame.
          body: (num_sims,) int32, the body each point moves with.
          ids: None, sorted unique int32/int64 global ids, or a (num_sims,) bool mask;
            rows outside ids are left as they are.

        Raises:
          ValueError: arrays of the wrong shape or dtype, or bad ids.
          RuntimeError: the RayBatch is closed.
        """
        point, body = self._rows_of(point, "point"), self._rows_of(body, "body")
        for out, name in ((jacp, "jacp"), (jacr, "jacr")):
            check_output(out, name, (self.num_sims, 3, self.nv), point.dtype)
        split, shard_args = self._selected(ids)
        shard_args = {s: (point[self._shard_rows(s)], body[self._shard_rows(s)], self.nv, local)
                      for s, (local,) in shard_args.items()}
        self._submit("jac", shard_args, lambda v: self._fill(split, (jacp, jacr), v)).wait()

    def _rows_of(self, array, name):
        array = np.asarray(array)
        if array.ndim < 1 or len(array) != self.num_sims:
            raise ValueError(f"{name} must have num_sims rows")
        return array

    def _shard_rows(self, s):
        return slice(int(self.bounds[s]), int(self.bounds[s + 1]))

    def _fill(self, split, outputs, values):
        """Writes each shard's rows of its selected simulations into outputs (None skipped)."""
        for s, parts in values.items():
            local = slice(None) if split.local(s) is None else split.local(s)
            for out, part in zip(outputs, parts):
                if out is not None:
                    out[split.sims(s)] = part[local]


    # ---- checkpoints and recovery

    def checkpoint(self):
        """Keeps every shard's pickled Batch in Ray's object store, replacing the last one.

        The blobs pass through this process and are put from here: an object lives where it
        was put, so the checkpoint of a shard does not die with that shard's node.

        Raises:
          RuntimeError: the RayBatch is closed.
          ShardLostError: a shard's actor or node died.
        """
        blobs = self._submit("dumps", {s: () for s in range(self.num_shards)}, dict).wait()
        self.saved = [ray.put(blobs[s]) for s in range(self.num_shards)]

    def recover(self, *, threads_per_shard=None, timeout=PLACEMENT_TIMEOUT):
        """Rebuilds every lost shard from the last checkpoint.

        Args:
          threads_per_shard: int >= 1, the rebuilt shards' threads (and CPUs), or None
            for those they had.
          timeout: float seconds to wait for them to be placed, or None.

        Returns:
          list[int]: the shards rebuilt, ascending (empty when none was lost).

        Raises:
          RuntimeError: the RayBatch is closed, or no checkpoint was taken.
          TimeoutError: a shard was not placed within timeout; it stays lost, and
            recover can be called again.
        """
        if self.closed:
            raise RuntimeError(CLOSED)
        rebuilt = sorted(self.lost)
        if rebuilt and self.saved is None:
            raise RuntimeError(NO_CHECKPOINT)
        if threads_per_shard is not None and threads_per_shard < 1:
            raise ValueError("threads_per_shard must be >= 1")
        threads = {s: threads_per_shard or self.threads[s] for s in rebuilt}
        for s in rebuilt:
            ray.kill(self.actors[s])  # a shard that lost only its result may still run
        # soft: the node it ran on may be the one that died
        fresh = {s: ShardActor.options(num_cpus=threads[s], scheduling_strategy="SPREAD").remote(
                     self.saved[s], 0, threads[s]) for s in rebuilt}
        refs = {s: actor.info.remote() for s, actor in fresh.items()}
        try:
            wait_placed(refs, threads, timeout)
        except BaseException:
            for actor in fresh.values():
                ray.kill(actor)
            raise
        for s, actor in fresh.items():
            self.actors[s], self.threads[s] = actor, threads[s]
        self.lost = set()
        self._collect(refs)
        return rebuilt

    def save(self, path):
        """Takes a checkpoint and writes it to path.

        Args:
          path: str or os.PathLike, the file written (replaced whole, or left as it was).

        Raises:
          RuntimeError: the RayBatch is closed.
          ShardLostError: a shard's actor or node died.
          OSError: the file could not be written.
        """
        self.checkpoint()
        header = {"bounds": self.bounds.tolist(), "threads": self.threads, "nv": self.nv,
                  "forward": self.forward_after_step,
                  "rne_post_constraint": self.rne_post_constraint}
        storage.write(path, header, ray.get(self.saved))

    @classmethod
    def load(cls, path, *, threads_per_shard=None, timeout=PLACEMENT_TIMEOUT):
        """A RayBatch of the shards saved at path, spread over the cluster.

        Args:
          path: str or os.PathLike, a file save() wrote; it is the new checkpoint.
          threads_per_shard: int >= 1, each shard's threads (and CPUs), or None as saved.
          timeout: float seconds to wait for the shards to be placed, or None.

        Returns:
          RayBatch.

        Raises:
          ValueError: a damaged file, or a header that does not match its shards.
          TimeoutError: shards not placed within timeout.
        """
        header, blobs = storage.read(path)
        for blob in blobs:   # in this process, before any actor: only Batches are loaded
            storage.snapshot_of(blob)
        if threads_per_shard is not None and threads_per_shard < 1:
            raise ValueError("threads_per_shard must be >= 1")
        if not ray.is_initialized():
            ray.init()
        self = cls.__new__(cls)
        threads = [threads_per_shard or t for t in header["threads"]]
        self.saved, self.nv = [ray.put(b) for b in blobs], header["nv"]
        actors = [ShardActor.options(num_cpus=t, scheduling_strategy="SPREAD").remote(ref, 0, t)
                  for t, ref in zip(threads, self.saved)]
        self._start(actors, header["bounds"], threads, header["forward"],
                   header["rne_post_constraint"], timeout)
        return self

    def close(self):
        """Ends the shards' actors; every later call raises RuntimeError. Idempotent."""
        for actor in self.actors:
            ray.kill(actor)
        self.actors, self.closed = [], True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
