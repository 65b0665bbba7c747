"""RayBatch against one local Batch on this machine: per-call overhead, throughput,
bytes per call and per-shard latency, for Gymnasium's ant.

    python bench/distributed.py               # N 4096 and 65536, nstep 1, 10, 100
    python bench/distributed.py --quick       # N 4096 only, a smoke run

A call longer than --budget seconds is timed once. Every system runs on the same CPUs (the first --cpus usable ones; Ray's processes
inherit the mask from this one): the local Batch with all of them as threads, a
RayBatch of k shards with cpus / k threads each. Each timed call starts from the
same start states (restored untimed). Writes a table to stdout and
bench/results/distributed.json. The machine is shared: read spreads, not digits.
"""

import argparse
import importlib.util
import json
import os
import pickle
import platform
import shutil
import sys
import tempfile
import time

import mujoco
import numpy as np
import ray

import simloom
from simloom.distributed import RayBatch

SHARDS = (1, 2, 4)


def ant():
    assets = os.path.join(importlib.util.find_spec("gymnasium").submodule_search_locations[0],
                          "envs", "mujoco", "assets")
    return mujoco.MjModel.from_xml_path(os.path.join(assets, "ant.xml"))


def start_states(model, n, seed=0):
    """N distinct start states: the reset state with random velocities and controls."""
    rng = np.random.default_rng(seed)
    batch = simloom.Batch(model, n, 1)
    batch.bind("qvel")[:] = rng.normal(scale=0.1, size=(n, model.nv))
    batch.bind("ctrl")[:] = rng.uniform(-1, 1, (n, model.nu))
    return batch.bind("state").copy()


def payload(obj):
    """Bytes that obj takes pickled with protocol 5 (what Ray's serializer moves, about)."""
    buffers = []
    head = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    return len(head) + sum(memoryview(b).nbytes for b in buffers)


class Local:
    def __init__(self, model, start, cpus):
        self.name, self.start = "local Batch", start
        self.batch = simloom.Batch(model, len(start), cpus)
        self.state = self.batch.bind("state")
        self.ctrl = self.batch.bind("ctrl")

    def reset(self):
        self.state[:] = self.start

    def step(self, nstep):
        self.batch.step(None, nstep)

    def loop(self, nstep, ctrl):
        """One step of a control loop: controls in, states out."""
        self.ctrl[:] = ctrl
        self.batch.step(None, nstep)
        return self.state.copy()

    def empty(self):
        pass

    def close(self):
        pass


class Sharded:
    def __init__(self, model, start, cpus, shards):
        self.name, self.start = f"RayBatch {shards}x{cpus // shards}", start
        self.remote = RayBatch(model, len(start), num_shards=shards,
                               threads_per_shard=cpus // shards)
        self.none = np.empty(0, np.int64)

    def reset(self):
        self.remote.set("state", self.start)

    def step(self, nstep):
        """Times each shard from submission to its reply."""
        t0 = time.perf_counter()
        handle = self.remote.step_async(nstep=nstep)
        rest, ready = list(handle.refs.values()), []
        while rest:
            done, rest = ray.wait(rest, num_returns=1)
            ready.append(time.perf_counter() - t0)
        handle.wait()
        return ready

    def loop(self, nstep, ctrl):
        self.remote.set("ctrl", ctrl)
        self.remote.step(nstep=nstep)
        return self.remote.get("state")

    def empty(self):
        """A call that does nothing on every shard: the fixed cost of a round trip."""
        self.remote.get("time", self.none)

    def close(self):
        self.remote.close()


def timed(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return times


def measure(system, n, nstep, ctrl, budget):
    """Median of repeated calls; a call longer than the budget is timed once (the first
    cell of each system, nstep 1, has warmed it up) and its loop form is not timed."""
    steps, shard_latency, loops = [], [], []
    while not steps or sum(steps) < budget and len(steps) < 15:
        system.reset()
        t0 = time.perf_counter()
        ready = system.step(nstep)
        steps.append(time.perf_counter() - t0)
        if ready:
            shard_latency.append(ready)
    if steps[0] < budget:
        steps = steps[1:] or steps  # the first call of a cell warms it up
        for _ in range(len(steps)):
            system.reset()
            loops.append(timed(lambda: system.loop(nstep, ctrl), 1)[0])
    row = {"system": system.name, "n": n, "nstep": nstep, "reps": len(steps),
           "step_s": float(np.median(steps)), "step_min_s": float(np.min(steps)),
           "step_max_s": float(np.max(steps)),
           "loop_s": float(np.median(loops)) if loops else float("nan"),
           "sim_steps_per_s": n * nstep / float(np.median(steps))}
    if shard_latency:
        lat = np.median(np.array(shard_latency), axis=0)
        row.update(first_shard_s=float(lat[0]), last_shard_s=float(lat[-1]))
    return row


def run(cfg):
    model = ant()
    rows = []
    for n in cfg.sims:
        start = start_states(model, n)
        ctrl = np.random.default_rng(1).uniform(-1, 1, (n, model.nu))
        # one system at a time: a RayBatch holds its CPUs until it is closed
        makers = [lambda: Local(model, start, cfg.cpus)]
        makers += [lambda k=k: Sharded(model, start, cfg.cpus, k) for k in SHARDS if k <= cfg.cpus]
        for make in makers:
            system = make()
            overhead = timed(system.empty, 50)
            sharded = isinstance(system, Sharded)
            # bytes of one loop call: controls out, states back (arguments and results)
            loop_bytes = payload(ctrl) + payload(start) if sharded else 0
            for nstep in cfg.nsteps:
                row = measure(system, n, nstep, ctrl, cfg.budget)
                row.update(empty_call_s=float(np.median(overhead)), loop_bytes=loop_bytes,
                           step_bytes=step_bytes(system) if sharded else 0)
                rows.append(row)
                print_row(row, flush=True)
            system.close()
    return rows


def step_bytes(system):
    """Bytes of a bare step call: each shard's arguments and its reply."""
    from simloom.distributed.shard import Reply
    return system.remote.num_shards * (payload((100, None, False)) + payload(Reply()))


HEADER = (f"{'system':<16} {'N':>6} {'nstep':>5} {'step ms':>9} {'range ms':>15} "
          f"{'Msteps/s':>9} {'loop ms':>9} {'empty ms':>8} {'shards ms':>15} {'loop MB':>8}")


def print_row(row, flush=False):
    shards = (f"{row['first_shard_s'] * 1e3:.1f}-{row['last_shard_s'] * 1e3:.1f}"
              if "first_shard_s" in row else "")
    spread = f"{row['step_min_s'] * 1e3:.1f}-{row['step_max_s'] * 1e3:.1f}"
    print(f"{row['system']:<16} {row['n']:>6} {row['nstep']:>5} {row['step_s'] * 1e3:>9.2f} "
          f"{spread:>15} {row['sim_steps_per_s'] / 1e6:>9.3f} {row['loop_s'] * 1e3:>9.2f} "
          f"{row['empty_call_s'] * 1e3:>8.3f} {shards:>15} {row['loop_bytes'] / 1e6:>8.2f}",
          flush=flush)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpus", type=int, default=min(8, len(os.sched_getaffinity(0))))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--budget", type=float, default=2.0, help="seconds per cell and system")
    cfg = parser.parse_args()
    cfg.sims = [4096] if cfg.quick else [4096, 65536]
    cfg.nsteps = [1, 10] if cfg.quick else [1, 10, 100]
    # this process and every Ray process it starts run on the same CPUs
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cfg.cpus])
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    folder = tempfile.mkdtemp(prefix="simloom-ray-")
    ray.init(address="local", num_cpus=cfg.cpus, include_dashboard=False, _temp_dir=folder,
             log_to_driver=False)
    print(f"ant, {cfg.cpus} CPUs of {os.cpu_count()}, load {os.getloadavg()[0]:.1f}, "
          f"Ray {ray.__version__}, {platform.processor() or platform.machine()}")
    print(HEADER)
    try:
        rows = run(cfg)
    finally:
        ray.shutdown()
        shutil.rmtree(folder, ignore_errors=True)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "distributed.json"), "w") as f:
        json.dump({"cpus": cfg.cpus, "load": os.getloadavg(), "rows": rows}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
