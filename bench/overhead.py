"""Focused overhead benchmark on the pendulum: what simloom costs beyond MuJoCo
on small calls, in four tables.

    python bench/overhead.py                 # every table
    python bench/overhead.py --only ratios   # ratios | idle | onesim | signal
    python bench/overhead.py --quick         # fewer repetitions

ratios: simloom step against the raw C++ state loop and mujoco.rollout
  (skip_checks), N = 64 and 1024, T = 1 and all CPUs, nstep = 1, with
  mjcb_time installed and cleared; repetitions interleaved, ratios formed
  inside each repetition (other time / simloom time: above 1 is simloom faster).
idle: an RL-like loop, 1 ms of busy Python work between calls, default threads
  against num_threads=1, median per call (workers have gone to sleep). With
  SIMLOOM_POOL_COUNTERS=1 set, each row also shows the pools' wake-ups per run,
  what a wake-up cost the caller, how late the first (and last) woken helper
  came, the share of the work the caller ran itself, its wait in the join, and
  the time per position of the runs that woke and of those that did not (both
  batches of the row together).
onesim: step(ids=[3]) on a big batch against step() on a 1-sim batch.
signal: the cost of the Ctrl-C check: the same short call made on the main
  thread (interruptible) and on another thread (never interruptible).

The machine is shared: read the spreads, not only the medians.
"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import native  # noqa: E402
import simloom  # noqa: E402
from simloom import _bindings  # noqa: E402
from run import load_model, pinned, usable_cores, _nothing  # noqa: E402
from systems import RawRows, Rollout, Simloom, start_states  # noqa: E402


def median_spread(values):
    v = np.asarray(values, dtype=float)
    return float(np.median(v)), float(v.min()), float(v.max())


def timed_block(run, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        run()
    return (time.perf_counter() - t0) / calls


def ratio_cell(model, n, t, cleared, reps, budget):
    start = start_states(model, n)
    with pinned(t):
        raw = native.RawLoop(model, t)
        systems = [Simloom(model, start, t), RawRows(raw, start, 1, "raw_loop"),
                   Rollout(model, start, t, skip_checks=True)]
        ctx = native.time_callback_cleared() if cleared else _nothing()
        with ctx:
            probe = timed_block(lambda: systems[0].run(1), 20)
            calls = max(5, int(budget / max(probe, 1e-7)))
            times = {s.name: [] for s in systems}
            rng = np.random.default_rng(3)
            for _ in range(reps):
                order = list(rng.permutation(len(systems)))
                acc = dict.fromkeys(times, 0.0)
                for j in order + order[::-1]:
                    s = systems[j]
                    acc[s.name] += timed_block(lambda: s.run(1), calls) / 2
                for k, v in acc.items():
                    times[k].append(v)
        for s in systems:
            s.close()
        raw.close()
    sim = np.asarray(times["simloom"])
    return {"us": median_spread(sim * 1e6),
            "raw": median_spread(np.asarray(times["raw_loop"]) / sim),
            "rollout": median_spread(np.asarray(times["rollout_skip"]) / sim)}


def table_ratios(model, cores, reps, budget):
    print("\nper-call ratios, pendulum nstep=1 (other/simloom time: >1 means simloom faster)")
    print(f"{'N':>5} {'T':>3} {'mjcb_time':>9} {'simloom us':>11} {'raw/simloom':>22} "
          f"{'rollout_skip/simloom':>22}")
    fmt = lambda x: f"{x[0]:5.3f} [{x[1]:5.3f}-{x[2]:5.3f}]"
    for n in (64, 1024):
        for t in sorted({1, cores}):
            for cleared in (False, True):
                r = ratio_cell(model, n, t, cleared, reps, budget)
                print(f"{n:>5} {t:>3} {'off' if cleared else 'on':>9} {r['us'][0]:11.2f} "
                      f"{fmt(r['raw']):>22} {fmt(r['rollout']):>22}", flush=True)


def busy(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def idle_calls(batch, calls, gap=0.001):
    per = []
    for _ in range(calls):
        busy(gap)
        t0 = time.perf_counter()
        batch.step()
        per.append(time.perf_counter() - t0)
    return per


def pool_figures():
    """The pools' wake-up figures since the last call, when SIMLOOM_POOL_COUNTERS is set."""
    c = _bindings._pool_counters(reset=True)
    if not c["enabled"] or not c["runs"]:
        return ""
    runs = c["runs"]
    return (f"  wakes/run {(c['caller_wakes'] + c['passed_wakes']) / runs:.1f}"
            f" (caller {c['caller_wakes'] / runs:.2f}, {c['caller_wake_ns'] / max(c['caller_wakes'], 1) / 1e3:.1f} us each)"
            f", first arrival {c['arrival_ns'] / max(c['runs_woke'], 1) / 1e3:.1f} us"
            f" (last {c['last_arrival_ns'] / max(c['runs_woke'], 1) / 1e3:.1f})"
            f", caller share {c['caller_positions'] / max(c['positions'], 1):.2f}"
            f", join {c['join_ns'] / runs / 1e3:.1f} us"
            f", woke {c['runs_woke'] / runs:.2f} of runs"
            f", ns/position woke {c['woke_run_ns'] / max(c['woke_positions'], 1):.0f}"
            f" else {(c['run_ns'] - c['woke_run_ns']) / max(c['positions'] - c['woke_positions'], 1):.0f}")


def table_idle(model, cores, rounds, calls):
    print(f"\nidle loop: 1 ms busy Python between calls, median us per call "
          f"({cores} CPUs, default threads vs num_threads=1, alternating blocks of {calls})")
    print("limit: the call's N steps as bare mj_step calls on one thread (timed here), over T")
    print(f"{'N':>5} {'default':>10} {'one':>10} {'one/default':>12} {'limit':>8} "
          f"{'default/limit':>14}")
    for n in (64, 256, 1024):
        default, one = simloom.Batch(model, n), simloom.Batch(model, n, num_threads=1)
        bare = native.bare_step_seconds(model, start_states(model, n), 1, repeats=20)
        d, o = [], []
        pool_figures()
        # short alternating blocks: a slow spell of the machine falls on both
        for _ in range(rounds):
            d += idle_calls(default, calls)
            o += idle_calls(one, calls)
        d, o = np.median(d) * 1e6, np.median(o) * 1e6
        limit = bare * 1e6 * n / default.num_threads
        print(f"{n:>5} {d:10.1f} {o:10.1f} {o / d:12.2f} {limit:8.1f} {d / limit:14.2f}"
              f"  (threads {default.num_threads}){pool_figures()}", flush=True)


def table_onesim(model, reps, calls):
    print("\none-simulation step, us per call (median of repetitions), back to back / idle")
    ids = np.array([3], dtype=np.int32)
    big, small = simloom.Batch(model, 1024), simloom.Batch(model, 1)
    rows = {"big batch, ids=[3]": lambda: big.step(ids), "1-sim batch": small.step}
    for name, run in rows.items():
        hot = [timed_block(run, calls) * 1e6 for _ in range(reps)]
        idle = []
        for _ in range(reps):
            per = []
            for _ in range(max(20, calls // 20)):
                busy(0.001)
                t0 = time.perf_counter()
                run()
                per.append(time.perf_counter() - t0)
            idle.append(np.median(per) * 1e6)
        print(f"{name:<20} {np.median(hot):8.2f} back to back, {np.median(idle):8.2f} idle "
              f"(threads {big.num_threads if 'big' in name else 1})", flush=True)


def table_signal(model, cores, reps, calls):
    print("\nsignal check: pendulum N=64 nstep=1, us per call, main thread vs another thread")
    for t in sorted({1, cores}):
        batch = simloom.Batch(model, 64, num_threads=t)
        main, other = [], []
        for _ in range(reps):
            main.append(timed_block(batch.step, calls) * 1e6)
            box = {}
            th = threading.Thread(target=lambda: box.update(v=timed_block(batch.step, calls)))
            th.start()
            th.join()
            other.append(box["v"] * 1e6)
        ratio = np.asarray(main) / np.asarray(other)
        m = median_spread(ratio)
        print(f"T={t:>2}: main {np.median(main):7.2f}, other thread {np.median(other):7.2f}, "
              f"main/other {m[0]:.3f} [{m[1]:.3f}-{m[2]:.3f}]", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--only", default="ratios,idle,onesim,signal")
    p.add_argument("--quick", action="store_true")
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    args = p.parse_args()
    native.RawLoop.load(native.build(os.path.join(args.out, "build")))
    model = load_model("pendulum")
    cores = usable_cores()
    reps = 5 if args.quick else 11
    only = set(args.only.split(","))
    print(f"cores usable: {cores}; load average {os.getloadavg()[0]:.1f}")
    if "ratios" in only:
        table_ratios(model, cores, reps, 0.01 if args.quick else 0.03)
    if "idle" in only:
        table_idle(model, cores, 10 if args.quick else 30, 20)
    if "onesim" in only:
        table_onesim(model, reps, 2000)
    if "signal" in only:
        table_signal(model, cores, reps, 2000)


if __name__ == "__main__":
    main()
