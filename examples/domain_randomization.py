"""Domain randomisation of mass, friction and gravity with expand and set_const.

expand(field) gives (num_sims, ...) per-simulation values of a model field;
set_const then recomputes the constants derived from them (subtree masses,
inertia-dependent terms) for every simulation, as mj_setConst does for one model.

    python domain_randomization.py [--sims 512] [--steps 400]
"""

import argparse

import numpy as np

import simloom
from simloom import models


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sims", type=int, default=512)
    parser.add_argument("--steps", type=int, default=400)
    args = parser.parse_args()

    model = models.load("quadruped")
    batch = simloom.Batch(model, args.sims, forward=True)
    rng = np.random.default_rng(1)
    n = args.sims

    mass = batch.expand("body_mass")  # (n, nbody)
    mass *= rng.uniform(0.5, 1.5, (n, 1))  # one scale per simulation
    friction = batch.expand("geom_friction")  # (n, ngeom, 3)
    floor = 0  # geom 0 is the floor
    friction[:, floor, 0] = rng.uniform(0.2, 1.5, n)
    gravity = batch.expand("gravity")  # (n, 3): an mjOption vector
    gravity[:, 2] = rng.uniform(-12.0, -6.0, n)

    batch.set_const()  # derived constants follow the new masses, per simulation
    total = batch.expand("body_subtreemass")[:, 0]
    assert np.allclose(total, mass.sum(axis=1)), "subtree mass of the world is the total mass"

    batch.reset(keyframe=0)
    ctrl = batch.bind("ctrl")
    height = batch.bind("qpos")[:, 2]
    for _ in range(args.steps // 10):
        ctrl[:] = rng.uniform(-1, 1, ctrl.shape)
        batch.step(nstep=10)

    heavy = total > np.median(total)
    strong = gravity[:, 2] < np.median(gravity[:, 2])
    print(f"{n} quadrupeds, total mass {total.min():.1f}..{total.max():.1f} kg, "
          f"gravity {gravity[:, 2].min():.1f}..{gravity[:, 2].max():.1f} m/s^2")
    print(f"torso height after {args.steps} steps: heavy {height[heavy].mean():.3f} m, "
          f"light {height[~heavy].mean():.3f} m; strong gravity {height[strong].mean():.3f} m, "
          f"weak {height[~strong].mean():.3f} m")


if __name__ == "__main__":
    main()
