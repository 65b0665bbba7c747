"""Open-loop rollouts side by side: Batch.rollout against mujoco.rollout.Rollout.

    taskset -c 0-3 python bench/rollout.py            # the matrix on the CPUs given
    taskset -c 0-3 python bench/rollout.py --quick    # a smoke run

Both systems get the same N start states and (N, K, nu) controls and record
the state (qpos, qvel, act for simloom; MuJoCo's full-physics state) and
sensordata after every step into preallocated arrays; MuJoCo's runs with
skip_checks=True on a persistent pool of T threads, simloom's on a Batch of T
threads, and each simloom run writes the start states into the rows first.
Repetitions alternate the order of the two systems, and every ratio is formed
inside one repetition. Both run under the same MuJoCo timer setting
(--mujoco-timers, default on: MuJoCo's own). Writes a table to stdout and
rollout.json / rollout.md to bench/results/.
"""

import argparse
import json
import os
import statistics
import sys
import time

import mujoco
import numpy as np
from mujoco import rollout as mujoco_rollout

import simloom

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import native  # noqa: E402

RESULTS = os.path.join(HERE, "results")
GOAL_K100, GOAL_ALL = 1.1, 1.0
RECORD = ("qpos", "qvel", "act", "sensordata")


def load(name):
    if name == "cartpole":
        try:
            from dm_control import suite
            return suite.load("cartpole", "swingup").physics.model.ptr
        except ImportError:  # Gymnasium's cart-pole instead
            name = "inverted_pendulum"
    from simloom.envs.mujoco.base import GYM_ASSETS
    return mujoco.MjModel.from_xml_path(os.path.join(GYM_ASSETS, f"{name}.xml"))


def start_states(m, n, seed=0):
    rng = np.random.default_rng(seed)
    d = mujoco.MjData(m)
    kind = mujoco.mjtState.mjSTATE_INTEGRATION
    rows = np.empty((n, mujoco.mj_stateSize(m, kind)))
    for i in range(n):
        mujoco.mj_resetData(m, d)
        d.qpos[:] = m.qpos0 + 0.01 * rng.standard_normal(m.nq)
        mujoco.mj_normalizeQuat(m, d.qpos)
        mujoco.mj_getState(m, d, rows[i], kind)
    return rows


class Ours:
    def __init__(self, m, states, ctrl, threads):
        n, k = ctrl.shape[:2]
        self.batch = simloom.Batch(m, n, num_threads=threads)
        self.rows, self.states, self.ctrl = self.batch.bind("state"), states, ctrl
        self.out = {name: np.empty(simloom_shape(m, name, n, k)) for name in RECORD}

    def run(self):
        self.rows[:] = self.states
        self.batch.rollout(self.ctrl, record=RECORD, out=self.out)

    def close(self):
        pass


def simloom_shape(m, name, n, k):
    return (n, k, {"qpos": m.nq, "qvel": m.nv, "act": m.na, "sensordata": m.nsensordata}[name])


class Theirs:
    def __init__(self, m, states, ctrl, threads):
        n, k = ctrl.shape[:2]
        full = mujoco.mjtState.mjSTATE_FULLPHYSICS
        d = mujoco.MjData(m)
        self.initial = np.empty((n, mujoco.mj_stateSize(m, full)))
        for i, row in enumerate(states):
            mujoco.mj_setState(m, d, row, mujoco.mjtState.mjSTATE_INTEGRATION)
            mujoco.mj_getState(m, d, self.initial[i], full)
        self.models = [m] * n
        self.data = [mujoco.MjData(m) for _ in range(threads)]
        self.ctrl = ctrl
        self.state = np.empty((n, k, self.initial.shape[1]))
        self.sensordata = np.empty((n, k, m.nsensordata))
        self.pool = mujoco_rollout.Rollout(nthread=threads)
        self.pool.__enter__()

    def run(self):
        self.pool.rollout(self.models, self.data, self.initial, self.ctrl, skip_checks=True,
                          nstep=self.ctrl.shape[1], state=self.state,
                          sensordata=self.sensordata)

    def close(self):
        self.pool.__exit__(None, None, None)


def timed(system, seconds):
    """Seconds per run: runs repeated for about `seconds`, at least one."""
    start, runs = time.perf_counter(), 0
    while True:
        system.run()
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed / runs


def cell(m, n, k, threads, reps, seconds):
    states = start_states(m, n)
    ctrl = np.random.default_rng(1).uniform(-1, 1, (n, k, m.nu))
    bare = native.bare_step_seconds(m, states, 1, repeats=1 if n * k > 20000 else 3, ctrl=ctrl)
    systems = {"simloom": Ours(m, states, ctrl, threads),
               "mujoco.rollout": Theirs(m, states, ctrl, threads)}
    for s in systems.values():
        s.run()  # warm: pools up, pages touched
    ratios, times = [], {name: [] for name in systems}
    try:
        for rep in range(reps):
            order = list(systems) if rep % 2 == 0 else list(systems)[::-1]
            t = {name: timed(systems[name], seconds) for name in order}
            for name in systems:
                times[name].append(t[name])
            ratios.append(t["mujoco.rollout"] / t["simloom"])
    finally:
        for s in systems.values():
            s.close()
    steps = n * k
    per_s = {name: steps / statistics.median(v) for name, v in times.items()}
    # the physics alone: every step a bare mj_step, the threads never idle
    per_s["limit"] = threads / bare
    # the same steps on a plain pool of T threads, every CPU busy at once
    per_s["bare_pool"] = steps / native.pool_ctrl_seconds(m, states, ctrl, 1, threads,
                                                          repeats=1 if steps > 20000 else 3)
    return {"speedup": statistics.median(ratios), "spread": [min(ratios), max(ratios)],
            "steps_per_s": per_s}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--models", default="humanoid,hopper,cartpole")
    p.add_argument("--mujoco-timers", choices=["on", "off"], default="on")
    p.add_argument("--sizes", help="comma-separated N values (default 64,256,1024)")
    p.add_argument("--threads", help="comma-separated T values (default 1 and all CPUs)")
    p.add_argument("--out", default=RESULTS, help="folder for rollout.json and rollout.md")
    args = p.parse_args()
    cpus = len(os.sched_getaffinity(0))
    sizes = [64] if args.quick else [64, 256, 1024]
    if args.sizes:
        sizes = [int(x) for x in args.sizes.split(",")]
    horizons = [10] if args.quick else [10, 100]
    threads = sorted({1, cpus})
    if args.threads:
        threads = [int(x) for x in args.threads.split(",")]
    reps, seconds = (2, 0.05) if args.quick else (3, 0.3)
    simloom.mujoco_timers(args.mujoco_timers == "on")

    rows = []
    native.RawLoop.load(native.build(os.path.join(args.out, "build")))
    print("limit: the cell's steps as bare mj_step calls with its controls on one thread "
          "(timed here), over T;\nbare pool: the same bare calls on T threads at once, a row "
          "to whichever is free (what T busy CPUs give)")
    print(f"{'model':<10} {'N':>5} {'K':>4} {'T':>3} {'simloom steps/s':>16} "
          f"{'mujoco.rollout':>15} {'speedup':>8} {'spread':>13} {'limit':>12} "
          f"{'simloom/limit':>13} {'bare pool':>10} {'s/pool':>6} {'m/pool':>7} {'load':>5} goal")
    for name in args.models.split(","):
        m = load(name)
        for n in sizes:
            for k in horizons:
                for t in threads:
                    r = cell(m, n, k, t, reps, seconds)
                    goal = GOAL_K100 if k == 100 else GOAL_ALL
                    r.update(model=name, N=n, K=k, T=t, goal=goal, met=r["speedup"] >= goal)
                    r["loadavg"] = os.getloadavg()
                    rows.append(r)
                    sps = r["steps_per_s"]
                    print(f"{name:<10} {n:>5} {k:>4} {t:>3} {sps['simloom']:>16,.0f} "
                          f"{sps['mujoco.rollout']:>15,.0f} {r['speedup']:>7.2f}x "
                          f"{r['spread'][0]:>5.2f}-{r['spread'][1]:<5.2f} "
                          f"{sps['limit']:>12,.0f} {sps['simloom'] / sps['limit']:>13.2f} "
                          f"{sps['bare_pool']:>10,.0f} "
                          f"{sps['simloom'] / sps['bare_pool']:>6.2f} "
                          f"{sps['mujoco.rollout'] / sps['bare_pool']:>7.2f} "
                          f"{r['loadavg'][0]:>5.1f} "
                          f"{'met' if r['met'] else 'MISSED'} ({goal}x)", flush=True)
    os.makedirs(args.out, exist_ok=True)
    meta = {"cpus": cpus, "mujoco": mujoco.__version__, "timers": args.mujoco_timers,
            "python": sys.version.split()[0]}
    with open(os.path.join(args.out, "rollout.json"), "w") as f:
        json.dump({"meta": meta, "cells": rows}, f, indent=1)
    with open(os.path.join(args.out, "rollout.md"), "w") as f:
        f.write(f"rollout: simloom vs mujoco.rollout ({meta})\n\n")
        f.write("| model | N | K | T | load | simloom steps/s | mujoco.rollout | limit | speedup "
                "| spread | simloom/limit | mujoco.rollout/limit | bare pool | simloom/bare pool "
                "| mujoco.rollout/bare pool | goal |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n")
        for r in rows:
            sps = r["steps_per_s"]
            f.write(f"| {r['model']} | {r['N']} | {r['K']} | {r['T']} | {r['loadavg'][0]:.1f} | "
                    f"{sps['simloom']:,.0f} | {sps['mujoco.rollout']:,.0f} | {sps['limit']:,.0f} | "
                    f"{r['speedup']:.2f}x | {r['spread'][0]:.2f}-{r['spread'][1]:.2f} | "
                    f"{sps['simloom'] / sps['limit']:.2f} | "
                    f"{sps['mujoco.rollout'] / sps['limit']:.2f} | {sps['bare_pool']:,.0f} | "
                    f"{sps['simloom'] / sps['bare_pool']:.2f} | "
                    f"{sps['mujoco.rollout'] / sps['bare_pool']:.2f} | "
                    f"{'met' if r['met'] else 'missed'} |\n")


if __name__ == "__main__":
    main()
