"""Batched inverse kinematics with jac: damped least squares on many targets at once.

Every simulation holds the same 4-joint arm and its own target point. Each
iteration runs forward() for the fingertip positions, jac() for all
fingertip Jacobians in one call, and one damped least-squares update
dq = J^T (J J^T + lambda^2 I)^-1 e for every simulation in NumPy.

    python batched_ik.py [--sims 1000] [--iters 100]
"""

import argparse

import numpy as np

import simloom

ARM = """
<mujoco model="arm">
  <compiler angle="degree"/>
  <worldbody>
    <body name="base">
      <joint name="yaw" axis="0 0 1"/>
      <geom type="cylinder" size="0.05 0.05"/>
      <body name="upper" pos="0 0 0.05">
        <joint name="shoulder" axis="0 1 0" range="-90 90"/>
        <geom type="capsule" fromto="0 0 0 0 0 0.4" size="0.03"/>
        <body name="fore" pos="0 0 0.4">
          <joint name="elbow" axis="0 1 0" range="-150 150"/>
          <geom type="capsule" fromto="0 0 0 0 0 0.3" size="0.025"/>
          <body name="hand" pos="0 0 0.3">
            <joint name="wrist" axis="0 1 0" range="-120 120"/>
            <geom type="capsule" fromto="0 0 0 0 0 0.1" size="0.02"/>
            <site name="tip" pos="0 0 0.1"/>
          </body>
        </body>
      </body>
    </body>
  </worldbody>
</mujoco>
"""


def reachable_targets(n: int, rng: np.random.Generator) -> np.ndarray:
    """Points in a shell the arm can reach (its links add up to 0.8 m above 0.05 m)."""
    direction = rng.standard_normal((n, 3))
    direction[:, 2] = np.abs(direction[:, 2])
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    radius = rng.uniform(0.3, 0.7, (n, 1))
    return np.array([0, 0, 0.05]) + radius * direction


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sims", type=int, default=1000)
    parser.add_argument("--iters", type=int, default=100)
    parser.add_argument("--damping", type=float, default=0.05)
    args = parser.parse_args()

    import mujoco

    model = mujoco.MjModel.from_xml_string(ARM)
    n, nv = args.sims, model.nv
    batch = simloom.Batch(model, n)
    rng = np.random.default_rng(3)
    target = reachable_targets(n, rng)

    qpos = batch.bind("qpos")
    qpos[:] = rng.uniform(-0.5, 0.5, qpos.shape)
    tip = batch.bind("site_xpos")[:, model.site("tip").id]  # filled by forward()
    body = np.full(n, model.site_bodyid[model.site("tip").id], np.int32)
    jacp = np.empty((n, 3, nv))
    eye = np.eye(3) * args.damping**2

    for _ in range(args.iters):
        batch.forward()
        point = tip.copy()  # a row per simulation; jac must not alias its own output
        error = target - point
        batch.jac(jacp, None, point, body)
        jjt = jacp @ jacp.transpose(0, 2, 1) + eye
        dq = (jacp.transpose(0, 2, 1) @ np.linalg.solve(jjt, error[..., None]))[..., 0]
        qpos[:] += dq
    batch.forward()
    residual = np.linalg.norm(target - tip, axis=1)
    print(f"{n} targets after {args.iters} iterations: median error {np.median(residual):.2e} m, "
          f"{np.mean(residual < 1e-3):.1%} within 1 mm")


if __name__ == "__main__":
    main()
