"""A MuJoCo error that fails only some simulations, and how to handle it.

The model's arena (<size memory="8K"/>) holds a falling body in the air but not
its contacts with the floor, so every simulation that starts on the floor makes
mj_step raise. The call still steps all the others, then raises one
simloom.SimulationError (a RuntimeError) that lists every failed simulation and
MuJoCo's message for each. Failed simulations keep their state from before the call.

    python partial_failures.py [--sims 16] [--steps 50]
"""

import argparse

import numpy as np

import simloom

DROP = """
<mujoco model="drop">
  <size memory="8K"/>
  <worldbody>
    <geom type="plane" size="5 5 0.1"/>
    <body pos="0 0 1">
      <freejoint/>
      <geom type="sphere" size="0.05" pos="-0.2 -0.2 0"/>
      <geom type="sphere" size="0.05" pos="0.2 -0.2 0"/>
      <geom type="sphere" size="0.05" pos="-0.2 0.2 0"/>
      <geom type="sphere" size="0.05" pos="0.2 0.2 0"/>
      <geom type="sphere" size="0.05" pos="0 0 0"/>
    </body>
  </worldbody>
</mujoco>
"""


def step_all(batch: simloom.Batch, alive: np.ndarray, nstep: int) -> dict[int, str]:
    """Steps the alive simulations; returns {sim: MuJoCo's message} for those that failed."""
    try:
        batch.step(ids=alive, nstep=nstep)
    except simloom.SimulationError as error:
        print(f"SimulationError: {error}".splitlines()[0])
        return {int(s): text for s, text in zip(error.failed, error.messages)}
    return {}


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sims", type=int, default=16)
    parser.add_argument("--steps", type=int, default=50)
    args = parser.parse_args()

    import mujoco

    model = mujoco.MjModel.from_xml_string(DROP)
    batch = simloom.Batch(model, args.sims)
    qpos = batch.bind("qpos")
    on_floor = np.arange(args.sims) % 4 == 1  # every fourth simulation starts on the floor
    qpos[on_floor, 2] = 0.049
    saved = batch.bind("state").copy()

    alive = np.ones(args.sims, bool)
    failed = step_all(batch, alive, args.steps)
    for s, message in failed.items():
        print(f"  sim {s} failed: {message.splitlines()[0]}")
    assert sorted(failed) == np.flatnonzero(on_floor).tolist()
    assert np.array_equal(batch.bind("state")[on_floor], saved[on_floor]), "failed ones kept"

    # the others go on; the failed ones are excluded with a bool mask
    alive[list(failed)] = False
    step_all(batch, alive, args.steps)
    print(f"{alive.sum()} simulations went on to t = {batch.bind('time')[alive].max():.3f} s")

    # lift the failed ones into the air and they run again
    qpos[~alive, 2] = 1.0
    assert not step_all(batch, ~alive, args.steps)
    print(f"{(~alive).sum()} lifted simulations stepped without error")


if __name__ == "__main__":
    main()
