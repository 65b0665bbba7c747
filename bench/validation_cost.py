"""What the check of expanded integer fields costs a step call.

A gymnasium model (hopper by default), N simulations. Two calls: step (one
substep) and a query that runs only kinematics (rays with no rays), where the
per-call work around the physics shows most. Cases: six float fields expanded
(applied like the integers but never checked: the baseline); six integer
fields expanded and never written (one memcmp per row and field); one row
written before every call (that simulation is checked again); every row written
before every call (all are checked again). Prints microseconds per call, median
of repetitions. Run it pinned, e.g. taskset -c 0,1; the machine is shared,
so read differences below a few percent as noise.

    .venv/bin/python bench/validation_cost.py [--sims 1024] [--threads 2]
"""

import argparse
import pathlib
import statistics
import time

import gymnasium
import mujoco
import numpy as np

import simloom

INTS = ["body_parentid", "jnt_qposadr", "geom_type", "geom_contype", "actuator_trnid",
        "integrator"]  # hopper and humanoid have all of them
FLOATS = ["body_mass", "body_pos", "geom_friction", "geom_size", "actuator_gear", "timestep"]


def per_call_us(call, calls, before_call):
    call()
    t0 = time.perf_counter()
    for k in range(calls):
        before_call(k)
        call()
    return (time.perf_counter() - t0) / calls * 1e6


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--model", default="hopper")
    p.add_argument("--sims", type=int, default=1024)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--calls", type=int, default=200)
    p.add_argument("--reps", type=int, default=7)
    a = p.parse_args()
    path = pathlib.Path(gymnasium.__file__).parent / f"envs/mujoco/assets/{a.model}.xml"
    m = mujoco.MjModel.from_xml_path(str(path))
    empty = np.zeros((a.sims, 0, 3)), np.zeros((a.sims, 0, 3)), np.zeros((a.sims, 0))

    def case(kind, fields, write):
        b = simloom.Batch(m, a.sims, num_threads=a.threads)
        for f in fields:
            b.expand(f)
        contype = b.expand("geom_contype") if fields is INTS else None
        call = b.step if kind == "step" else (lambda: b.rays(*empty))

        def before_call(k):
            if write == "one":
                contype[k % a.sims, 1] = m.geom_contype[1] + (k % 2)
            elif write == "all":
                contype[:, 1] = m.geom_contype[1] + (k % 2)

        return statistics.median(per_call_us(call, a.calls, before_call) for _ in range(a.reps))

    print(f"{a.model}, {a.sims} sims, {a.threads} threads, us per call (median of {a.reps})")
    for kind in ("step", "kinematics"):
        base = case(kind, FLOATS, None)
        print(f"  {kind}: 6 float fields expanded:         {base:9.1f}")
        for label, write in [("no writes", None), ("one row written", "one"),
                             ("every row written", "all")]:
            t = case(kind, INTS, write)
            print(f"  {kind}: 6 integer fields, {label + ':':19s}{t:9.1f}  "
                  f"({t - base:+.1f} us, {(t - base) / base * 100:+.1f}%)")


if __name__ == "__main__":
    main()
