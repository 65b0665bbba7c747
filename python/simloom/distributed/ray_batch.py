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
    """A call running on the shards; wait() collects every shard, then returns or raises."""

    def __init__(self, owner, refs, finish):
        self.owner, self.refs, self.finish = owner, refs, finish
        self.done = False
        self.result = self.error = None

    def wait(self):
        """The call's result; a Ctrl-C here leaves the shards running and this handle
        usable: wait() again collects them."""
        if not self.done:
            try:
                self.result = self.finish(self.owner.collect(self.refs))
            except Exception as exc:  # noqa: BLE001  (kept for a second wait())
                self.error = exc
            # only now: a KeyboardInterrupt above leaves the call to collect again
            self.done = True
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

    owner has bounds, lost (a set it adds to) and lost_error(shards, simulation_error).
    """
    replies, lost = gather(refs)
    owner.lost.update(lost)
    failed = [r.failed + owner.bounds[s] for s, r in replies.items() if r.failed is not None]
    messages = [m for r in replies.values() if r.failed is not None for m in r.messages]
    sim_error = errors.simulation_error(np.concatenate(failed), messages) if failed else None
    if lost:
        raise owner.lost_error(lost, sim_error)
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


class RayBatch:
    """num_sims simulations of model in contiguous shards, each a Batch in a Ray actor.

    Same calls as Batch with global ids (sorted int32/int64 arrays or bool masks); arrays move
    instead of being views: get/set and get_model/set_model gather and scatter rows. Results
    are bit for bit those of one local Batch, whatever the sharding.
    """

    def __init__(self, model, num_sims, num_shards=None, threads_per_shard=None, forward=False,
                 rne_post_constraint=False, timeout=PLACEMENT_TIMEOUT):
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
        self.start(actors, bounds, [t for t, _ in plan], forward, rne_post_constraint, timeout)

    def start(self, actors, bounds, threads, forward, rne_post_constraint, timeout):
        self.actors, self.bounds, self.threads = actors, np.asarray(bounds), list(threads)
        self.forward_after_step, self.rne_post_constraint = forward, rne_post_constraint
        self.lost, self.shapes = set(), {}
        self.saved = getattr(self, "saved", None)
        try:
            refs = {s: a.info.remote() for s, a in enumerate(actors)}
            wait_placed(refs, self.threads, timeout)
            self.info = self.collect(refs)
            self.check_shards()
        except BaseException:
            self.close()  # a failed construction holds no CPUs of the cluster
            raise

    def check_shards(self):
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
        return int(self.bounds[-1])

    @property
    def num_shards(self):
        return len(self.actors)

    @property
    def nstate(self):
        return self.info[0]["nstate"]

    # ---- collecting the shards' replies

    def sims_of(self, shards):
        return np.concatenate([np.arange(self.bounds[s], self.bounds[s + 1]) for s in shards])

    def lost_error(self, shards, simulation_error=None):
        shards = sorted(shards)
        return errors.ShardLostError(shards, self.sims_of(shards), self.saved is not None,
                                     simulation_error)

    def collect(self, refs):
        """{shard: value} once every shard in refs has answered; raises what the call hit."""
        return collect(self, refs)

    def submit(self, method, shard_args, finish=lambda values: None):
        """Runs method on each shard s of shard_args with its arguments, in parallel."""
        if self.lost:
            raise self.lost_error(self.lost)
        refs = {s: getattr(self.actors[s], method).remote(*args) for s, args in shard_args.items()}
        return Pending(self, refs, finish)

    def selected(self, ids, *args):
        """Per shard with selected simulations: (local ids, *args)."""
        split = Split(parse_ids(ids, self.num_sims), self.bounds)
        return split, {s: (split.local(s),) + args for s in range(self.num_shards) if split.size(s)}

    def physics(self, method, selected, shard_args=None, finish=lambda values: None):
        """submit after every shard of selected ({shard: (local ids,)}) passed the checks its
        Batch makes before a call; shard_args default to selected.

        One shard refusing would otherwise leave the others to run the call, and a retry
        would run them twice: a refused call changes no shard, as in a local Batch.
        """
        if self.lost:
            raise self.lost_error(self.lost)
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

    def step_async(self, nstep=1, ids=None, history=False):
        """step on the shards in parallel; the handle's wait() returns what step returns."""
        if nstep < 1:
            raise ValueError("nstep must be >= 1")  # as Batch says, also when no shard is called
        _, selected = self.selected(ids)

        def finish(values):
            if not history:
                return None
            rows = [values[s] for s in sorted(values)]
            return np.concatenate(rows) if rows else np.empty((0, nstep, self.nstate))
        return self.physics("step", selected, {s: (nstep, local, bool(history))
                                               for s, (local,) in selected.items()}, finish)

    def step(self, nstep=1, ids=None, history=False):
        """nstep mj_step per selected simulation; with history, the (sims, nstep, nstate) states."""
        return self.step_async(nstep, ids, history).wait()

    def forward(self, ids=None):
        self.physics("forward", self.selected(ids)[1]).wait()

    def reset(self, ids=None, keyframe=-1):
        selected = self.selected(ids)[1]
        self.physics("reset", selected, {s: a + (keyframe,) for s, a in selected.items()}).wait()

    def set_const(self, ids=None):
        self.physics("set_const", self.selected(ids)[1]).wait()

    # ---- fields: gathered and scattered

    def gather(self, name, ids, model, asset=False):
        split = Split(parse_ids(ids, self.num_sims), self.bounds)
        # every shard binds (or expands) the field, as Batch.bind does for all simulations
        shard_args = {s: (name, split.local(s), model, asset) for s in range(self.num_shards)}
        return self.submit("get", shard_args,
                           lambda values: np.concatenate([values[s] for s in sorted(values)])).wait()

    def scatter(self, name, values, ids, model, asset=False):
        split = Split(parse_ids(ids, self.num_sims), self.bounds)
        key = (name, model, asset)
        if key not in self.shapes:
            self.shapes[key] = tuple(self.submit(
                "row_shape", {0: (name, model, asset)}, lambda v: v[0]).wait())
        values = np.broadcast_to(np.asarray(values), (split.count,) + self.shapes[key])
        shard_args = {s: (name, values[split.rows(s)], split.local(s), model, asset)
                      for s in range(self.num_shards)}
        self.submit("set", shard_args).wait()

    def get(self, name, ids=None):
        """A copy of a bound mjData field (or "state"): (num_sims, ...) or (len(ids), ...) rows."""
        return self.gather(name, ids, False)

    def set(self, name, values, ids=None):
        """Writes a bound mjData field (or "state") for every or the selected simulations."""
        self.scatter(name, values, ids, False)

    def get_model(self, name, ids=None, *, asset=False):
        """A copy of an expanded mjModel/mjOption field's per-simulation values.

        asset=True as for Batch.expand: hfield_data, a height field per simulation."""
        return self.gather(name, ids, True, asset)

    def set_model(self, name, values, ids=None, *, asset=False):
        self.scatter(name, values, ids, True, asset)

    # ---- queries: whole (num_sims, ...) arrays; rows outside ids are zero

    def rays(self, pnt, vec, geomgroup=None, flg_static=True, bodyexclude=None, ids=None):
        """(dist, geomid, normal) of mj_ray for (num_sims, nray, 3) origins pnt and directions vec."""
        pnt, vec = self.rows_of(pnt, "pnt"), self.rows_of(vec, "vec")
        _, shard_args = self.selected(ids)
        shard_args = {s: (pnt[self.shard_rows(s)], vec[self.shard_rows(s)], geomgroup, flg_static,
                          bodyexclude, local) for s, (local,) in shard_args.items()}
        dist = np.zeros(pnt.shape[:2], pnt.dtype)
        geomid = np.zeros(pnt.shape[:2], np.int32)
        normal = np.zeros(pnt.shape, pnt.dtype)
        return self.submit("rays", shard_args,
                           lambda v: self.fill((dist, geomid, normal), v)).wait()

    def jac(self, point, body, ids=None):
        """(jacp, jacr) of mj_jac, (num_sims, 3, nv) each, for a point and body per simulation."""
        point, body = self.rows_of(point, "point"), self.rows_of(body, "body")
        _, shard_args = self.selected(ids)
        shard_args = {s: (point[self.shard_rows(s)], body[self.shard_rows(s)], self.nv, local)
                      for s, (local,) in shard_args.items()}
        jacp = np.zeros((self.num_sims, 3, self.nv), point.dtype)
        jacr = np.zeros((self.num_sims, 3, self.nv), point.dtype)
        return self.submit("jac", shard_args, lambda v: self.fill((jacp, jacr), v)).wait()

    def rows_of(self, array, name):
        array = np.asarray(array)
        if array.ndim < 1 or len(array) != self.num_sims:
            raise ValueError(f"{name} must have num_sims rows")
        return array

    def shard_rows(self, s):
        return slice(int(self.bounds[s]), int(self.bounds[s + 1]))

    def fill(self, outputs, values):
        for s, parts in values.items():
            for out, part in zip(outputs, parts):
                out[self.shard_rows(s)] = part
        return outputs

    # ---- checkpoints and recovery

    def checkpoint(self):
        """Keeps every shard's pickled Batch in Ray's object store, replacing the last one.

        The blobs pass through this process and are put from here: an object lives where it
        was put, so the checkpoint of a shard does not die with that shard's node.
        """
        blobs = self.submit("dumps", {s: () for s in range(self.num_shards)}, dict).wait()
        self.saved = [ray.put(blobs[s]) for s in range(self.num_shards)]

    def recover(self, threads_per_shard=None, timeout=PLACEMENT_TIMEOUT):
        """Rebuilds every lost shard from the last checkpoint; returns the shards rebuilt.

        threads_per_shard: the rebuilt shards' threads (and CPUs), by default as before. A
        shard not placed within timeout seconds raises TimeoutError and stays lost, so
        that recover can be called again.
        """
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
        self.collect(refs)
        return rebuilt

    def save(self, path):
        """Takes a checkpoint and writes it to path."""
        self.checkpoint()
        header = {"bounds": self.bounds.tolist(), "threads": self.threads, "nv": self.nv,
                  "forward": self.forward_after_step,
                  "rne_post_constraint": self.rne_post_constraint}
        storage.write(path, header, ray.get(self.saved))

    @classmethod
    def load(cls, path, threads_per_shard=None, timeout=PLACEMENT_TIMEOUT):
        """A RayBatch of the shards saved at path, spread over the cluster; path's checkpoint.

        threads_per_shard: each shard's threads (and CPUs), by default as saved. The file's
        header is checked against what its shards hold; any mismatch is one ValueError.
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
        self.start(actors, header["bounds"], threads, header["forward"],
                   header["rne_post_constraint"], timeout)
        return self

    def close(self):
        """Ends the shards' actors."""
        for actor in self.actors:
            ray.kill(actor)
        self.actors = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
