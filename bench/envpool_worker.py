"""Runs EnvPool for bench/envs.py in a process of its own, with the
interpreter of bench/.venv-envpool: EnvPool ships its own MuJoCo, which must
never share a process with the libmujoco that simloom links.

One JSON request per line on stdin, one JSON reply per line on the original
stdout (EnvPool's own prints go to stderr):
    {"cmd": "make", "task": "Ant-v5", "N": 64, "T": 1, "cpus": [0]}
    {"cmd": "run", "calls": 10, "busy": 0.001}   -> {"seconds": ...}
    {"cmd": "make", ..., "batch_size": 32}        (asynchronous: after async_reset)
    {"cmd": "wall", "calls": 10, "busy": 0.001}  -> {"seconds": ...} policy included
    {"cmd": "close"}
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vecloop  # noqa: E402


def main():
    replies = os.fdopen(os.dup(sys.stdout.fileno()), "w", buffering=1)
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    import envpool

    env = actions = None
    done = 0
    for line in sys.stdin:
        req = json.loads(line)
        if req["cmd"] == "make":
            # pinned before the pool exists: its threads inherit the mask
            os.sched_setaffinity(0, req["cpus"])
            batch_size = req.get("batch_size", req["N"])
            env = envpool.make_gymnasium(req["task"], num_envs=req["N"], num_threads=req["T"],
                                         batch_size=batch_size, seed=req.get("seed", 0))
            if batch_size < req["N"]:
                env.async_reset()
            else:
                env.reset()
            space = env.action_space
            actions = vecloop.random_actions(space, req["N"])
            cfg = env.config  # the task's settings as EnvPool resolved them
            reply = {"frame_skip": int(cfg.get("frame_skip", 1)), "max_episode_steps":
                     int(cfg.get("max_episode_steps", 0)), "version": envpool.__version__}
        elif req["cmd"] == "run":
            seconds = vecloop.timed_steps(env.step, actions, req["calls"], req["busy"], done)
            done += req["calls"]
            reply = {"seconds": seconds}
        elif req["cmd"] == "wall":
            if env.config["batch_size"] < env.config["num_envs"]:
                seconds = vecloop.wall_async(env.recv, env.send, actions, req["calls"],
                                             req["busy"], done)
            else:
                seconds = vecloop.wall_steps(env.step, actions, req["calls"], req["busy"], done)
            done += req["calls"]
            reply = {"seconds": seconds}
        elif req["cmd"] == "close":
            env.close()
            replies.write(json.dumps({"closed": True}) + "\n")
            return
        else:
            reply = {"error": f"unknown command {req['cmd']!r}"}
        replies.write(json.dumps(reply) + "\n")


if __name__ == "__main__":
    main()
