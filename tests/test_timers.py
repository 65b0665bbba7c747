"""simloom.mujoco_timers: MuJoCo's mjcb_time cleared and put back, function and context forms."""

import mujoco
import numpy as np
import pytest

import simloom
from simloom import models


def step_timer(m, d):
    """The duration MuJoCo's timer callback added for one mj_step."""
    before = d.timer[mujoco.mjtTimer.mjTIMER_STEP].duration
    mujoco.mj_step(m, d)
    return d.timer[mujoco.mjtTimer.mjTIMER_STEP].duration - before


def test_timers_off_and_on_again_for_plain_mujoco_and_batches():
    m = models.load("quadruped")
    d = mujoco.MjData(m)
    assert simloom.mujoco_timers_enabled(), "import mujoco sets it; simloom leaves it"
    assert step_timer(m, d) > 0

    with simloom.mujoco_timers(False) as setting:
        assert not simloom.mujoco_timers_enabled() and setting.previous is True
        # the cost to a plain-MuJoCo user in the same process: no durations meanwhile
        assert step_timer(m, d) == 0
        with simloom.mujoco_timers(True):
            assert step_timer(m, d) > 0
        assert not simloom.mujoco_timers_enabled(), "the inner context restored 'off'"
        off = simloom.Batch(m, 4, num_threads=2)
        off.bind("qvel")[:] = np.linspace(-1, 1, 4)[:, None]
        off.step(nstep=20)
    assert simloom.mujoco_timers_enabled() and step_timer(m, d) > 0

    # the timers feed nothing back: results are the same bits either way
    on = simloom.Batch(m, 4, num_threads=2)
    on.bind("qvel")[:] = np.linspace(-1, 1, 4)[:, None]
    on.step(nstep=20)
    assert on.bind("state").tobytes() == off.bind("state").tobytes()

    # the function form acts at once and stays until undone
    simloom.mujoco_timers(False)
    try:
        assert not simloom.mujoco_timers_enabled()
        simloom.mujoco_timers(False)  # twice off keeps what it can put back
    finally:
        simloom.mujoco_timers(True)
    assert simloom.mujoco_timers_enabled()


def holding(enabled):
    with simloom.mujoco_timers(enabled):
        yield


@pytest.mark.parametrize("first_out", [0, 1])
def test_overlapping_contexts_count_their_holders(first_out):
    """Two generators each inside a context: the one opened first may close first."""
    held = [holding(False), holding(False)]
    for h in held:
        next(h)
    next(held[first_out], None)
    assert not simloom.mujoco_timers_enabled(), "the other still holds them off"
    next(held[1 - first_out], None)
    assert simloom.mujoco_timers_enabled()


def test_an_overlapping_on_inside_off_ends_as_it_began():
    off, on = holding(False), holding(True)
    next(off)
    next(on)
    assert simloom.mujoco_timers_enabled()
    next(off, None)   # the newest open context (on) is in force
    assert simloom.mujoco_timers_enabled()
    next(on, None)
    assert simloom.mujoco_timers_enabled()
