"""SimulationError: every failed simulation of a call, with MuJoCo's own texts."""

import pickle

import mujoco
import numpy as np
import pytest

import simloom
from conftest import SequentialMujoco, same_bits

# an 8K arena overflows in collision detection for a box on the floor, while a
# box in the air runs fine
BOX = """
<mujoco>
  <size memory="8K"/>
  <worldbody>
    <geom type="plane" size="5 5 .1"/>
    <body pos="0 0 1"><freejoint/><geom type="box" size=".1 .1 .1"/></body>
  </worldbody>
</mujoco>
"""
N = 10
FAILING = [1, 4, 7, 8]


def plain_error(m, prepare, run):
    """MuJoCo's text for one simulation prepared and run in plain MuJoCo."""
    d = mujoco.MjData(m)
    prepare(m, d)
    with pytest.raises(mujoco.FatalError) as fatal:
        run(m, d)
    return str(fatal.value)


def on_floor(m, d):
    d.qpos[2] = 0.1


def prepare(kind, b):
    """Makes FAILING fail in a `kind` call; returns the call and plain MuJoCo's text."""
    m = mujoco.MjModel.from_xml_string(BOX)
    if kind == "set_const":
        # moving the centre of mass off a body compiled as simple is refused
        b.expand("body_ipos")[FAILING, 1, 0] = 0.05
        m.body_ipos[1, 0] = 0.05
        return b.set_const, plain_error(m, lambda m, d: None, mujoco.mj_setConst)
    b.bind("qpos")[FAILING, 2] = 0.1  # a pending edit that reset keeps, too
    run = {"step": mujoco.mj_step, "forward": mujoco.mj_forward, "reset": mujoco.mj_forward}[kind]
    return getattr(b, kind), plain_error(m, on_floor, run)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("kind", ["step", "forward", "reset", "set_const"])
def test_every_failed_simulation_is_reported(kind, threads):
    m = mujoco.MjModel.from_xml_string(BOX)
    b = simloom.Batch(m, N, num_threads=threads)
    call, text = prepare(kind, b)
    before = b.bind("state").copy()

    with pytest.raises(simloom.SimulationError) as err:
        call()
    e = err.value
    assert isinstance(e, RuntimeError) and simloom._bindings.SimulationError is type(e)
    assert e.failed.dtype == np.int64 and e.failed.tolist() == FAILING
    assert e.messages == [text] * len(FAILING)
    # str() is the first failure recorded: with one worker, the first in order
    first = {f"sim {FAILING[0]}: {text}"} if threads == 1 else {f"sim {i}: {text}" for i in FAILING}
    assert str(e) in first
    if kind != "set_const":
        assert same_bits(b.bind("state")[FAILING], before[FAILING])

    # the healthy ones ran; a second failing call reports afresh, not cumulatively
    if kind == "step":
        ok = [i for i in range(N) if i not in FAILING]
        assert same_bits(b.bind("state")[ok], SequentialMujoco(m, before[ok]).step(1)[:, -1])
        with pytest.raises(simloom.SimulationError) as again:
            b.step(ids=np.array([0, 4, 8]))
        assert again.value.failed.tolist() == [4, 8]
        b.step(ids=np.array(ok))


def test_failure_without_time_moving_is_still_reported():
    # callers can no longer tell failures by time: a zero timestep keeps it still
    m = mujoco.MjModel.from_xml_string(BOX)
    m.opt.timestep = 0.0
    b = simloom.Batch(m, N, num_threads=2)
    b.bind("qpos")[FAILING, 2] = 0.1
    with pytest.raises(simloom.SimulationError) as err:
        b.step()
    assert err.value.failed.tolist() == FAILING
    assert not b.bind("time").any()


def test_error_pickles_and_can_be_raised_by_callers():
    e = simloom.SimulationError("sim 3: boom", [3, 9], ["boom", "bang"])
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is simloom.SimulationError and str(back) == "sim 3: boom"
    assert back.failed.tolist() == [3, 9] and back.messages == ["boom", "bang"]
    assert simloom.SimulationError("x").failed.shape == (0,)
