"""The Control Suite vector envs side by side: simloom's, its own Batch.step with the
suite's substeps, Shimmy's env of dm_control in Gymnasium's SyncVectorEnv and
AsyncVectorEnv, and EnvPool's tasks of the same names.

    python bench/dm_control.py            # the full matrix (tens of minutes)
    python bench/dm_control.py --quick    # a smoke run
    python bench/dm_control.py --whole-loop   # episodes of 1000 steps, resets included

The whole loop (--whole-loop, bench/results/dm_control_whole_loop.md) runs each
(system, task, T) cell at N=256 in a process of its own: one reset of every
environment timed (t_reset, the second reset: the first one builds caches), then
--steps control steps of random actions (t_step each, no episode ends there), and
reports N * 1000 / (1000 * t_step + t_reset) environment steps per second, which is
what episodes of 1000 steps with every environment restarting once per episode give.
It also reports the env layer's share of a step (1 - Batch.step's time / env.step's)
and the process's RSS after the steps.

The measurement is bench/envs.py's (the same cells, repetitions, pinning, busy
Python between steps, and env-layer profile); only the systems differ. The
AsyncVectorEnv runs Shimmy's env with FlattenObservation, since its chunks pass
one array per step; both Shimmy systems run up to --sync-max-n environments.
Writes dm_control.json / dm_control.md to bench/results/.
"""

import functools
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# this file is named like the package it measures: import the package before this
# folder goes on the path (spawned workers re-run these lines first)
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != HERE]
import dm_control.suite  # noqa: E402,F401
sys.path.insert(0, HERE)

import gymnasium as gym  # noqa: E402
import numpy as np  # noqa: E402

import envs  # noqa: E402
import vecloop  # noqa: E402

# suite task -> EnvPool's id
TASKS = {"cheetah-run": "CheetahRun-v1", "walker-walk": "WalkerWalk-v1",
         "humanoid-walk": "HumanoidWalk-v1", "finger-spin": "FingerSpin-v1",
         "cartpole-swingup": "CartpoleSwingup-v1"}


def make_flat(domain, task):
    import shimmy  # noqa: F401
    return gym.wrappers.FlattenObservation(gym.make(f"dm_control/{domain}-{task}-v0"))


def flat_id(name):
    """An id of Shimmy's env with flat observations, registered in every process."""
    env_id = f"bench/{name}-flat-v0"
    if env_id not in gym.registry:
        domain, task = name.split("-")
        gym.register(env_id, entry_point=functools.partial(make_flat, domain, task))
    return env_id


for _name in TASKS:
    flat_id(_name)


class SuiteBatchStep(envs.BatchStep):
    """Batch.step of the env's substeps, ending as dm_control's Physics does."""

    def step(self, action):
        self.ctrl[:] = action
        self.env.step(nstep=self.frame_skip, end_with_step1=True)


def build_systems(name, n, t, cpus, cfg, shared):
    import shimmy  # noqa: F401  (registers dm_control/<domain>-<task>-v0)
    import simloom.envs  # noqa: F401
    domain, task = name.split("-")
    env = gym.make_vec(f"simloom/dm_control-{domain}-{task}-v0", num_envs=n, num_threads=t)
    env.reset(seed=0)
    actions = vecloop.random_actions(env.single_action_space, n)
    ours = envs.VectorSystem(env, actions, "simloom")
    ours.step = env.step
    unwrapped = env.unwrapped
    systems = [ours, SuiteBatchStep(unwrapped, unwrapped.model, unwrapped.n_sub_steps, actions)]
    if "gym_sync" not in cfg.skip and t == 1 and n <= cfg.sync_max_n:
        sync = gym.make_vec(f"dm_control/{domain}-{task}-v0", num_envs=n,
                            vectorization_mode="sync")
        sync.reset(seed=0)
        systems.append(envs.VectorSystem(sync, actions, "gym_sync"))
    # Shimmy's envs are made one by one (0.1-1 s each): --sync-max-n bounds both
    if "gym_async" not in cfg.skip and n <= cfg.sync_max_n:
        flat = [np.ascontiguousarray(a) for a in actions]
        systems.append(envs.gym_async(flat_id(name), n, t, flat))
    if "envpool" not in cfg.skip:
        systems.append(envs.EnvPool(cfg.envpool_python, TASKS[name], n, t, cpus))
    return systems, unwrapped.n_sub_steps


WHOLE_TASKS = {"cheetah-run": "CheetahRun-v1", "walker-walk": "WalkerWalk-v1",
               "humanoid-walk": "HumanoidWalk-v1", "quadruped-run": "QuadrupedRun-v1"}
EPISODE = 1000

# EnvPool's cell, run by bench/.venv-envpool's interpreter (EnvPool ships its own MuJoCo)
ENVPOOL_CELL = """
import json, sys, time, resource
import numpy as np, envpool
task, n, t, steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
env = envpool.make_gymnasium(task, num_envs=n, num_threads=t, seed=0)
env.reset()
start = time.perf_counter(); env.reset(); t_reset = time.perf_counter() - start
space = env.action_space
rng = np.random.default_rng(0)
actions = [rng.uniform(space.low, space.high, (n, *space.shape)).astype(space.dtype)
           for _ in range(16)]
env.step(actions[0])
start = time.perf_counter()
for k in range(steps):
    env.step(actions[k % 16])
t_step = (time.perf_counter() - start) / steps
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({"t_reset": t_reset, "t_step": t_step, "rss_mb": rss}))
"""


def simloom_cell(name, n, t, steps):
    import resource
    import time

    import simloom
    import simloom.envs  # noqa: F401
    domain, task = name.split("-")
    env = gym.make_vec(f"simloom/dm_control-{domain}-{task}-v0", num_envs=n, num_threads=t)
    env.reset(seed=0)
    start = time.perf_counter()
    env.reset(seed=1)
    t_reset = time.perf_counter() - start
    actions = vecloop.random_actions(env.single_action_space, n)
    env.step(actions[0])
    start = time.perf_counter()
    for k in range(steps):
        env.step(actions[k % len(actions)])
    t_step = (time.perf_counter() - start) / steps
    u = env.unwrapped
    bare = SuiteBatchStep(u, u.model, u.n_sub_steps, actions)
    bare.sync()  # the env's states: both step the same bodies
    # with MuJoCo's timer callback cleared, as the env runs its Batch calls
    with simloom.mujoco_timers(False):
        start = time.perf_counter()
        for k in range(steps):
            bare.step(actions[k % len(actions)])
        t_batch = (time.perf_counter() - start) / steps
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return {"t_reset": t_reset, "t_step": t_step, "t_batch": t_batch, "rss_mb": rss}


def whole_loop(argv):
    import argparse
    import json
    import subprocess

    p = argparse.ArgumentParser(description="Control Suite whole loops beside EnvPool")
    p.add_argument("--whole-loop", action="store_true")
    p.add_argument("--tasks", default=",".join(WHOLE_TASKS))
    p.add_argument("--num-envs", type=int, default=256)
    p.add_argument("--threads", default=f"1,{len(os.sched_getaffinity(0))}")
    p.add_argument("--steps", type=int, default=100)
    p.add_argument("--envpool-python", default=envs.ENVPOOL_PYTHON)
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--cell", nargs=3, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.cell:
        name, n, t = args.cell
        print(json.dumps(simloom_cell(name, int(n), int(t), args.steps)))
        return
    rows = []
    for name in args.tasks.split(","):
        for t in (int(x) for x in args.threads.split(",")):
            n = args.num_envs
            ours = json.loads(subprocess.run(
                [sys.executable, os.path.abspath(__file__), "--whole-loop", "--steps",
                 str(args.steps), "--cell", name, str(n), str(t)],
                check=True, capture_output=True, text=True).stdout.splitlines()[-1])
            pool = None
            if os.path.exists(args.envpool_python):
                pool = json.loads(subprocess.run(
                    [args.envpool_python, "-c", ENVPOOL_CELL, WHOLE_TASKS[name], str(n), str(t),
                     str(args.steps)], check=True, capture_output=True,
                    text=True).stdout.splitlines()[-1])
            # the machine may be shared: its load beside every row
            row = {"task": name, "N": n, "T": t, "simloom": ours, "envpool": pool,
                   "load": os.getloadavg()[0]}
            rows.append(row)
            print(format_row(row), flush=True)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "dm_control_whole_loop.json"), "w") as f:
        json.dump(rows, f, indent=1)
    with open(os.path.join(args.out, "dm_control_whole_loop.md"), "w") as f:
        f.write(HEADER + "\n".join(format_row(r) for r in rows) + "\n")


def throughput(cell, n):
    return n * EPISODE / (EPISODE * cell["t_step"] + cell["t_reset"])


HEADER = ("| task | N | T | simloom steps/s | EnvPool steps/s | ratio | simloom reset ms | "
          "EnvPool reset ms | env layer share | simloom RSS MB | EnvPool RSS MB | load |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|---|\n")


def format_row(row):
    ours, pool, n = row["simloom"], row["envpool"], row["N"]
    share = 1 - ours["t_batch"] / ours["t_step"]
    mine = throughput(ours, n)
    theirs = throughput(pool, n) if pool else float("nan")
    return (f"| {row['task']} | {n} | {row['T']} | {mine:,.0f} | {theirs:,.0f} | "
            f"{mine / theirs:.2f} | {ours['t_reset'] * 1e3:.1f} | "
            f"{pool['t_reset'] * 1e3 if pool else float('nan'):.1f} | {share:.0%} | "
            f"{ours['rss_mb']:.0f} | {pool['rss_mb'] if pool else float('nan'):.0f} | "
            f"{row.get('load', float('nan')):.1f} |")


def main():
    if "--whole-loop" in sys.argv[1:]:
        return whole_loop(sys.argv[1:])
    envs.TASKS[:] = list(TASKS)
    envs.build_systems = build_systems
    envs.main("dm_control", __doc__, quick_tasks=("cheetah-run", "walker-walk"))


if __name__ == "__main__":
    main()
