"""`simloom throughput`: steps/s of a Batch on 1 and on all threads, next to plain MuJoCo.

Every run starts from the same randomised states and does the same work, once
with MuJoCo's timer callback (mjcb_time) as `import mujoco` leaves it and once
cleared (simloom.mujoco_timers(False)). The Batch results must equal the
sequential loop's bit for bit, else exit status 1. Everything is checked before
the first run.
"""

import time

import numpy as np

from simloom.cli import checks
from simloom.cli.common import EXIT_FAILED, EXIT_OK, load_model, usable_cpus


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


def _check(args, model):
    import mujoco

    table = checks.FieldTable(model)
    threads = min(args.threads or usable_cpus(), args.sims)
    nstate = mujoco.mj_stateSize(model, _state_mask())
    # the initial states, the reference result and one result per run, beside the batch
    arrays = args.sims * nstate * 8 * 3
    needed = arrays + checks.batch_bytes(model, table, args.sims, threads, [], [])
    checks.check_memory(needed, f"{args.sims:,} simulations", "use fewer --sims")


def run(args):
    from simloom import mujoco_timers

    model = load_model(args.model)
    checks.check_model_physics(model, args.model)
    _check(args, model)
    rng = np.random.default_rng(args.seed)
    states = random_states(model, args.sims, rng)
    work = args.sims * args.steps
    print(f"{args.model}: {args.sims} simulations x {args.steps} steps = {work:,} mj_step, "
          f"{usable_cpus()} usable CPUs")

    # (label, {timers on: seconds}, results); the first run's result is the reference
    runs = [] if args.no_baseline else [("mujoco, sequential loop",
                                         lambda: sequential(model, states, args.steps))]
    for threads in ([] if args.no_baseline else [1]) + [args.threads]:
        runs.append((threads, lambda t=threads: batched(model, states, args.steps, t)[:2]))
    rows = []
    for label, once in runs:
        times, results = {}, []
        for timers in (True, False):
            with mujoco_timers(timers):
                result, times[timers] = once()
            results.append(result.tobytes())
        if not isinstance(label, str):
            used = min(label or usable_cpus(), args.sims)
            label = f"simloom, {used} thread{'s' if used > 1 else ''}"
        rows.append((label, times, results))
    reference = rows[0][2][0]
    rows = [(label, times, all(r == reference for r in results))
            for label, times, results in rows]

    base = rows[0][1][True]
    print(f"  {'':<26} {'MuJoCo timers on (default)':>38}   {'timers off':>30}")
    for label, times, _ in rows:
        cells = [f"{times[t]:7.3f} s {work / times[t]:>13,.0f} steps/s x{base / times[t]:5.1f}"
                 for t in (True, False)]
        print(f"  {label:<26} {cells[0]:>38}   {cells[1]:>30}")
    identical = all(same for _, _, same in rows)
    against = "each other" if args.no_baseline else "the sequential loop"
    print(f"  bit-identical to {against}: {'yes' if identical else 'NO'}")
    print("  (timers off: simloom.mujoco_timers(False) clears MuJoCo's mjcb_time; "
          "mjData.timer durations then stay zero in the whole process)")
    return EXIT_OK if identical else EXIT_FAILED
