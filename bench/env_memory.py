"""Memory per environment: simloom's vector envs, Gymnasium's sync vector env (Shimmy's for the
Control Suite) and EnvPool, each made in a fresh process at two sizes and stepped a little.

    python bench/env_memory.py     # HalfCheetah-v5 and cheetah-run at 16 and 128 envs

The growth of the resident set between the two sizes, per env, is what one more env costs;
the resident set at the smaller size is the process as a whole (Python, MuJoCo, the modules).
EnvPool runs under bench/.venv-envpool (make bench-envs makes it). Writes env_memory.json to
bench/results/ for bench/report.py.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report  # noqa: E402

ENVPOOL_IDS = {"cheetah-run": "CheetahRun-v1", "walker-walk": "WalkerWalk-v1"}

# the child: make the env, reset, step 20 times, print the resident set in bytes
CHILD = """
import sys
import numpy as np
system, task, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
suite = "-v" not in task
if system == "envpool":
    import envpool
    env = envpool.make_gymnasium(sys.argv[4], num_envs=n, num_threads=1, batch_size=n)
else:
    import gymnasium as gym
    if system == "simloom":
        import simloom.envs
        name = f"simloom/dm_control-{task}-v0" if suite else f"simloom/{task}"
        env = gym.make_vec(name, num_envs=n, num_threads=1)
    else:
        if suite:
            import shimmy
        env = gym.make_vec(f"dm_control/{task}-v0" if suite else task, num_envs=n,
                           vectorization_mode="sync")
env.reset(seed=0)
rng = np.random.default_rng(0)
space = getattr(env, "single_action_space", env.action_space)   # EnvPool's is one env's
for _ in range(20):
    env.step(rng.uniform(space.low, space.high, (n,) + space.shape).astype(space.dtype))
with open("/proc/self/status") as f:
    print(next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS")))
"""


def rss(python, system, task, n):
    args = [python, "-c", CHILD, system, task, str(n), ENVPOOL_IDS.get(task, task)]
    done = subprocess.run(args, capture_output=True, text=True, timeout=600, cwd="/")  # not bench/: its dm_control.py would shadow the package
    if done.returncode != 0:
        raise SystemExit(f"{system} {task} N={n} failed:\n{done.stderr[-2000:]}")
    return int(done.stdout.split()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tasks", default="HalfCheetah-v5,cheetah-run")
    p.add_argument("--systems", default="simloom,gym_sync,envpool")
    p.add_argument("--sizes", default="16,128")
    p.add_argument("--envpool-python", default=os.path.join(HERE, ".venv-envpool", "bin", "python"))
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    args = p.parse_args()
    small, large = (int(x) for x in args.sizes.split(","))
    out = {"provenance": report.provenance(), "rows": []}
    for task in args.tasks.split(","):
        for system in args.systems.split(","):
            python = args.envpool_python if system == "envpool" else sys.executable
            if system == "envpool" and not os.access(python, os.X_OK):
                print(f"no EnvPool interpreter at {python} (make bench-envs): skipped")
                continue
            a, b = rss(python, system, task, small), rss(python, system, task, large)
            row = {"task": task, "system": system, "sizes": [small, large],
                   "mb_small": a / 2**20, "mb_per_env": (b - a) / (large - small) / 2**20}
            out["rows"].append(row)
            print(f"{task:<15} {system:<9} {row['mb_per_env']:7.2f} MB per env, "
                  f"{row['mb_small']:6.0f} MB at {small} envs", flush=True)
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "env_memory.json")
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
