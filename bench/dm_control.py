"""The Control Suite vector envs side by side: simloom's, its own Batch.step with the
suite's substeps, Shimmy's env of dm_control in Gymnasium's SyncVectorEnv and
AsyncVectorEnv, and EnvPool's tasks of the same names.

    python bench/dm_control.py            # the full matrix (tens of minutes)
    python bench/dm_control.py --quick    # a smoke run
    python bench/dm_control.py --whole-loop   # episodes of 1000 steps, resets included
    python bench/dm_control.py --whole-loop --help   # its own options

The whole loop (--whole-loop, bench/results/dm_control_whole_loop.md) runs each
(system, task, T) cell at N=256 in a process of its own, pinned to the first T CPUs:
resets of every environment timed (t_reset, the median of three after the seeded
first one, which builds caches; they draw on from the seeded generators, as episodes
restart), then --steps control steps of random actions (t_step each, no episode ends
there), and reports N * 1000 / (1000 * t_step + t_reset) environment steps per
second, which is what episodes of 1000 steps with every environment restarting once
per episode give. --reps repetitions alternate which system runs first; every ratio
is formed inside one repetition, and the medians are shown. It also reports how much
of simloom's reset is its per-environment Python draws (the tasks' own starts), the
env layer's share of a step (1 - Batch.step's time / env.step's, in interleaved
blocks) and each process's RSS after the steps (simloom's before the bare Batch is
built). --targets adds the project's targets, met or missed.

The matrix's measurement is bench/envs.py's (the same cells, repetitions, pinning, busy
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
RESETS = 3  # timed resets per cell, the median kept

# EnvPool's cell, run by bench/.venv-envpool's interpreter (EnvPool ships its own MuJoCo)
ENVPOOL_CELL = """
import json, sys, time
import numpy as np, envpool
task, n, t, steps, resets = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), \\
    int(sys.argv[5])
env = envpool.make_gymnasium(task, num_envs=n, num_threads=t, seed=0)
env.reset()
times = []
for _ in range(resets):
    start = time.perf_counter(); env.reset(); times.append(time.perf_counter() - start)
space = env.action_space
rng = np.random.default_rng(0)
actions = [rng.uniform(space.low, space.high, (n, *space.shape)).astype(space.dtype)
           for _ in range(16)]
env.step(actions[0])
start = time.perf_counter()
for k in range(steps):
    env.step(actions[k % 16])
t_step = (time.perf_counter() - start) / steps
rss = int(open("/proc/self/status").read().split("VmRSS:")[1].split()[0]) / 1024
print(json.dumps({"t_reset": float(np.median(times)), "t_step": t_step, "rss_mb": rss}))
"""


def rss_mb():
    """The process's resident memory now (VmRSS), in MB."""
    with open("/proc/self/status") as f:
        return int(f.read().split("VmRSS:")[1].split()[0]) / 1024


def simloom_cell(name, n, t, steps, resets=RESETS, blocks=5):
    import time

    import simloom
    import simloom.envs  # noqa: F401
    domain, task = name.split("-")
    env = gym.make_vec(f"simloom/dm_control-{domain}-{task}-v0", num_envs=n, num_threads=t)
    env.reset(seed=0)  # builds the caches; the timed resets draw on, as episodes restart
    u = env.unwrapped
    draws = []
    draw_starts = u._draw_starts

    def timed_draws(*args):
        start = time.perf_counter()
        try:
            return draw_starts(*args)
        finally:
            draws[-1] += time.perf_counter() - start

    u._draw_starts = timed_draws  # the task's own starts, per environment in Python
    times = []
    for _ in range(resets):
        draws.append(0.0)
        start = time.perf_counter()
        env.reset()
        times.append(time.perf_counter() - start)
    u._draw_starts = draw_starts
    actions = vecloop.random_actions(env.single_action_space, n)
    env.step(actions[0])
    bare = rss = None
    t_step = t_batch = 0.0
    done = 0
    # blocks of env steps and of the bare Batch's, interleaved: the share is formed
    # under the same load
    for b in range(blocks):
        k_steps = steps // blocks + (b < steps % blocks)
        start = time.perf_counter()
        for k in range(done, done + k_steps):
            env.step(actions[k % len(actions)])
        t_step += time.perf_counter() - start
        if bare is None:
            # the env's memory after steps, before the bare Batch (a second one) exists
            rss = rss_mb()
            bare = SuiteBatchStep(u, u.model, u.n_sub_steps, actions)
        bare.sync()  # the env's states: both step the same bodies
        # with MuJoCo's timer callback cleared, as the env runs its Batch calls
        with simloom.mujoco_timers(False):
            start = time.perf_counter()
            for k in range(done, done + k_steps):
                bare.step(actions[k % len(actions)])
            t_batch += time.perf_counter() - start
        done += k_steps
    return {"t_reset": float(np.median(times)), "t_draws": float(np.median(draws)),
            "t_rest": float(np.median(np.subtract(times, draws))),
            "t_step": t_step / steps, "t_batch": t_batch / steps, "rss_mb": rss}


def whole_loop(argv):
    import argparse
    import json
    import subprocess

    from run import pinned

    p = argparse.ArgumentParser(
        description="Control Suite whole loops beside EnvPool: episodes of 1000 steps with "
                    "their resets, each cell in a fresh process pinned to its T CPUs")
    p.add_argument("--whole-loop", action="store_true")
    p.add_argument("--tasks", default=",".join(WHOLE_TASKS),
                   help="comma-separated subset of " + ",".join(WHOLE_TASKS))
    p.add_argument("--num-envs", type=int, default=256)
    p.add_argument("--threads", default=f"1,{len(os.sched_getaffinity(0))}",
                   help="comma-separated T values (default 1 and all CPUs)")
    p.add_argument("--steps", type=int, default=300,
                   help=f"timed control steps per cell (below {EPISODE}: no episode ends there)")
    p.add_argument("--reps", type=int, default=3,
                   help="repetitions; the two systems alternate which runs first, every "
                        "ratio is formed inside one repetition and the medians are shown")
    p.add_argument("--envpool-python", default=envs.ENVPOOL_PYTHON)
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--targets", action="store_true",
                   help="also print the project's own targets, met or missed")
    p.add_argument("--cell", nargs=3, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if not 0 < args.steps < EPISODE:
        p.error(f"--steps must be between 1 and {EPISODE - 1}")
    if args.cell:
        name, n, t = args.cell
        print(json.dumps(simloom_cell(name, int(n), int(t), args.steps)))
        return
    have_pool = os.path.exists(args.envpool_python)
    n = args.num_envs
    rows = []
    for name in args.tasks.split(","):
        for t in (int(x) for x in args.threads.split(",")):
            runs = {"simloom": [], "envpool": []}
            loads = []
            for rep in range(args.reps):
                order = ["simloom", "envpool"] if rep % 2 == 0 else ["envpool", "simloom"]
                for system in order:
                    if system == "simloom":
                        command = [sys.executable, os.path.abspath(__file__), "--whole-loop",
                                   "--steps", str(args.steps), "--cell", name, str(n), str(t)]
                    elif have_pool:
                        command = [args.envpool_python, "-c", ENVPOOL_CELL, WHOLE_TASKS[name],
                                   str(n), str(t), str(args.steps), str(RESETS)]
                    else:
                        continue
                    # the child and every thread it starts inherit the mask
                    with pinned(t):
                        run = subprocess.run(command, check=True, capture_output=True,
                                             text=True)
                    runs[system].append(json.loads(run.stdout.splitlines()[-1]))
                # the machine may be shared: its load beside every row
                loads.append(os.getloadavg()[0])
            row = {"task": name, "N": n, "T": t, "runs": runs, "load": float(np.median(loads)),
                   "simloom": median_cell(runs["simloom"]),
                   "envpool": median_cell(runs["envpool"]) if runs["envpool"] else None,
                   "ratios": [throughput(a, n) / throughput(b, n)
                              for a, b in zip(runs["simloom"], runs["envpool"])]}
            rows.append(row)
            print(format_row(row), flush=True)
    lines = target_lines(rows) if args.targets else []
    for line in lines:
        print(line)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "dm_control_whole_loop.json"), "w") as f:
        json.dump(rows, f, indent=1)
    with open(os.path.join(args.out, "dm_control_whole_loop.md"), "w") as f:
        f.write(HEADER + "\n".join(format_row(r) for r in rows) + "\n")
        if lines:
            f.write("\n" + "\n".join(f"- {line.strip()}" for line in lines) + "\n")


def median_cell(cells):
    return {key: float(np.median([c[key] for c in cells])) for key in cells[0]}


def throughput(cell, n):
    return n * EPISODE / (EPISODE * cell["t_step"] + cell["t_reset"])


HEADER = ("| task | N | T | simloom steps/s | EnvPool steps/s | ratio [range] | simloom reset ms "
          "| of which draws ms | EnvPool reset ms | env layer share | simloom RSS MB "
          "| EnvPool RSS MB | load |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n")


def format_row(row):
    ours, pool, n = row["simloom"], row["envpool"], row["N"]
    share = 1 - ours["t_batch"] / ours["t_step"]
    mine = throughput(ours, n)
    nan = float("nan")
    theirs = throughput(pool, n) if pool else nan
    ratios = row["ratios"] or [nan]
    return (f"| {row['task']} | {n} | {row['T']} | {mine:,.0f} | {theirs:,.0f} | "
            f"{np.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}] | "
            f"{ours['t_reset'] * 1e3:.1f} | {ours['t_draws'] * 1e3:.1f} | "
            f"{pool['t_reset'] * 1e3 if pool else nan:.1f} | {share:.0%} | "
            f"{ours['rss_mb']:.0f} | {pool['rss_mb'] if pool else nan:.0f} | "
            f"{row['load']:.1f} |")


def target_lines(rows):
    """The project's targets: whole-loop ratios of at least 1.0 at T=1 and 1.5 at all
    CPUs, a reset at T CPUs within 1/T of its T=1 time plus the Python draws (the
    resets' medians without their draws compared), and RSS under 300 MB."""
    cores = len(os.sched_getaffinity(0))
    lines = []
    for row in rows:
        goal = {1: 1.0, cores: 1.5}.get(row["T"])
        if goal is not None and row["ratios"]:
            got = float(np.median(row["ratios"]))
            lines.append(f"{row['task']} T={row['T']}: ratio {got:.2f} >= {goal}: "
                         + ("met" if got >= goal else "MISSED"))
        rss = row["simloom"]["rss_mb"]
        lines.append(f"{row['task']} T={row['T']}: RSS {rss:.0f} MB < 300 MB: "
                     + ("met" if rss < 300 else "MISSED"))
    by_key = {(r["task"], r["T"]): r["simloom"] for r in rows}
    for (task, t), cell in by_key.items():
        one = by_key.get((task, 1))
        if t == 1 or one is None:
            continue
        # what is left of a reset without the draws, which run in Python at any T
        bound = one["t_rest"] / t
        lines.append(f"{task} reset at T={t} less its draws: {cell['t_rest'] * 1e3:.2f} ms <= "
                     f"T=1's {one['t_rest'] * 1e3:.2f} ms / {t} = {bound * 1e3:.2f} ms: "
                     + ("met" if cell["t_rest"] <= bound else "MISSED"))
    return lines


def main():
    if "--whole-loop" in sys.argv[1:]:
        return whole_loop(sys.argv[1:])
    envs.TASKS[:] = list(TASKS)
    envs.build_systems = build_systems
    envs.main("dm_control", __doc__, quick_tasks=("cheetah-run", "walker-walk"))


if __name__ == "__main__":
    main()
