"""Vector environments side by side: simloom's Gymnasium vector env, its own
Batch.step, Gymnasium's SyncVectorEnv and AsyncVectorEnv, and EnvPool.

    python bench/envs.py            # the full matrix (tens of minutes)
    python bench/envs.py --quick    # a smoke run of well under a minute
    python bench/envs.py --single   # one environment (gym.make), see bench/single_env.py

Environment steps per second with random actions (the same pool of actions
for every system) for Ant-v5, HalfCheetah-v5 and Humanoid-v5 at each N and T,
run twice: back to back, and with 1 ms of busy Python work after every step
(only the steps are timed). Each cell (task, N, T) pins all of its systems to
the same T CPUs; repetitions interleave the systems (a random order, then the
reverse), every system running a block of calls of about the same duration,
and every ratio is formed inside one repetition. EnvPool runs in its own
process under bench/.venv-envpool (`--envpool-python`), since it ships its own
MuJoCo. Writes a table to stdout and envs.json / envs.md to bench/results/.
"""

import argparse
import functools
import json
import math
import os
import platform
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gymnasium as gym  # noqa: E402
import numpy as np  # noqa: E402

import report  # noqa: E402
import vecloop  # noqa: E402
from gymnasium.vector import AutoresetMode  # noqa: E402
from gymnasium.vector.utils import batch_space  # noqa: E402

TASKS = ["Ant-v5", "HalfCheetah-v5", "Humanoid-v5"]
SYSTEMS = ["simloom", "batch_step", "gym_sync", "gym_async", "envpool"]
ENVPOOL_PYTHON = os.path.join(HERE, ".venv-envpool", "bin", "python")
# the project's own targets: shown only with --targets (SHOW_TARGETS)
GOALS = {"vs_envpool": 1.5, "vs_gym_async": 10.0, "vs_batch_step": 0.85}
SHOW_TARGETS = False


# systems ------------------------------------------------------------------------
# each has sync() (untimed, before a block), run(calls, busy) -> seconds, close()


class VectorSystem:
    """A vector env stepped with the cell's actions; the actions cycle on from
    where the previous block stopped."""

    def __init__(self, env, actions, name):
        self.env, self.actions, self.name = env, actions, name
        self.done = 0

    def step(self, action):
        self.env.step(action)

    def sync(self):
        pass

    def run(self, calls, busy):
        s = vecloop.timed_steps(self.step, self.actions, calls, busy, self.done)
        self.done += calls
        return s

    def close(self):
        self.env.close()


def simloom_env(task, n, t, seed=0):
    import simloom.envs  # noqa: F401  (registers the ids)
    env = gym.make_vec(f"simloom/{task}", num_envs=n, num_threads=t)
    env.reset(seed=seed)
    space = env.single_action_space
    system = VectorSystem(env, vecloop.random_actions(space, n), "simloom")
    system.step = env.step
    return system


class BatchStep(VectorSystem):
    """Batch.step with the env's frame_skip on a Batch built like the env's: the
    physics the env runs, without the env layer. Before every block it takes
    over the env's current states, so both step the same states on average
    (left alone, fallen bodies pile up and change the cost of a step)."""

    def __init__(self, env, model, frame_skip, actions):
        import simloom
        src = env.unwrapped.batch
        self.src_state = src.bind("state")
        # the construction flags the env's Batch reports (forward is a method,
        # not a flag, there: the env layer does not ask for it)
        self.options = {k: getattr(src, k) for k in ("rne_post_constraint",)
                        if isinstance(getattr(src, k, None), bool)}
        batch = simloom.Batch(model, src.num_sims, num_threads=src.num_threads, **self.options)
        super().__init__(batch, actions, "batch_step")
        self.state, self.ctrl = batch.bind("state"), batch.bind("ctrl")
        self.frame_skip = frame_skip

    def sync(self):
        np.copyto(self.state, self.src_state)

    def step(self, action):
        self.ctrl[:] = action
        self.env.step(nstep=self.frame_skip)

    def close(self):
        self.state = self.ctrl = self.src_state = self.env = None


class Chunk(gym.Env):
    """k Gymnasium envs in one process, seen as one env with batched spaces, so
    that AsyncVectorEnv (one env per process) spreads N envs over T processes.
    Its spaces hold `width` envs, the largest chunk, since AsyncVectorEnv wants
    equal spaces: a smaller chunk pads its outputs. Autoreset happens inside,
    in the SyncVectorEnv's own mode. Its infos travel to the main process
    whole, in a tuple: merged key by key, the chunk's own `_key` masks would
    collide with the ones AsyncVectorEnv adds."""

    def __init__(self, task, k, width, seed):
        self.vec = gym.make_vec(task, num_envs=k, vectorization_mode="sync")
        self.k, self.seed0 = k, seed
        self.observation_space = batch_space(self.vec.single_observation_space, width)
        self.action_space = batch_space(self.vec.single_action_space, width)
        self.obs = np.zeros(self.observation_space.shape, self.observation_space.dtype)
        self.reward = np.zeros(width)
        self.flags = np.zeros((2, width), dtype=bool)

    def _pad(self, obs):
        self.obs[:self.k] = obs
        return self.obs

    def reset(self, *, seed=None, options=None):
        obs, info = self.vec.reset(seed=self.seed0 if seed is None else seed)
        return self._pad(obs), {"chunk": (info,)}

    def step(self, action):
        obs, reward, terminated, truncated, info = self.vec.step(action[:self.k])
        self.reward[:self.k] = reward
        self.flags[0, :self.k] = terminated
        self.flags[1, :self.k] = truncated
        return self._pad(obs), self.reward, self.flags[0], self.flags[1], {"chunk": (info,)}

    def close(self):
        self.vec.close()


def make_chunk(task, k, width, seed):
    return Chunk(task, k, width, seed)


def gym_sync(task, n, actions):
    env = gym.make_vec(task, num_envs=n, vectorization_mode="sync")
    env.reset(seed=0)
    return VectorSystem(env, actions, "gym_sync")


def gym_async(task, n, t, actions):
    """T processes of N/T envs each (sizes differ by one at most); the outer env
    never resets (DISABLED), as every chunk resets its own envs."""
    bounds = [n * i // t for i in range(t + 1)]
    sizes = np.diff(bounds)
    width = int(sizes.max())
    fns = [functools.partial(make_chunk, task, int(sizes[i]), width, bounds[i]) for i in range(t)]
    env = gym.vector.AsyncVectorEnv(fns, context="spawn", autoreset_mode=AutoresetMode.DISABLED)
    env.reset()
    # the actions go out as (T, width, ...), each chunk's first rows its own
    padded = []
    for a in actions:
        p = np.zeros((t, width) + a.shape[1:])
        for i in range(t):
            p[i, :sizes[i]] = a[bounds[i]:bounds[i + 1]]
        padded.append(p)
    return VectorSystem(env, padded, "gym_async")


class EnvPool:
    """EnvPool in a subprocess of its own venv (bench/envpool_worker.py)."""

    name = "envpool"

    def __init__(self, python, task, n, t, cpus, batch_size=None):
        self.proc = subprocess.Popen([python, os.path.join(HERE, "envpool_worker.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = self._ask(cmd="make", task=task, N=n, T=t, cpus=list(cpus),
                              batch_size=batch_size or n)

    def _ask(self, **req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"envpool worker ended (exit {self.proc.wait()})")
        reply = json.loads(line)
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply

    def sync(self):
        pass

    def run(self, calls, busy):
        return self._ask(cmd="run", calls=calls, busy=busy)["seconds"]

    def close(self):
        if self.proc.poll() is None:
            self._ask(cmd="close")
            self.proc.wait(timeout=30)


# the asynchronous matrix (--async): wall time with the policy included ------------


class WallSystem:
    """A vector env in a loop of step (or recv/send) and `busy` seconds of policy;
    its rate counts env steps over the wall time of the whole loop."""

    def __init__(self, name, run, batch_size, close):
        self.name, self.batch_size = name, batch_size
        self._run, self._close = run, close
        self.done = 0

    def run(self, calls, busy):
        seconds = self._run(calls, busy, self.done)
        self.done += calls
        return seconds

    def sync(self):
        pass

    def close(self):
        self._close()


def simloom_wall(task, n, t, batch_size, timers):
    import simloom.envs  # noqa: F401  (registers the ids)
    env = gym.make_vec(f"simloom/{task}", num_envs=n, num_threads=t, batch_size=batch_size,
                       mujoco_timers=timers)
    actions = vecloop.random_actions(env.single_action_space, n)
    if batch_size < n:
        env.async_reset(seed=0)

        def run(calls, busy, start):
            return vecloop.wall_async(env.recv, env.send, actions, calls, busy, start)
        name = "simloom_async"
    else:
        env.reset(seed=0)

        def run(calls, busy, start):
            return vecloop.wall_steps(env.step, actions, calls, busy, start)
        name = "simloom_sync"
    return WallSystem(name, run, batch_size, env.close)


def envpool_wall(python, task, n, t, cpus, batch_size):
    pool = EnvPool(python, task, n, t, cpus, batch_size=batch_size)

    def run(calls, busy, start):
        return pool._ask(cmd="wall", calls=calls, busy=busy)["seconds"]
    name = "envpool_async" if batch_size < n else "envpool_sync"
    return WallSystem(name, run, batch_size, pool.close)


ASYNC_SYSTEMS = ["simloom_sync", "simloom_async", "envpool_sync", "envpool_async"]
ASYNC_GOALS = {("simloom_async", "envpool_async"): 1.0, ("simloom_async", "simloom_sync"): 1.1}


def physics_per_env(task, n, steps=10):
    """Seconds of one env step as bare mj_step calls on one thread, timers off (C++,
    bench/raw_loop.cc), over `steps` env steps of random actions (the bench's
    kind) from the cell's N reset states: c of the bounds below."""
    import native
    import simloom.envs  # noqa: F401  (registers the ids)
    env = gym.make_vec(f"simloom/{task}", num_envs=n, num_threads=1)
    try:
        env.reset(seed=0)
        unwrapped = env.unwrapped
        rows = np.ascontiguousarray(unwrapped.batch.bind("state"))
        frame_skip = int(unwrapped.frame_skip)
        space = env.single_action_space
        ctrl = np.random.default_rng(0).uniform(
            np.asarray(space.low, np.float64), np.asarray(space.high, np.float64),
            (n, steps, *space.shape))
        if native.RawLoop.lib is None:
            native.RawLoop.load(native.build(os.path.join(HERE, "results", "build")))
        with native.time_callback_cleared():
            return frame_skip * native.bare_step_seconds(unwrapped.model, rows, frame_skip,
                                                         ctrl=ctrl)
    finally:
        env.close()


def async_limits(n, t, c, p):
    """Env steps/s no loop can pass, from the physics per env c and the policy p per
    call on T CPUs: the sync loop's rounds take p + N c / T; an async loop's half of
    N/2 envs takes max(p, (N/2 c + p) / T) (the policy's CPU counted among the T)."""
    half = n // 2
    return {"limit_sync": n / (p + n * c / t),
            "limit_async": half / max(p, (half * c + p) / t)}


def run_async_cells(cfg, out):
    from run import pinned
    cells = []
    for task in cfg.tasks:
        for n in cfg.sizes:
            c = physics_per_env(task, n)
            for t in cfg.threads:
                with pinned(t) as cpus:
                    half = n // 2
                    systems = [simloom_wall(task, n, t, n, cfg.timers),
                               simloom_wall(task, n, t, half, cfg.timers)]
                    if "envpool" not in cfg.skip:
                        systems += [envpool_wall(cfg.envpool_python, task, n, t, cpus, n),
                                    envpool_wall(cfg.envpool_python, task, n, t, cpus, half)]
                    try:
                        for busy in cfg.busy:
                            rates, calls = measure(systems, n, busy, cfg)
                            cell = {"task": task, "N": n, "T": t, "busy_ms": busy * 1e3,
                                    "batch_size": half, "cpus": cpus, "calls": calls,
                                    "rates": rates, "loadavg": os.getloadavg(),
                                    "physics_us": c * 1e6, **async_limits(n, t, c, busy)}
                            cell["ratios"] = {f"{a}/{b}": ratio_stats(rates, a, b)
                                              for a, b in ASYNC_GOALS if b in rates}
                            keep(out, cells, cell, print_async_cell)
                    finally:
                        for s in systems:
                            s.close()
    return cells


def ratio_stats(rates, a, b):
    r = np.asarray(rates[a]) / np.asarray(rates[b])
    return [float(np.median(r)), float(r.min()), float(r.max())]


def print_async_cell(cell):
    rates = "".join(f"{np.median(cell['rates'][s]) / 1e3:15.1f}" if s in cell["rates"]
                    else f"{'-':>15}" for s in ASYNC_SYSTEMS)
    ratios = ""
    for (a, b), goal in ASYNC_GOALS.items():
        v = cell["ratios"].get(f"{a}/{b}")
        mark = "!" if SHOW_TARGETS and v and v[0] < goal else ""
        ratios += (f"{v[0]:6.2f}x{mark:1}[{v[1]:.2f}-{v[2]:.2f}]"
                   if v else f"{'-':>19}")
    print(f"{cell['task']:<15}{cell['N']:>5}{cell['T']:>3}{cell['busy_ms']:>4.0f}m "
          f"{cell['batch_size']:>5}" + rates + ratios, flush=True)
    print(f"{'  limit':<15}{'':>5}{'':>3}{'':>5} {'':>5}"
          + "".join(f"{limit_of(cell, s) / 1e3:15.1f}" for s in ASYNC_SYSTEMS)
          + f"   of the limit: {limit_shares(cell)}; load {cell['loadavg'][0]:.1f}", flush=True)


def limit_of(cell, system):
    return cell["limit_async" if system.endswith("_async") else "limit_sync"]


def limit_shares(cell):
    """Each system's median rate over its loop's limit."""
    return ", ".join(f"{s} {np.median(cell['rates'][s]) / limit_of(cell, s):.2f}"
                     for s in ASYNC_SYSTEMS if s in cell["rates"])


def print_async_header():
    print("\nenv steps/s over wall time, policy included, thousands (median); "
          "async = batch_size N/2; a/b: how many times faster a is than b, per repetition: "
          "median [min-max]")
    if SHOW_TARGETS:
        print("targets: ! marks a median below "
              + ", ".join(f"{a}/{b} >= {g}" for (a, b), g in ASYNC_GOALS.items()))
    print("limit row: the loop's bound from the physics alone (each env step as bare mj_step "
          "calls on one thread, timed in this run), sync N/(p + N c/T), async per half "
          "max(p, (N/2 c + p)/T)")
    print(f"{'task':<15}{'N':>5}{'T':>3}{'busy':>5} {'bs':>5}"
          + "".join(f"{s:>15}" for s in ASYNC_SYSTEMS)
          + f"{'async/envpool':>19}{'async/sync':>19}", flush=True)


# measurement --------------------------------------------------------------------


def block_calls(system, busy, budget, cap):
    """Calls per half block: about `budget` seconds of this system's steps."""
    system.sync()
    probe = system.run(1, busy)
    return int(min(cap, max(1, math.ceil(budget / 2 / max(probe, 1e-7)))))


def measure(systems, n, busy, cfg):
    for s in systems:  # warm-up: pools, caches, first resets
        s.sync()
        s.run(2, busy)
    calls = {s.name: block_calls(s, busy, cfg.budget, cfg.max_calls) for s in systems}
    rng = np.random.default_rng(7)
    rates = {s.name: [] for s in systems}
    for _ in range(cfg.reps):
        order = list(rng.permutation(len(systems)))
        seconds = dict.fromkeys(rates, 0.0)
        for j in order + order[::-1]:
            s = systems[j]
            s.sync()
            seconds[s.name] += s.run(calls[s.name], busy)
        for s in systems:  # env steps: an asynchronous system's calls step batch_size envs
            rates[s.name].append(getattr(s, "batch_size", n) * 2 * calls[s.name] / seconds[s.name])
    return rates, calls


class TimedBatch:
    """Stands in for the env's Batch and times its physics calls, so that the
    env's own time per step is what is left: the env layer, measured inside the
    very env the table times (the Batch's copy-out of bound fields counts as
    physics here)."""

    CALLS = ("step", "reset", "forward")

    def __init__(self, batch):
        self.batch, self.seconds = batch, 0.0

    def __getattr__(self, name):
        fn = getattr(self.batch, name)
        if name not in self.CALLS:
            return fn

        def timed(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - t0
        return timed


def layer_profile(system, calls, busy):
    """Microseconds per step: all of it, inside the Batch's calls, and the rest."""
    env = system.env.unwrapped
    timed = env.batch = TimedBatch(env.batch)
    try:
        total = system.run(calls, busy)
    finally:
        env.batch = timed.batch
    per = 1e6 / calls
    return {"step_us": total * per, "batch_us": timed.seconds * per,
            "layer_us": (total - timed.seconds) * per, "layer_share": 1 - timed.seconds / total}


def build_systems(task, n, t, cpus, cfg, shared):
    """The systems of a cell, in the order they are built; `shared` keeps the
    single-process SyncVectorEnv across cells of one (task, N)."""
    env = simloom_env(task, n, t)
    unwrapped = env.env.unwrapped
    model = getattr(unwrapped, "model", None) or load_model(task)
    # Gymnasium's default for all three tasks
    frame_skip = int(getattr(unwrapped, "frame_skip", 5))
    systems = [env, BatchStep(unwrapped, model, frame_skip, env.actions)]
    # one process whatever T is, so it runs in the T=1 cells only; at large N it
    # would double the memory of the T=1 cell, where gym_async runs the same
    # envs in one process
    if "gym_sync" not in cfg.skip and t == 1 and n <= cfg.sync_max_n:
        if shared.get("key") != (task, n):
            if shared.get("sync"):
                shared["sync"].close()
            shared.update(key=(task, n), sync=gym_sync(task, n, env.actions))
        systems.append(shared["sync"])
    if "gym_async" not in cfg.skip:
        systems.append(gym_async(task, n, t, env.actions))
    if "envpool" not in cfg.skip:
        systems.append(EnvPool(cfg.envpool_python, task, n, t, cpus))
    return systems, frame_skip


def load_model(task):
    import mujoco
    xml = {"Ant-v5": "ant.xml", "HalfCheetah-v5": "half_cheetah.xml",
           "Humanoid-v5": "humanoid.xml"}[task]
    assets = os.path.join(os.path.dirname(gym.__file__), "envs", "mujoco", "assets")
    return mujoco.MjModel.from_xml_path(os.path.join(assets, xml))


def ratios(rates, num, prefix="vs_"):
    """Per-repetition ratios of one system's rate over each other system's."""
    out = {}
    for other in rates:
        if other != num:
            r = np.asarray(rates[num]) / np.asarray(rates[other])
            out[f"{prefix}{other}"] = [float(np.median(r)), float(r.min()), float(r.max())]
    return out


def cell_ratios(rates):
    """simloom over the others, and the bounds: Batch.step over the peers, the
    ratio simloom would reach with an env layer that cost nothing."""
    out = ratios(rates, "simloom")
    bounds = ratios(rates, "batch_step", "bound_vs_")
    out.update((k, v) for k, v in bounds.items() if k != "bound_vs_simloom")
    return out


def run_cells(cfg, out):
    from run import pinned
    cells, shared = [], {}
    for task in cfg.tasks:
        for n in cfg.sizes:
            for t in cfg.threads:
                if t > n:
                    continue
                with pinned(t) as cpus:
                    systems, frame_skip = build_systems(task, n, t, cpus, cfg, shared)
                    try:
                        for busy in cfg.busy:
                            rates, calls = measure(systems, n, busy, cfg)
                            layer = layer_profile(systems[0], calls["simloom"], busy)
                            cell = {"task": task, "N": n, "T": t, "busy_ms": busy * 1e3,
                                    "cpus": cpus, "frame_skip": frame_skip, "calls": calls,
                                    "rates": rates, "ratios": cell_ratios(rates),
                                    "batch_options": systems[1].options,
                                    "layer": layer, "loadavg": os.getloadavg()}
                            keep(out, cells, cell, print_cell)
                    finally:
                        for s in systems:
                            if s is not shared.get("sync"):
                                s.close()
            if shared.get("sync"):
                shared.pop("sync").close()
                shared.clear()
    return cells


# report -------------------------------------------------------------------------


def fmt_rate(cell, name):
    v = cell["rates"].get(name)
    return f"{np.median(v) / 1e3:11.1f}" if v else f"{'-':>11}"


def fmt_ratio(cell, key):
    v = cell["ratios"].get(key)
    if not v:
        return f"{'-':>17}"
    mark = "!" if SHOW_TARGETS and key in GOALS and v[0] < GOALS[key] else ""
    return f"{v[0]:6.2f}x{mark:1}[{v[1]:.2f}-{v[2]:.2f}]".rjust(17)


RATIOS = ("vs_envpool", "vs_gym_async", "vs_batch_step", "bound_vs_envpool",
          "bound_vs_gym_async")
HEADER = (f"{'task':<15}{'N':>5}{'T':>3}{'busy':>5} " + "".join(f"{s:>11}" for s in SYSTEMS)
          + f"{'sim/envpool':>17}{'sim/async':>17}{'sim/batch':>17}{'batch/envpool':>17}"
          f"{'batch/async':>17}{'layer us':>10}{'share':>7}")


def print_header():
    print("\nenv steps/s in thousands (median of the repetitions); simloom/x: how many times "
          "faster simloom's env is than x (median [min-max] over repetitions); batch_step is "
          "the limit, simloom's Batch.step alone (an env layer that cost nothing); batch/x: "
          "that limit against x; layer: the env's own time per step outside its Batch's calls "
          "and its share of the step")
    if SHOW_TARGETS:
        print(f"targets: ! marks a median below envpool >= {GOALS['vs_envpool']}, "
              f"async >= {GOALS['vs_gym_async']}, batch >= {GOALS['vs_batch_step']}")
    print(HEADER, flush=True)


def cell_line(cell):
    return (f"{cell['task']:<15}{cell['N']:>5}{cell['T']:>3}{cell['busy_ms']:>4.0f}m "
            + "".join(fmt_rate(cell, s) for s in SYSTEMS)
            + "".join(fmt_ratio(cell, k) for k in RATIOS)
            + f"{cell['layer']['layer_us']:10.0f}{100 * cell['layer']['layer_share']:6.1f}%")


def print_cell(cell):
    print(cell_line(cell), flush=True)


def targets(cells):
    """Per goal: cells measured, the misses (by median) and the worst cell."""
    res = {}
    for key, goal in GOALS.items():
        have = [c for c in cells if key in c["ratios"]]
        if not have:
            continue
        misses = [c for c in have if c["ratios"][key][0] < goal]
        worst = min(have, key=lambda c: c["ratios"][key][0])
        res[key] = {"goal": goal, "cells": len(have), "misses": len(misses),
                    "worst_median": worst["ratios"][key][0],
                    "worst_at": {k: worst[k] for k in ("task", "N", "T", "busy_ms")},
                    "missed_at": [{k: c[k] for k in ("task", "N", "T", "busy_ms")}
                                  | {"median": c["ratios"][key][0]} for c in misses]}
    return res


def markdown(out):
    lines = [f"Load average at start {out['machine']['loadavg_start']}, at end "
             f"{out['machine'].get('loadavg_end')}; {out['machine']['usable_cores']} usable CPUs.",
             ""]
    for busy in sorted({c["busy_ms"] for c in out["cells"]}):
        lines += [f"busy {busy:g} ms between steps; env steps/s in thousands (median), "
                  "simloom/other ratios per repetition: median [min-max]", "",
                  "| task | N | T | " + " | ".join(SYSTEMS)
                  + " | sim/envpool | sim/async | sim/batch | batch/envpool | batch/async"
                  " | layer us/step | layer share |",
                  "|" + "---|" * (3 + len(SYSTEMS) + len(RATIOS) + 2)]
        for c in out["cells"]:
            if c["busy_ms"] != busy:
                continue
            rates = [fmt_rate(c, s).strip() for s in SYSTEMS]
            rs = [fmt_ratio(c, k).strip() for k in RATIOS]
            layer = c["layer"]
            lines.append(f"| {c['task']} | {c['N']} | {c['T']} | " + " | ".join(rates) + " | "
                         + " | ".join(rs) + f" | {layer['layer_us']:.0f} | "
                         f"{100 * layer['layer_share']:.1f}% |")
        lines.append("")
    return "\n".join(lines)


def async_markdown(out):
    lines = [f"Load average at start {out['machine']['loadavg_start']}, at end "
             f"{out['machine'].get('loadavg_end')}; {out['machine']['usable_cores']} usable CPUs. "
             "Env steps/s in thousands (median); limit: the loop's bound from the physics alone "
             "(c: an env step as bare mj_step calls on one thread, timed in the run; p: the "
             "policy), sync N/(p + N c/T), async per half max(p, (N/2 c + p)/T).", "",
             "| task | N | T | busy | batch_size | load | " + " | ".join(ASYNC_SYSTEMS)
             + " | async/envpool_async | async/sync |", "|" + "---|" * (6 + len(ASYNC_SYSTEMS) + 2)]
    for c in out["cells"]:
        rates = [f"{np.median(c['rates'][s]) / 1e3:.1f}" if s in c["rates"] else "-"
                 for s in ASYNC_SYSTEMS]
        rs = [("{:.2f} [{:.2f}-{:.2f}]".format(*c["ratios"][f"{a}/{b}"])
               if f"{a}/{b}" in c["ratios"] else "-") for a, b in ASYNC_GOALS]
        lines.append(f"| {c['task']} | {c['N']} | {c['T']} | {c['busy_ms']:g} ms | "
                     f"{c['batch_size']} | {c['loadavg'][0]:.1f} | " + " | ".join(rates + rs) + " |")
        if "limit_sync" in c:
            limits = [f"{limit_of(c, s) / 1e3:.1f}" for s in ASYNC_SYSTEMS]
            lines.append(f"| limit (c = {c['physics_us']:.0f} us) | | | | | | "
                         + " | ".join(limits) + f" | of the limit: {limit_shares(c)} | |")
    return "\n".join(lines) + "\n"


def keep(out, cells, cell, show):
    """A measured cell: shown, and saved at once (a long run stopped keeps it)."""
    cells.append(cell)
    show(cell)
    out["cells"] = cells
    save(out)


def save(out):
    with open(out["path"], "w") as f:
        json.dump(out, f, indent=1)


# the check for writes to the env's model ------------------------------------------


def model_check_cell(task, n, t, cfg):
    """What the check for writes to env.unwrapped.model costs a step of simloom's env:
    the check alone (timed over many calls, the precise figure) against a step, and
    steps with the check and without it, interleaved (ratios within one repetition)."""
    import simloom.envs  # noqa: F401  (registers the ids)
    env = gym.make_vec(f"simloom/{task}", num_envs=n, num_threads=t)
    env.reset(seed=0)
    vec = env.unwrapped
    sync = vec._model_sync
    actions = vecloop.random_actions(env.single_action_space, n)
    calls = max(20, min(cfg.max_calls * 10, int(20000 / n)))
    checks = 20000
    check_s = []
    rates = {"with_check": [], "without": []}
    ratios = []
    for rep in range(cfg.reps):
        t0 = time.perf_counter()
        for _ in range(checks):
            vec._sync_model()
        check_s.append((time.perf_counter() - t0) / checks)
        rep_rates = {}
        for name in (["with_check", "without"] if rep % 2 == 0 else ["without", "with_check"]):
            vec._model_sync = sync if name == "with_check" else None
            seconds = vecloop.timed_steps(env.step, actions, calls, 0.0)
            rep_rates[name] = calls / seconds
            rates[name].append(rep_rates[name])
        ratios.append(rep_rates["without"] / rep_rates["with_check"])
    vec._model_sync = sync
    env.close()
    check_us = float(np.median(check_s)) * 1e6
    step_us = 1e6 / float(np.median(rates["without"]))
    return {"task": task, "N": n, "T": t, "check_us": check_us, "step_us": step_us,
            "check_share": check_us / step_us, "step_time_ratio": float(np.median(ratios)),
            "rates": rates}


def run_model_check(cfg, out):
    print(f"{'task':16s} {'N':>5s} {'T':>3s} {'check us':>9s} {'step us':>9s} "
          f"{'share':>7s} {'with/without':>12s}")
    out["model_check"] = []
    for task in cfg.tasks:
        for n in cfg.sizes:
            for t in cfg.threads:
                cell = model_check_cell(task, n, t, cfg)
                out["model_check"].append(cell)
                print(f"{task:16s} {n:5d} {t:3d} {cell['check_us']:9.3f} {cell['step_us']:9.1f} "
                      f"{100 * cell['check_share']:6.2f}% {cell['step_time_ratio']:12.3f}",
                      flush=True)


# driver -------------------------------------------------------------------------


def config(args, cores, quick_tasks=("HalfCheetah-v5", "Ant-v5")):
    c = argparse.Namespace()
    if args.quick:
        c.tasks, c.sizes, c.threads = list(quick_tasks), [64], sorted({1, cores})
        c.reps, c.budget, c.max_calls = 2, 0.04, 50
    else:
        c.tasks, c.sizes, c.threads = TASKS, [64, 1024, 4096], sorted({1, cores})
        c.reps, c.budget, c.max_calls = 5, 0.5, 400
    c.busy = [0.0, 0.001]
    if args.tasks:
        c.tasks = args.tasks.split(",")
    for key in ("sizes", "threads"):
        if getattr(args, key):
            setattr(c, key, [int(x) for x in getattr(args, key).split(",")])
    if args.reps:
        c.reps = args.reps
    if args.busy is not None:
        c.busy = [float(x) / 1e3 for x in args.busy.split(",")]
    c.skip = set(filter(None, args.skip.split(",")))
    c.sync_max_n = args.sync_max_n
    c.envpool_python = args.envpool_python
    if "envpool" not in c.skip and not os.access(c.envpool_python, os.X_OK):
        raise SystemExit(f"no EnvPool interpreter at {c.envpool_python}: `make bench-envs` "
                         "creates it, or pass --skip envpool")
    return c


def main(name="envs", doc=__doc__, quick_tasks=("HalfCheetah-v5", "Ant-v5")):
    """The driver; bench/dm_control.py runs it with its own systems, tasks and file name."""
    p = argparse.ArgumentParser(description=doc,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="two tasks, N=64, 2 repetitions")
    p.add_argument("--tasks", help="comma-separated subset of " + ",".join(TASKS))
    p.add_argument("--sizes", help="comma-separated N values")
    p.add_argument("--threads", help="comma-separated T values (default 1 and all CPUs)")
    p.add_argument("--reps", type=int, help="repetitions")
    p.add_argument("--busy", help="comma-separated busy work between steps, ms (default 0,1)")
    p.add_argument("--skip", default="", help="comma-separated: gym_sync,gym_async,envpool")
    p.add_argument("--sync-max-n", type=int, default=1024,
                   help="largest N for gym_sync (about 1 MB per Humanoid env)")
    p.add_argument("--envpool-python", default=ENVPOOL_PYTHON)
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--targets", action="store_true",
                   help="also print the project's own targets and mark the cells below them (!)")
    p.add_argument("--mujoco-timers", choices=["on", "off"], default="on",
                   help="off clears mjcb_time in this process (simloom, batch_step, gym_sync); "
                        "EnvPool's own MuJoCo has no timer callback. simloom's env clears it "
                        "around its own calls either way unless --env-timers on")
    p.add_argument("--env-timers", choices=["on", "off"], default="off",
                   help="the env's mujoco_timers keyword (default off, the env's default)")
    p.add_argument("--async", dest="async_matrix", action="store_true",
                   help="the asynchronous matrix instead: simloom and EnvPool, sync and "
                        "batch_size N/2, wall time with the policy (--busy, default 1 ms) included")
    p.add_argument("--model-check", action="store_true",
                   help="what the check for writes to env.unwrapped.model costs a step "
                        "(default sizes 1 and 1024), instead of the matrix")
    p.add_argument("--single", action="store_true",
                   help="gym.make's one environment against Gymnasium's and Shimmy's, with "
                        "the physics limit, at one CPU (bench/single_env.py), instead of the matrix")
    args = p.parse_args()
    if args.single:
        import single_env
        single_env.run(args, args.out)
        return
    global SHOW_TARGETS
    SHOW_TARGETS = args.targets

    from run import usable_cores
    import simloom
    simloom.mujoco_timers(args.mujoco_timers == "on")
    os.makedirs(args.out, exist_ok=True)
    cores = usable_cores()
    cfg = config(args, cores, quick_tasks)
    cfg.timers = args.env_timers == "on"
    if args.model_check and not args.sizes:
        cfg.sizes = [1, 1024]
    if args.async_matrix:
        if args.busy is None:
            cfg.busy = [0.001]
        if not args.sizes:
            cfg.sizes = [64, 1024]
    out = {"machine": {"usable_cores": cores, "cpu_count": os.cpu_count(),
                       "cpu": platform.processor() or platform.machine(),
                       "python": platform.python_version(), "loadavg_start": os.getloadavg(),
                       "mujoco_timers": args.mujoco_timers,
                       "started": time.strftime("%Y-%m-%d %H:%M:%S")},
           "provenance": report.provenance(),
           "config": {k: sorted(v) if isinstance(v, set) else v for k, v in vars(cfg).items()},
           "path": os.path.join(args.out, f"{name}.json")}
    print(f"cores usable: {cores}; load average {os.getloadavg()}")
    try:
        if args.model_check:
            out["path"] = os.path.join(args.out, f"{name}_model_check.json")
            run_model_check(cfg, out)
            save(out)
            return
        if args.async_matrix:
            out["path"] = os.path.join(args.out, f"{name}_async.json")
            print_async_header()
            run_async_cells(cfg, out)
        else:
            print_header()
            run_cells(cfg, out)
    finally:
        out["machine"]["loadavg_end"] = os.getloadavg()
        out["targets"] = targets(out.get("cells", []))
        save(out)
    print(f"\nload average at end {os.getloadavg()}")
    for key, t in out["targets"].items() if args.targets else ():
        print(f"  {key} >= {t['goal']}: {t['cells'] - t['misses']}/{t['cells']} cells met, "
              f"worst {t['worst_median']:.2f} at {t['worst_at']}")
    md = os.path.join(args.out, f"{name}_async.md" if args.async_matrix else f"{name}.md")
    with open(md, "w") as f:
        f.write(async_markdown(out) if args.async_matrix else markdown(out))
    print(f"wrote {out['path']} and {md}")


if __name__ == "__main__":
    main()
