"""Predictive sampling swings up dm_control's cartpole, planning with Batch.rollout.

Every `hold` control steps the planner copies the real state into all `samples`
rows of a Batch, draws `samples - 1` control sequences around its nominal plan
(Gaussian noise of scale `sigma`, clipped to the control range; row 0 is the
nominal itself), rolls all of them out for `horizon` knots of `hold` substeps
in one Batch.rollout call, keeps the sequence with the best predicted return and
shifts it by one knot. The first knot of the plan drives dm_control's own
environment, whose reward (swingup: upright, centred, small control, slow pole)
is what the run reports, out of a possible 1 per step.

    python predictive_sampling.py [--samples 128] [--steps 1000] [--out predictive_sampling.png]
"""

import argparse
import json
import time

import mujoco
import numpy as np
from dm_control import suite

import simloom

INTEGRATION = mujoco.mjtState.mjSTATE_INTEGRATION


def predicted_returns(qpos: np.ndarray, qvel: np.ndarray, ctrl: np.ndarray) -> np.ndarray:
    """(samples,) planning returns from (samples, knots, ...) rollouts: upright and centred,
    with small cart, pole and control terms."""
    upright = (np.cos(qpos[:, :, 1]) + 1) / 2
    cost = 0.05 * qpos[:, :, 0] ** 2 + 0.002 * qvel[:, :, 1] ** 2 + 0.01 * ctrl[:, :, 0] ** 2
    return (upright - cost).sum(axis=1)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--samples", type=int, default=128)
    p.add_argument("--horizon", type=int, default=30, help="knots per plan")
    p.add_argument("--hold", type=int, default=5, help="control steps per knot")
    p.add_argument("--sigma", type=float, default=0.5)
    p.add_argument("--steps", type=int, default=1000, help="control steps of the real episode")
    p.add_argument("--threads", type=int, default=0)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--out", default="predictive_sampling.png")
    args = p.parse_args()

    env = suite.load("cartpole", "swingup", task_kwargs={"random": args.seed})
    env.reset()
    physics = env.physics
    m = physics.model.ptr
    batch = simloom.Batch(m, args.samples, num_threads=args.threads)
    rows = batch.bind("state")
    low, high = m.actuator_ctrlrange[0]
    rng = np.random.default_rng(args.seed)
    nominal = np.zeros((args.horizon, m.nu))
    start = np.empty(batch.nstate)
    rewards, angles = [], []
    planning = 0.0

    for step in range(args.steps):
        if step % args.hold == 0:
            mujoco.mj_getState(m, physics.data.ptr, start, INTEGRATION)
            rows[:] = start
            plans = nominal + args.sigma * rng.standard_normal((args.samples, args.horizon, m.nu))
            plans[0] = nominal
            np.clip(plans, low, high, out=plans)
            began = time.perf_counter()
            out = batch.rollout(plans, nstep=args.hold, record=("qpos", "qvel"))
            planning += time.perf_counter() - began
            best = plans[np.argmax(predicted_returns(out["qpos"], out["qvel"], plans))]
            nominal = np.concatenate([best[1:], best[-1:]])
            action = best[0]
        timestep = env.step(action)
        rewards.append(float(timestep.reward))
        angles.append(float(physics.data.qpos[1]))

    total = sum(rewards)
    last = np.mean(rewards[-len(rewards) // 4:])
    simulated = (args.steps // args.hold) * args.samples * args.horizon * args.hold
    print(f"{args.samples} samples x {args.horizon} knots x {args.hold} substeps, "
          f"{batch.num_threads} threads")
    print(f"return {total:.1f} over {args.steps} steps; mean reward of the last quarter {last:.3f}")
    print(f"planning: {simulated:,} simulated steps in {planning:.2f} s "
          f"({simulated / planning:,.0f} steps/s)")
    with open(args.out.rsplit(".", 1)[0] + ".json", "w") as f:
        json.dump({"return": total, "last_quarter": last, "rewards": rewards}, f)
    plot(rewards, angles, physics.timestep(), args.out)


def plot(rewards: list, angles: list, dt: float, path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = np.arange(len(rewards)) * dt
    fig, axes = plt.subplots(1, 2, figsize=(9, 3.4))
    axes[0].plot(t, rewards)
    axes[0].set(xlabel="time (s)", ylabel="reward", title="dm_control cartpole swingup")
    wrapped = (np.array(angles) + np.pi) % (2 * np.pi) - np.pi
    axes[1].plot(t, np.degrees(wrapped))
    axes[1].set(xlabel="time (s)", ylabel="pole angle (deg, 0 = up)", title="pole")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


if __name__ == "__main__":
    main()
