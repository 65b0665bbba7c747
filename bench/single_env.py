"""One environment, gym.make's, side by side: simloom's single env against Gymnasium's
own v5 env and Shimmy's env of dm_control, with the physics alone as the limit.

    python bench/envs.py --single            # every v5 task and four Control Suite tasks
    python bench/envs.py --single --quick    # two tasks, a smoke run

Time per step (microseconds) with random actions, the same actions for every
system, at one CPU (the process pins itself to the first CPU it may use). Each
repetition runs the systems in a random order, then in the reverse one, a block
of steps each; a ratio is formed inside one repetition and the median over the
repetitions is shown. Only step() is timed: the resets at the ends of episodes
are not. The limit of a task is its physics alone, measured in the same run on
a third env, the peer's, whose episodes and states it follows: each step's MuJoCo
calls run bare, MuJoCo's timer callback cleared (ctrl = action, frame_skip
substeps and mj_rnePostConstraint for a v5 task; dm_control's n substeps ending
with mj_step1 for a suite task), and only they are timed.
Writes single.json / single.md to bench/results/.
"""

import os
import random
import statistics
import sys
import time

import gymnasium as gym
import mujoco
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
V5_TASKS = ["Ant", "HalfCheetah", "Hopper", "Humanoid", "HumanoidStandup",
            "InvertedDoublePendulum", "InvertedPendulum", "Pusher", "Reacher", "Swimmer",
            "Walker2d"]
SUITE_TASKS = ["cheetah-run", "walker-walk", "humanoid-walk", "quadruped-run"]
QUICK_TASKS = ["HalfCheetah", "cheetah-run"]
ACTIONS = 64
TARGET = 0.85   # simloom's time per step over the peer's, at most


def is_suite(task):
    return "-" in task


def make_pair(task):
    import simloom.envs  # noqa: F401  (registers the ids)
    if is_suite(task):
        import shimmy
        gym.register_envs(shimmy)
        return gym.make(f"simloom/dm_control-{task}-v0"), gym.make(f"dm_control/{task}-v0")
    return gym.make(f"simloom/{task}-v5"), gym.make(f"{task}-v5")


class EnvSystem:
    """gym.make's env, stepped through the actions; resets (untimed) end its episodes."""

    def __init__(self, env, actions):
        self.env, self.actions, self.done = env, actions, 0
        env.reset(seed=0)

    def run(self, steps):
        env, actions, total = self.env, self.actions, 0.0
        for i in range(self.done, self.done + steps):
            t0 = time.perf_counter()
            _, _, terminated, truncated, _ = env.step(actions[i % len(actions)])
            total += time.perf_counter() - t0
            if terminated or truncated:
                env.reset()
        self.done += steps
        return total / steps

    def close(self):
        self.env.close()


class LimitSystem(EnvSystem):
    """The peer's own env, its episodes and states, timing its physics alone: each step's
    MuJoCo calls run bare, with MuJoCo's timer callback cleared, and nothing else of the
    step is counted."""

    def __init__(self, env, actions):
        from simloom import _bindings
        super().__init__(env, actions)
        self.spent = 0.0
        timers = _bindings.set_mujoco_timers
        unwrapped = env.unwrapped
        if hasattr(unwrapped, "do_simulation"):   # Gymnasium's MujocoEnv
            m, d = unwrapped.model, unwrapped.data

            def physics(ctrl, n_frames):
                previous = timers(False)
                t0 = time.perf_counter()
                d.ctrl[:] = ctrl
                mujoco.mj_step(m, d, nstep=n_frames)
                mujoco.mj_rnePostConstraint(m, d)
                self.spent += time.perf_counter() - t0
                timers(previous)
            unwrapped.do_simulation = physics
        else:   # Shimmy's env: dm_control's Physics.step without its checks
            engine = unwrapped._env.physics
            bare = (engine._step_with_up_to_date_position_velocity if engine.legacy_step
                    else lambda n: mujoco.mj_step(engine.model.ptr, engine.data.ptr, n))

            def physics(nstep=1):
                previous = timers(False)
                t0 = time.perf_counter()
                bare(nstep)
                self.spent += time.perf_counter() - t0
                timers(previous)
            engine.step = physics

    def run(self, steps):
        self.spent = 0.0
        super().run(steps)
        return self.spent / steps


def actions_for(space, seed=0):
    rng = np.random.default_rng(seed)
    low, high = np.asarray(space.low, np.float64), np.asarray(space.high, np.float64)
    return [rng.uniform(low, high).astype(space.dtype) for _ in range(ACTIONS)]


def measure(task, reps, steps):
    ours, peer = make_pair(task)
    actions = actions_for(ours.action_space)
    limit = make_pair(task)[1]
    systems = {"simloom": EnvSystem(ours, actions), "peer": EnvSystem(peer, actions),
               "limit": LimitSystem(limit, actions)}
    for system in systems.values():   # warm up
        system.run(max(steps // 10, 10))
    times = {name: [] for name in systems}
    rng = random.Random(0)
    for _ in range(reps):
        order = list(systems)
        rng.shuffle(order)
        for name in order + order[::-1]:
            times[name].append(systems[name].run(steps))
    for system in systems.values():
        system.close()
    pairs = len(times["simloom"])
    ratio = [times["simloom"][k] / times["peer"][k] for k in range(pairs)]
    limit = [times["limit"][k] / times["peer"][k] for k in range(pairs)]
    cell = {"task": task, "peer": "shimmy" if is_suite(task) else "gymnasium",
            "ratio": statistics.median(ratio), "ratio_min": min(ratio), "ratio_max": max(ratio),
            "limit_ratio": statistics.median(limit)}
    for name, values in times.items():
        cell[f"{name}_us"] = statistics.median(values) * 1e6
    return cell


def header():
    return (f"{'task':24s} {'peer':9s} {'simloom us':>10s} {'peer us':>8s} {'limit us':>8s} "
            f"{'simloom/peer':>12s} {'(min-max)':>11s} {'limit/peer':>10s}")


def line(cell):
    spread = f"{cell['ratio_min']:.2f}-{cell['ratio_max']:.2f}"
    return (f"{cell['task']:24s} {cell['peer']:9s} {cell['simloom_us']:10.1f} "
            f"{cell['peer_us']:8.1f} {cell['limit_us']:8.1f} {cell['ratio']:12.2f} "
            f"{spread:>11s} {cell['limit_ratio']:10.2f}")


def markdown(out):
    rows = ["| task | peer | simloom us | peer us | limit us (bare MuJoCo) | simloom / peer "
            "| limit / peer |", "|---|---|---|---|---|---|---|"]
    for c in out["cells"]:
        rows.append(f"| {c['task']} | {c['peer']} | {c['simloom_us']:.1f} | {c['peer_us']:.1f} "
                    f"| {c['limit_us']:.1f} | {c['ratio']:.2f} ({c['ratio_min']:.2f}-"
                    f"{c['ratio_max']:.2f}) | {c['limit_ratio']:.2f} |")
    return "\n".join(rows) + "\n"


def run(args, out_dir):
    """bench/envs.py --single: the table, written to out_dir/single.json and single.md."""
    import json

    import report

    # bench/dm_control.py would stand in for the dm_control package Shimmy and simloom import
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != HERE]
    if HERE in os.path.dirname(getattr(sys.modules.get("dm_control"), "__file__", "") or ""):
        del sys.modules["dm_control"]
    cpu = sorted(os.sched_getaffinity(0))[0]
    os.sched_setaffinity(0, {cpu})
    tasks = QUICK_TASKS if args.quick else (args.tasks.split(",") if args.tasks
                                            else V5_TASKS + SUITE_TASKS)
    reps = args.reps or (2 if args.quick else 5)
    steps = 200 if args.quick else 1000
    load = os.getloadavg()
    print(f"one CPU ({cpu}), {reps} repetitions of {steps} steps, load {load[0]:.2f}")
    print(header())
    cells = []
    for task in tasks:
        cell = measure(task, reps, steps)
        cells.append(cell)
        print(line(cell), flush=True)
    out = {"cells": cells, "cpu": cpu, "load_before": load, "load_after": os.getloadavg(),
           "target": TARGET, "provenance": report.provenance()}
    print(f"load average after: {out['load_after'][0]:.2f}")
    missed = [c["task"] for c in cells if c["ratio"] > TARGET]
    print(f"target simloom/peer <= {TARGET}: " + ("met" if not missed else
                                                 f"missed on {', '.join(missed)}"))
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "single.json"), "w") as f:
        json.dump(out, f, indent=1, default=str)
    with open(os.path.join(out_dir, "single.md"), "w") as f:
        f.write(markdown(out))
    return out


if __name__ == "__main__":
    sys.exit("run it as: python bench/envs.py --single")
