"""Side-by-side benchmark: simloom against the raw C++ loop over the same
libmujoco, MuJoCo's own rollout and a Python thread loop, plus the per-call
overhead, memory and rays cases.

    python bench/run.py            # the full matrix (several minutes)
    python bench/run.py --quick    # a smoke run of about a minute

bench/overhead.py focuses on small calls (pendulum): ratios at N = 64 and 1024,
calls after idle time, one-simulation steps and the Ctrl-C check.

Writes a table to stdout and results.json / throughput.png to bench/results/
(the plot needs matplotlib). Repetitions are interleaved across systems, so
every ratio is formed inside one repetition; medians and spreads are reported.
Each cell of T threads runs all of its systems on the same T CPUs, and runs the
dynamic raw loop twice, on two pools: their ratio ("control a/a") shows how
far apart two identical systems land in that cell.
"""

import argparse
import importlib.util
import json
import math
import os
import platform
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import mujoco  # noqa: E402
import numpy as np  # noqa: E402

import native  # noqa: E402
import report  # noqa: E402

PENDULUM = """
<mujoco model="pendulum">
    <option timestep="0.002"/>
    <worldbody>
        <body pos="0 0 1">
            <joint name="hinge" type="hinge" axis="0 1 0" damping="0.01"/>
            <geom type="capsule" fromto="0 0 0 0 0 -0.5" size="0.03" mass="1"/>
        </body>
    </worldbody>
</mujoco>
"""

GYM_MODELS = {"half_cheetah": "half_cheetah.xml", "ant": "ant.xml", "humanoid": "humanoid.xml"}


def load_model(name):
    if name == "pendulum":
        return mujoco.MjModel.from_xml_string(PENDULUM)
    assets = os.path.join(importlib.util.find_spec("gymnasium").submodule_search_locations[0],
                          "envs", "mujoco", "assets")
    return mujoco.MjModel.from_xml_path(os.path.join(assets, GYM_MODELS[name]))


def usable_cores():
    return len(os.sched_getaffinity(0))


class pinned:
    """Runs a block with this thread (and every thread it starts: pools inherit
    the mask at creation) on the first `count` usable CPUs. Each cell pins all of
    its systems to the same CPUs: left to the scheduler, each pool settles on
    CPUs of its own for its lifetime, and on this shared machine two pools of
    identical code measured up to 1.18x apart."""

    def __init__(self, count):
        self.cpus = sorted(os.sched_getaffinity(0))[:count]

    def __enter__(self):
        self.saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, self.cpus)
        return self.cpus

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.saved)
        return False


def thread_counts(cores):
    counts, t = [], 1
    while t < cores:
        counts.append(t)
        t *= 2
    return counts + [cores]


def summarize(values):
    v = np.asarray(values, dtype=float)
    return {"median": float(np.median(v)), "min": float(v.min()), "max": float(v.max())}


# throughput matrix ------------------------------------------------------------


def time_calls(system, nstep, inner):
    """Mean seconds per call; every call starts from the same start states."""
    total = 0.0
    for _ in range(inner):
        system.reset()
        t0 = time.perf_counter()
        system.run(nstep)
        total += time.perf_counter() - t0
    return total / inner


def check_cell(systems, model, nstep):
    """Runs every system once from the start states and compares final states bit
    for bit with simloom's (rollout on the physics subset it reports)."""
    from systems import physics_subset
    finals = {}
    for s in systems:
        s.reset()
        s.run(nstep)
        final = s.final()
        finals[s.name] = final if final is not None else s.final_physics()
    ref = finals["simloom"]
    ref_physics = physics_subset(model, ref)
    checks = {}
    for s in systems[1:]:
        other = finals[s.name]
        target = ref if other.shape == ref.shape else ref_physics
        checks[s.name] = bool(np.array_equal(other, target))
    return checks


def measure_cell(systems, model, nstep, cfg):
    checks = check_cell(systems, model, nstep)  # also warms up pools and caches
    probe = min(time_calls(systems[0], nstep, 1) for _ in range(2))
    inner = int(min(500, max(1, math.ceil(cfg.budget / max(probe, 1e-7)))))
    # cheap cells get more repetitions: short calls are the noisiest, and a
    # median of a few more costs seconds
    rep_cost = probe * inner * len(systems)
    reps = int(min(cfg.max_reps, max(cfg.reps, cfg.cell_seconds // max(rep_cost, 1e-9))))
    # each repetition runs every system for a block of calls in a row, in a fresh
    # random order and then in the reverse order, so that a slow spell of this
    # shared machine (and its drift within the repetition) falls on all of them
    # alike, while each pool works as it would for a caller that keeps calling
    # it (taking turns call by call left every pool cold and woke its threads
    # from six other systems' wake on every call)
    rng = np.random.default_rng(7)
    times = {s.name: [] for s in systems}
    half = max(1, inner // 2)
    for r in range(reps):
        order = list(rng.permutation(len(systems)))
        acc = dict.fromkeys(times, 0.0)
        for j in order + order[::-1]:
            s = systems[j]
            acc[s.name] += time_calls(s, nstep, half) / 2
        for name, t in acc.items():
            times[name].append(t)
    return times, checks, inner


def save(out):
    with open(out["path"], "w") as f:
        json.dump(out, f, indent=1)


def run_matrix(cfg, out):
    from systems import make_systems, start_states
    cells = []
    for name in cfg.models:
        model = load_model(name)
        for n in cfg.sizes:
            start = start_states(model, n)
            for t in cfg.threads:
                if t > n:
                    continue
                with pinned(t) as cpus:
                    systems, raws = make_systems(model, start, t)
                    try:
                        for nstep in cfg.nsteps:
                            times, checks, inner = measure_cell(systems, model, nstep, cfg)
                            cell = {"model": name, "N": n, "nstep": nstep, "T": t, "cpus": cpus,
                                    "inner": inner, "times": times, "checks": checks}
                            cells.append(cell)
                            report.print_cell(cell)
                            out["cells"] = cells
                            save(out)
                    finally:
                        for s in systems:
                            s.close()
                        for raw in raws:
                            raw.close()
    return cells


# per-call overhead ------------------------------------------------------------


def overhead_rows(cfg, model, t):
    """N = T = t on t pinned CPUs, with mjcb_time installed and cleared."""
    import simloom
    from native import RawLoop
    from systems import Rollout, start_states
    rows = []
    start = start_states(model, t)
    batch = simloom.Batch(model, t, num_threads=t)
    raw = RawLoop(model, t)
    peer = Rollout(model, start, t, skip_checks=True)
    state = start.copy()
    calls = cfg.overhead_calls
    for cleared in (False, True):
        per = {"simloom": [], "raw_loop": [], "raw_empty": [], "rollout_skip": []}
        with native.time_callback_cleared() if cleared else _nothing():
            for _ in range(cfg.reps):
                per["raw_loop"].append(raw.time_rows(1, state, 1, calls))
                per["raw_empty"].append(raw.time_empty(calls))
                t0 = time.perf_counter()
                for _ in range(calls):
                    batch.step()
                per["simloom"].append((time.perf_counter() - t0) / calls)
                t0 = time.perf_counter()
                for _ in range(max(1, calls // 4)):
                    peer.run(1)
                per["rollout_skip"].append((time.perf_counter() - t0) / max(1, calls // 4))
        row = {"T": t, "N": t, "mjcb_time": not cleared,
               "seconds": {k: summarize(v) for k, v in per.items()},
               "diff_us": summarize([(a - b) * 1e6 for a, b in zip(per["simloom"], per["raw_loop"])]),
               "ratio_raw_loop": summarize([a / b for a, b in zip(per["simloom"], per["raw_loop"])]),
               "ratio_raw_empty": summarize(
                   [a / b for a, b in zip(per["simloom"], per["raw_empty"])])}
        rows.append(row)
        report.print_overhead(row)
    peer.close()
    raw.close()
    del batch
    return rows


def run_overhead(cfg, cores):
    model = load_model("pendulum")
    rows = []
    for t in sorted({1, cores}):
        with pinned(t):
            rows += overhead_rows(cfg, model, t)
    return rows


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


# memory -----------------------------------------------------------------------


def memory_probe(model_name, n):
    """Runs in a subprocess: RSS growth (bytes) of building one Batch of n sims."""
    import simloom
    model = load_model(model_name)

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    before = rss()
    batch = simloom.Batch(model, n)
    grown = rss() - before
    print(json.dumps({"growth": grown, "nstate": batch.nstate, "threads": batch.num_threads}))


def run_memory(cfg):
    rows = []
    warning_row = native.RawLoop.sizeof(0)
    # ModelScalars: an 8-byte size, three one-byte flags (padded to 8), then mjStatistic
    scalars = 16 + native.RawLoop.sizeof(1)
    for name in cfg.memory_models:
        probes = []
        for n in cfg.memory_sizes:
            res = subprocess.run([sys.executable, __file__, "--memory-probe", name, str(n)],
                                 check=True, capture_output=True, text=True)
            probes.append((n, json.loads(res.stdout.strip().splitlines()[-1])))
        (n0, a), (n1, b) = probes[0], probes[-1]
        slope = (b["growth"] - a["growth"]) / (n1 - n0)
        expected = 2 * a["nstate"] * 8 + warning_row + scalars
        row = {"model": name, "nstate": a["nstate"], "sizes": [n0, n1],
               "growth": [a["growth"], b["growth"]], "slope": slope, "expected": expected,
               "ratio": slope / expected}
        rows.append(row)
        report.print_memory(row)
    return rows


# rays -------------------------------------------------------------------------


def run_rays(cfg, cores):
    import simloom
    from native import RawLoop
    from systems import INTEGRATION, start_states
    model = load_model(cfg.rays_model)
    n, nray = cfg.rays_sims, 64
    rng = np.random.default_rng(1)
    start = start_states(model, n)
    origin = np.tile([1.5, 0.0, 1.0], (n, 1)) + rng.normal(scale=0.05, size=(n, 3))
    vec = rng.normal(size=(n, nray, 3))
    vec /= np.linalg.norm(vec, axis=2, keepdims=True)
    pnt = np.ascontiguousarray(np.repeat(origin[:, None, :], nray, axis=1))

    batches = {t: simloom.Batch(model, n, num_threads=t) for t in sorted({1, cores})}
    for b in batches.values():
        b.bind("state")[:] = start
    raws = {t: RawLoop(model, t) for t in sorted({1, cores})}
    d = mujoco.MjData(model)

    def python_loop(dist, geomid):
        gid = np.zeros(1, dtype=np.int32)
        for i in range(n):
            mujoco.mj_setState(model, d, start[i], INTEGRATION)
            mujoco.mj_kinematics(model, d)
            if model.nflex:
                mujoco.mj_flex(model, d)
            for j in range(nray):
                dist[i, j] = mujoco.mj_ray(model, d, pnt[i, j], vec[i, j], None, 1, -1, gid)
                geomid[i, j] = gid[0]

    runs = {}
    for t, b in batches.items():
        runs[f"simloom_T{t}"] = lambda dist, gid, b=b: b.rays(pnt, vec, dist, geomid=gid)
    for t, r in raws.items():
        runs[f"c_multiray_T{t}"] = lambda dist, gid, r=r: r.rays(start, origin, vec, dist, gid)
    runs["python_mj_ray"] = python_loop

    outs = {k: (np.empty((n, nray)), np.empty((n, nray), dtype=np.int32)) for k in runs}
    times = {k: [] for k in runs}
    for rep in range(cfg.reps):
        for k, fn in runs.items():
            time.sleep(0.002)
            t0 = time.perf_counter()
            fn(*outs[k])
            times[k].append(time.perf_counter() - t0)
    ref = outs["python_mj_ray"]
    checks = {k: bool(np.array_equal(v[0], ref[0]) and np.array_equal(v[1], ref[1]))
              for k, v in outs.items() if k != "python_mj_ray"}
    result = {"model": cfg.rays_model, "sims": n, "rays_per_sim": nray,
              "rays_per_s": {k: summarize([n * nray / x for x in v]) for k, v in times.items()},
              "equal_to_python_mj_ray": checks,
              "hit_fraction": float(np.mean(ref[1] >= 0))}
    for r in raws.values():
        r.close()
    report.print_rays(result)
    return result


# driver -----------------------------------------------------------------------


def config(args, cores):
    c = argparse.Namespace()
    if args.quick:
        c.models, c.sizes, c.nsteps = ["pendulum", "ant"], [64], [1, 10]
        c.threads, c.reps, c.budget = sorted({1, cores}), 3, 0.003
        c.max_reps, c.cell_seconds = 5, 0.5
        c.overhead_calls, c.memory_models, c.memory_sizes = 2000, ["pendulum"], [1000, 10000]
        c.rays_model, c.rays_sims = "ant", 256
    else:
        c.models, c.sizes, c.nsteps = ["pendulum", "half_cheetah", "ant", "humanoid"], [64, 1024], [1, 10, 100]
        c.threads, c.reps, c.budget = thread_counts(cores), 7, 0.02
        c.max_reps, c.cell_seconds = 25, 4.0
        c.overhead_calls, c.memory_models = 20000, ["pendulum", "humanoid"]
        c.memory_sizes = [10000, 100000]
        c.rays_model, c.rays_sims = "humanoid", 1024
    c.reps = max(c.reps, args.reps or 0)
    c.max_reps = max(c.max_reps, c.reps)
    if args.models:
        c.models = args.models.split(",")
    for key in ("sizes", "nsteps", "threads"):
        if getattr(args, key):
            setattr(c, key, [int(x) for x in getattr(args, key).split(",")])
    return c


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="few models and sizes, 3 repetitions")
    p.add_argument("--models", help="comma-separated subset of the matrix models")
    p.add_argument("--sizes", help="comma-separated N values")
    p.add_argument("--nsteps", help="comma-separated nstep values")
    p.add_argument("--threads", help="comma-separated thread counts")
    p.add_argument("--reps", type=int, help="repetitions (at least the default)")
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--skip", default="", help="comma-separated: matrix,overhead,memory,rays")
    p.add_argument("--targets", action="store_true",
                   help="also print the project's own targets (ratios it holds itself to)")
    p.add_argument("--memory-probe", nargs=2, metavar=("MODEL", "N"), help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.memory_probe:
        memory_probe(args.memory_probe[0], int(args.memory_probe[1]))
        return

    os.makedirs(args.out, exist_ok=True)
    native.RawLoop.load(native.build(os.path.join(args.out, "build")))
    cores = usable_cores()
    cfg = config(args, cores)
    skip = set(filter(None, args.skip.split(",")))
    out = {"machine": {"usable_cores": cores, "cpu_count": os.cpu_count(),
                       "cpu": platform.processor() or platform.machine(),
                       "python": platform.python_version(), "mujoco": mujoco.__version__,
                       "mjcb_time_installed": native.time_callback_installed()},
           "config": {k: v for k, v in vars(cfg).items()}, "provenance": report.provenance()}
    print(f"cores usable: {cores}; mjcb_time installed by `import mujoco`: "
          f"{out['machine']['mjcb_time_installed']} (kept for the matrix)")
    path = out["path"] = os.path.join(args.out, "results.json")
    try:
        if "matrix" not in skip:
            report.print_header()
            run_matrix(cfg, out)
        if "overhead" not in skip:
            out["overhead"] = run_overhead(cfg, cores)
        if "memory" not in skip:
            out["memory"] = run_memory(cfg)
        if "rays" not in skip:
            out["rays"] = run_rays(cfg, cores)
    finally:
        save(out)
    out["targets"] = report.targets(out, cores)
    save(out)
    if args.targets:
        report.print_targets(out["targets"], cores)
    print(f"wrote {path}; python bench/report.py makes docs/performance.md of it")
    if out.get("cells"):
        png = report.plot(out["cells"], os.path.join(args.out, "throughput.png"))
        print(f"wrote {png}" if png else "matplotlib missing: no plot (pip install matplotlib)")


if __name__ == "__main__":
    main()
