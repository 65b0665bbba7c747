"""Parallel rollouts that branch from a saved state, through bind("state").

Every simulation walks the shipped quadruped with its own random controls. We
save all states, roll out, restore, and replay the same controls: the replay
matches bit for bit. Then each simulation tries a few control sequences from the
same snapshot and keeps the one that carried the torso furthest forward.

    python rollouts_save_restore.py [--sims 256] [--steps 200] [--tries 4]
"""

import argparse

import numpy as np

import simloom
from simloom import models


def rollout(batch: simloom.Batch, controls: np.ndarray) -> None:
    ctrl = batch.bind("ctrl")
    for u in controls:  # one (num_sims, nu) slice per step
        ctrl[:] = u
        batch.step()


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sims", type=int, default=256)
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--tries", type=int, default=4)
    args = parser.parse_args()

    model = models.load("quadruped")
    batch = simloom.Batch(model, args.sims)
    batch.reset(keyframe=0)
    state = batch.bind("state")  # (num_sims, nstate) rows, the simulations themselves
    qpos = batch.bind("qpos")  # a strided view into the same rows
    rng = np.random.default_rng(0)

    saved = state.copy()
    controls = rng.uniform(-0.5, 0.5, (args.steps, args.sims, model.nu))
    rollout(batch, controls)
    first = state.copy()
    state[:] = saved  # restore every simulation at once
    rollout(batch, controls)
    assert np.array_equal(first, state), "a replay from a restored state must match"
    print(f"replayed {args.sims} rollouts of {args.steps} steps from a saved state: identical")

    # branch: every try starts from the snapshot; keep each simulation's best try
    best_x = np.full(args.sims, -np.inf)
    best_state = saved.copy()
    for _ in range(args.tries):
        state[:] = saved
        rollout(batch, rng.uniform(-1, 1, (args.steps, args.sims, model.nu)))
        x = qpos[:, 0].copy()
        better = x > best_x
        best_x[better] = x[better]
        best_state[better] = state[better]
    state[:] = best_state
    print(f"best of {args.tries} tries per simulation: torso x mean {best_x.mean():+.3f} m, "
          f"max {best_x.max():+.3f} m")


if __name__ == "__main__":
    main()
