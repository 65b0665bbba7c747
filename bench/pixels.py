"""Pixel env steps: frames/s of simloom's pixel observations beside a loop of dm_control envs.

    python bench/pixels.py            # N=64 and 256, cheetah-run and walker-walk, T=1 and all CPUs
    python bench/pixels.py --quick    # a smoke run (N=8, fewer steps)

Each cell runs in a fresh process (Mesa reads LP_NUM_THREADS when the first context
is made). A cell times whole env steps (physics and 84x84 frames from camera 0) with
random actions and reports frames/s = N * steps / seconds. T=1 pins the process (and
its renderers) to one CPU; "all" uses every CPU: render_threads and num_threads = CPUs.
The loop is what a user writes: dm_control envs, env.step(a), then
physics.render(84, 84, camera_id=0), at T=1 pinned to one CPU, at "all" left free
(llvmpipe's own threads then use the other CPUs). Its frames/s does not depend on N,
and each of its envs holds a GL context of its own (~68 MB), so it runs at N=16.
RSS: the env's process plus its renderer processes, at N=256 (RSS and PSS, summed; RSS
counts the pages they share, the libraries' and those of the renderers forked from one
process, once per process, PSS shares them out).
The split: where one frame's time goes, on one renderer, one CPU.
Writes pixels.json / pixels.md to bench/results/.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# bench/dm_control.py would shadow the package
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != HERE]
TASKS = ("cheetah-run", "walker-walk")
SIZE, CAMERA = 84, 0
LOOP_N = 16


def cpus():
    return len(os.sched_getaffinity(0))


def descendants(pid):
    """A process's children, theirs, and so on (the renderers fork one another)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(p) for p in f.read().split()]
    except OSError:
        return []
    return [p for child in children for p in (child, *descendants(child))]


def memory(pid):
    """(RSS, PSS) in MB of a process and its descendants, summed."""
    pids = [pid, *descendants(pid)]
    rss = pss = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024, pss / 1024


def cell_simloom(task, n, threads, steps):
    import gymnasium as gym
    import numpy as np
    import simloom.envs  # noqa: F401

    envs = gym.make_vec(f"simloom/dm_control-{task}-v0", num_envs=n, num_threads=threads,
                        render_threads=threads,
                        pixels={"height": SIZE, "width": SIZE, "camera_id": CAMERA})
    rng = np.random.default_rng(0)
    actions = rng.uniform(-1, 1, (steps + 1, *envs.action_space.shape))
    envs.reset(seed=0)
    envs.step(actions[0])  # warm: every renderer has drawn
    start = time.perf_counter()
    for t in range(steps):
        envs.step(actions[t + 1])
    seconds = time.perf_counter() - start
    rss, pss = memory(os.getpid())
    envs.close()
    return {"frames_per_s": n * steps / seconds, "rss_mb": rss, "pss_mb": pss}


def cell_loop(task, n, steps):
    import numpy as np
    from dm_control import suite

    domain, name = task.split("-")
    envs = [suite.load(domain, name, task_kwargs={"random": i}) for i in range(n)]
    bounds = envs[0].action_spec()
    rng = np.random.default_rng(0)
    for env in envs:
        env.reset()
        env.physics.render(SIZE, SIZE, camera_id=CAMERA)
    start = time.perf_counter()
    for _ in range(steps):
        for env in envs:
            env.step(rng.uniform(bounds.minimum, bounds.maximum))
            env.physics.render(SIZE, SIZE, camera_id=CAMERA)
    seconds = time.perf_counter() - start
    rss, pss = memory(os.getpid())
    return {"frames_per_s": n * steps / seconds, "rss_mb": rss, "pss_mb": pss}


def cell_split(task, frames):
    """One renderer's frame, part by part (ms)."""
    import mujoco
    import numpy as np
    from dm_control import suite

    from simloom.envs.render import FrameRenderer

    domain, name = task.split("-")
    env = suite.load(domain, name, task_kwargs={"random": 0})
    env.reset()
    model, data = env.physics.model.ptr, env.physics.data.ptr
    state = np.empty(mujoco.mj_stateSize(model, mujoco.mjtState.mjSTATE_INTEGRATION))
    mujoco.mj_getState(model, data, state, mujoco.mjtState.mjSTATE_INTEGRATION)
    pose = {"xpos": data.xpos[None].copy()}
    renderer = FrameRenderer(model, "rgb_array", pose, width=SIZE, height=SIZE,
                             camera_id=CAMERA, camera_name=None, max_geom=1000,
                             default_camera_config=None, visual_options=None)
    out = np.empty((SIZE, SIZE, 3), np.uint8)
    renderer.draw(0, state, lambda key: pose[key][0], out=out)
    viewer = renderer.renderer.viewer
    rect = mujoco.MjrRect(0, 0, SIZE, SIZE)
    rgb = np.empty((SIZE, SIZE, 3), np.uint8)

    def timed(call):
        start = time.perf_counter()
        for _ in range(frames):
            call()
        return (time.perf_counter() - start) / frames * 1e3

    parts = {
        "whole frame (draw)": timed(lambda: renderer.draw(0, state, lambda key: pose[key][0],
                                                          out=out)),
        "state load (setState, forward, pose)": timed(
            lambda: renderer._load(0, state)),
        "scene update (mjv_updateScene)": timed(lambda: mujoco.mjv_updateScene(
            model, renderer.data, viewer.vopt, viewer.pert, viewer.cam,
            mujoco.mjtCatBit.mjCAT_ALL, viewer.scn)),
        "mjr_render (shadow pass + rasterisation)": timed(
            lambda: mujoco.mjr_render(rect, viewer.scn, viewer.con)),
    }
    viewer.scn.flags[mujoco.mjtRndFlag.mjRND_SHADOW] = 0
    parts["mjr_render without shadows"] = timed(
        lambda: mujoco.mjr_render(rect, viewer.scn, viewer.con))
    viewer.scn.flags[mujoco.mjtRndFlag.mjRND_SHADOW] = 1
    parts["read-back (mjr_readPixels)"] = timed(
        lambda: mujoco.mjr_readPixels(rgb, None, rect, viewer.con))
    renderer.close()
    return parts


def run_cell(args, pin):
    """One cell in a fresh process (pinned to CPU 0 where pin)."""
    command = [sys.executable, __file__, "--cell", json.dumps(args)]
    env = {key: value for key, value in os.environ.items() if key != "DISPLAY"}
    env.setdefault("MUJOCO_GL", "osmesa")
    env.setdefault("PYOPENGL_PLATFORM", "osmesa")
    if pin:
        command = ["taskset", "-c", "0", *command]
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=3600)
    if run.returncode != 0:
        raise RuntimeError(f"cell {args} failed:\n{run.stderr[-3000:]}")
    return json.loads(run.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--cell", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cell:
        cell = json.loads(args.cell)
        kind = cell.pop("kind")
        result = {"simloom": cell_simloom, "loop": cell_loop, "split": cell_split}[kind](**cell)
        print(json.dumps(result))
        return
    all_cpus = cpus()
    sizes, steps, loop_steps, loop_n = ((8,), 2, 2, 4) if args.quick else ((64, 256), 4, 4, LOOP_N)
    rows = []
    for task in TASKS:
        for label, threads, pin in (("1", 1, True), (f"all ({all_cpus})", all_cpus, False)):
            loop = run_cell({"kind": "loop", "task": task, "n": loop_n, "steps": loop_steps}, pin)
            for n in sizes:
                ours = run_cell({"kind": "simloom", "task": task, "n": n, "threads": threads,
                                 "steps": steps}, pin)
                load = os.getloadavg()[0]  # others' work on a shared machine shows here
                rows.append({"task": task, "T": label, "N": n, "simloom": ours, "loop": loop,
                             "load": load})
                print(f"{task:12} T={label:8} N={n:4}  simloom {ours['frames_per_s']:7.0f} frames/s"
                      f"  loop {loop['frames_per_s']:6.0f} frames/s"
                      f"  ratio {ours['frames_per_s'] / loop['frames_per_s']:5.2f}"
                      f"  RSS {ours['rss_mb']:6.0f} MB  PSS {ours['pss_mb']:6.0f} MB"
                      f"  load {load:5.1f}", flush=True)
    split = run_cell({"kind": "split", "task": TASKS[0], "frames": 20 if args.quick else 100},
                     pin=True)
    print(f"one {SIZE}x{SIZE} frame of {TASKS[0]}, one CPU (ms):")
    for part, ms in split.items():
        print(f"  {part:42} {ms:7.3f}")
    out = os.path.join(HERE, "results")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "pixels.json"), "w") as f:
        json.dump({"rows": rows, "split_ms": split, "cpus": all_cpus}, f, indent=1)
    with open(os.path.join(out, "pixels.md"), "w") as f:
        f.write("| task | T | N | simloom frames/s | loop frames/s | ratio | RSS MB | PSS MB | load |\n")
        f.write("|---|---|---|---|---|---|---|---|---|\n")
        for row in rows:
            s, loop = row["simloom"], row["loop"]
            f.write(f"| {row['task']} | {row['T']} | {row['N']} | {s['frames_per_s']:.0f} | "
                    f"{loop['frames_per_s']:.0f} | {s['frames_per_s'] / loop['frames_per_s']:.2f} | "
                    f"{s['rss_mb']:.0f} | {s['pss_mb']:.0f} | {row['load']:.1f} |\n")


if __name__ == "__main__":
    main()
