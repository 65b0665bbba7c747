"""PPO learning on HalfCheetah-v5: simloom's env against Gymnasium's, same library, same seeds.

    .venv-rl/bin/python bench/learning.py sb3 --steps 100000
    unshare --net .venv-rl/bin/python bench/learning.py rllib --iterations 10

Stable-Baselines3: `SB3VecEnv` over simloom's vector env against `DummyVecEnv` over
`gym.make("HalfCheetah-v5")` envs. RLlib (new API stack, one remote env runner):
"simloom.envs:simloom/HalfCheetah-v5" with the vector entry point against
"HalfCheetah-v5" in RLlib's default sync mode. Prints, per system, the mean episode
return against environment steps and against wall time (training included), and
writes bench/results/learning_<lib>.json. The RLlib run is for a loopback-only
network namespace (Ray binds every interface): it brings `lo` up itself.
"""

import argparse
import json
import os
import subprocess
import sys
import time

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
TASK = "HalfCheetah-v5"


def sb3_run(system, args):
    import gymnasium as gym
    import torch
    from gymnasium.vector import AutoresetMode
    from stable_baselines3 import PPO
    from stable_baselines3.common.callbacks import BaseCallback
    from stable_baselines3.common.vec_env import DummyVecEnv, VecMonitor

    import simloom.envs

    torch.set_num_threads(1)
    if system == "simloom":
        env = simloom.envs.SB3VecEnv(gym.make_vec(f"simloom/{TASK}", num_envs=args.envs,
                                                  num_threads=1,
                                                  autoreset_mode=AutoresetMode.SAME_STEP))
    else:
        env = DummyVecEnv([lambda: gym.make(TASK) for _ in range(args.envs)])
    rows = []
    start = time.perf_counter()

    class Log(BaseCallback):
        def _on_rollout_end(self):
            buffer = self.model.ep_info_buffer
            if buffer:
                mean = sum(e["r"] for e in buffer) / len(buffer)
                rows.append((self.num_timesteps, time.perf_counter() - start, float(mean)))

        def _on_step(self):
            return True

    model = PPO("MlpPolicy", VecMonitor(env), seed=args.seed, device="cpu", n_steps=512)
    model.learn(total_timesteps=args.steps, callback=Log())
    env.close()
    return rows


def loopback_up():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def rllib_run(system, args):
    import ray
    from ray.rllib.algorithms.ppo import PPOConfig

    # the driver learns, the one env runner samples: two CPUs, as in the SB3 runs
    ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False)
    if system == "simloom":
        env, mode = f"simloom.envs:simloom/{TASK}", "vector_entry_point"
    else:
        env, mode = TASK, "sync"
    config = (
        PPOConfig()
        .environment(env)
        .env_runners(num_env_runners=1, num_envs_per_env_runner=args.envs,
                     gym_env_vectorize_mode=mode)
        .learners(num_learners=0)
        .debugging(seed=args.seed)
    )
    algo = config.build_algo()
    rows = []
    start = time.perf_counter()
    for _ in range(args.iterations):
        result = algo.train()
        runners = result["env_runners"]
        rows.append((runners["num_env_steps_sampled_lifetime"], time.perf_counter() - start,
                     float(runners.get("episode_return_mean", float("nan")))))
    algo.stop()
    ray.shutdown()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("lib", choices=["sb3", "rllib"])
    parser.add_argument("--envs", type=int, default=8)
    parser.add_argument("--steps", type=int, default=100_000, help="SB3: env steps")
    parser.add_argument("--iterations", type=int, default=10, help="RLlib: training iterations")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--system", choices=["simloom", "gymnasium"],
                        help="one system only (the run starts one child per system)")
    args = parser.parse_args()
    if args.system:
        if args.lib == "rllib":
            loopback_up()
            os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
        rows = (sb3_run if args.lib == "sb3" else rllib_run)(args.system, args)
        print(json.dumps(rows))
        return
    table = {}
    for system in ("simloom", "gymnasium"):
        # one fresh process per system: neither warms up the other's imports or caches
        out = subprocess.run([sys.executable, __file__, *sys.argv[1:], "--system", system],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        table[system] = json.loads(out.strip().splitlines()[-1])
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, f"learning_{args.lib}.json"), "w") as f:
        json.dump({"lib": args.lib, "args": vars(args), "rows": table}, f, indent=1)
    print(f"{args.lib} PPO on {TASK}, {args.envs} envs, seed {args.seed}")
    print(f"{'env steps':>10} | {'simloom s':>9} {'return':>9} | {'gymnasium s':>11} {'return':>9}")
    for ours, theirs in zip(table["simloom"], table["gymnasium"]):
        print(f"{ours[0]:>10} | {ours[1]:>9.1f} {ours[2]:>9.1f} | {theirs[1]:>11.1f} "
              f"{theirs[2]:>9.1f}" + ("" if ours[0] == theirs[0] else f" (gym at {theirs[0]})"))


if __name__ == "__main__":
    main()
