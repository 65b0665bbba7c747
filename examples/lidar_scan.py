"""A 2-D lidar scan with rays, drawn as a PNG.

Each simulation places a small rover (a free body) somewhere in a walled room
with pillars and boxes, and casts a horizontal fan of rays from it. One rays()
call scans every simulation against its own geometry; the rover's own body is
excluded so that the rays start inside it.

    python lidar_scan.py [--sims 64] [--rays 360] [--out lidar.png]
"""

import argparse

import numpy as np

import simloom

ROOM = """
<mujoco model="room">
  <worldbody>
    <geom name="floor" type="plane" size="5 5 0.1"/>
    <geom type="box" pos="0 4 0.5" size="4 0.1 0.5"/>
    <geom type="box" pos="0 -4 0.5" size="4 0.1 0.5"/>
    <geom type="box" pos="4 0 0.5" size="0.1 4 0.5"/>
    <geom type="box" pos="-4 0 0.5" size="0.1 4 0.5"/>
    <geom type="cylinder" pos="1.5 1.5 0.5" size="0.4 0.5"/>
    <geom type="cylinder" pos="-2 0.5 0.5" size="0.3 0.5"/>
    <geom type="box" pos="0.5 -2 0.5" size="0.8 0.3 0.5" euler="0 0 30"/>
    <geom type="box" pos="-1.5 -1.8 0.5" size="0.3 0.3 0.5"/>
    <body name="rover" pos="0 0 0.3">
      <freejoint/>
      <geom type="box" size="0.2 0.15 0.1"/>
    </body>
  </worldbody>
</mujoco>
"""

# obstacles as (x, y, radius) circles around them, for placing rovers in free space
CLEARANCE = [(1.5, 1.5, 0.7), (-2, 0.5, 0.6), (0.5, -2, 1.2), (-1.5, -1.8, 0.7)]


def free_positions(n: int, rng: np.random.Generator) -> np.ndarray:
    out: np.ndarray = np.empty((0, 2))
    while len(out) < n:
        xy = rng.uniform(-3.5, 3.5, (2 * n, 2))
        ok = np.all([np.hypot(*(xy - (x, y)).T) > r for x, y, r in CLEARANCE], axis=0)
        out = np.concatenate([out, xy[ok]])
    return out[:n]


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sims", type=int, default=64)
    parser.add_argument("--rays", type=int, default=360)
    parser.add_argument("--out", default="lidar.png")
    args = parser.parse_args()

    import mujoco

    model = mujoco.MjModel.from_xml_string(ROOM)
    n, nray = args.sims, args.rays
    batch = simloom.Batch(model, n)
    rng = np.random.default_rng(2)

    # each rover somewhere in the room, turned at random about z
    qpos = batch.bind("qpos")
    qpos[:, 0:2] = free_positions(n, rng)
    yaw = rng.uniform(-np.pi, np.pi, n)
    qpos[:, 3:7] = np.stack([np.cos(yaw / 2), 0 * yaw, 0 * yaw, np.sin(yaw / 2)], axis=1)

    # a fan of rays in the rover's frame, turned into the world frame
    angle = np.linspace(-np.pi, np.pi, nray, endpoint=False)
    heading = yaw[:, None] + angle[None, :]
    vec = np.stack([np.cos(heading), np.sin(heading), np.zeros_like(heading)], axis=-1)
    pnt = np.repeat(qpos[:, None, 0:3], nray, axis=1)
    dist = np.empty((n, nray))
    geomid = np.empty((n, nray), np.int32)
    rover = model.body("rover").id
    exclude = np.full(nray, rover, np.int32)
    batch.rays(pnt, vec, dist, geomid=geomid, bodyexclude=exclude)

    hit = dist >= 0
    print(f"{n} scans of {nray} rays: {hit.mean():.1%} hit, "
          f"range {dist[hit].min():.2f}..{dist[hit].max():.2f} m")
    draw(args.out, pnt, vec, dist, shown=min(n, 4))
    print(f"wrote {args.out}")


def draw(path: str, pnt: np.ndarray, vec: np.ndarray, dist: np.ndarray, shown: int) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, shown, figsize=(3.2 * shown, 3.4), squeeze=False)
    for s, ax in enumerate(axes[0]):
        hit = dist[s] >= 0
        points = pnt[s, hit] + dist[s, hit, None] * vec[s, hit]
        ax.scatter(points[:, 0], points[:, 1], s=2, color="tab:blue")
        ax.plot(*pnt[s, 0, :2], "o", color="tab:red")
        ax.set_xlim(-4.2, 4.2)
        ax.set_ylim(-4.2, 4.2)
        ax.set_aspect("equal")
        ax.set_title(f"sim {s}", fontsize=9)
        ax.tick_params(labelsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


if __name__ == "__main__":
    main()
