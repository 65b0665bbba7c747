"""`simloom throughput`: steps/s of a Batch on 1 and on all threads, next to plain MuJoCo.

All three runs start from the same randomised states and do the same work; the
Batch results must equal the sequential loop's bit for bit, else exit status 1.
"""

import os
import time

import numpy as np

from simloom.cli import load_model


def usable_cpus():
    """The CPUs this process may run on, which is what num_threads=0 uses."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _state_mask():
    import mujoco

    return mujoco.mjtState.mjSTATE_INTEGRATION


def random_states(model, n, rng):
    """n integration states near the reset state: jittered qpos and qvel, random controls."""
    import mujoco

    mask = _state_mask()
    data = mujoco.MjData(model)
    states = np.empty((n, mujoco.mj_stateSize(model, mask)))
    for s in range(n):
        mujoco.mj_resetData(model, data)
        data.qpos[:] += 0.05 * rng.standard_normal(model.nq)
        mujoco.mj_normalizeQuat(model, data.qpos)
        data.qvel[:] = 0.2 * rng.standard_normal(model.nv)
        lo, hi = model.actuator_ctrlrange.T if model.nu else (0.0, 0.0)
        limited = model.actuator_ctrllimited.astype(bool)
        data.ctrl[:] = np.where(limited, rng.uniform(lo, hi), rng.uniform(-1, 1, model.nu))
        mujoco.mj_getState(model, data, states[s], mask)
    return states


def sequential(model, states, nstep):
    """The oracle: one MjData, each simulation loaded, stepped and saved in turn."""
    import mujoco

    mask = _state_mask()
    data = mujoco.MjData(model)
    out = np.empty_like(states)
    start = time.perf_counter()
    for s in range(states.shape[0]):
        mujoco.mj_resetData(model, data)
        mujoco.mj_setState(model, data, states[s], mask)
        mujoco.mj_step(model, data, nstep)
        mujoco.mj_getState(model, data, out[s], mask)
    return out, time.perf_counter() - start


def batched(model, states, nstep, threads):
    from simloom import Batch

    batch = Batch(model, states.shape[0], num_threads=threads)
    batch.bind("state")[:] = states
    start = time.perf_counter()
    batch.step(nstep=nstep)
    elapsed = time.perf_counter() - start
    return batch.bind("state").copy(), elapsed, batch.num_threads


def run(args):
    model = load_model(args.model)
    rng = np.random.default_rng(args.seed)
    states = random_states(model, args.sims, rng)
    work = args.sims * args.steps
    print(f"{args.model}: {args.sims} simulations x {args.steps} steps = {work:,} mj_step, "
          f"{usable_cpus()} usable CPUs")

    reference, t_seq = sequential(model, states, args.steps)
    rows = [("mujoco, sequential loop", t_seq, True)]
    for threads in (1, args.threads):
        result, elapsed, used = batched(model, states, args.steps, threads)
        same = result.tobytes() == reference.tobytes()
        label = f"simloom, {used} thread{'s' if used > 1 else ''}"
        rows.append((label, elapsed, same))

    for label, elapsed, _ in rows:
        print(f"  {label:<26} {elapsed:7.3f} s  {work / elapsed:>12,.0f} steps/s  "
              f"x{t_seq / elapsed:5.1f}")
    identical = all(same for _, _, same in rows)
    print(f"  bit-identical to the sequential loop: {'yes' if identical else 'NO'}")
    return 0 if identical else 1
