"""rne_post_constraint: cfrc_ext, cfrc_int and cacc after every step, bit for bit
against plain MuJoCo running mj_step then mj_rnePostConstraint."""

import mujoco
import numpy as np
import pytest

import simloom
from conftest import gym_model, random_states, same_bits, set_state

FIELDS = ("cfrc_ext", "cfrc_int", "cacc")


def oracle(m, states, nstep, forward, calls):
    """Per-simulation plain MuJoCo: `calls` step calls of nstep substeps each."""
    out = []
    for s in states:
        d = mujoco.MjData(m)
        set_state(m, d, s)
        for _ in range(calls):
            mujoco.mj_step(m, d, nstep)
            if forward:
                mujoco.mj_forward(m, d)
            mujoco.mj_rnePostConstraint(m, d)
        out.append({f: getattr(d, f).copy() for f in FIELDS})
    return out


@pytest.mark.parametrize("name", ["ant", "humanoid"])
@pytest.mark.parametrize("forward", [False, True])
def test_step_fills_post_constraint_fields_like_mujoco(name, forward, nthreads):
    m = gym_model(name)
    states = random_states(m, 6, seed=3)
    b = simloom.Batch(m, 6, num_threads=nthreads, forward=forward, rne_post_constraint=True)
    assert b.rne_post_constraint
    arrays = {f: b.bind(f) for f in FIELDS}
    b.bind("state")[:] = states
    for _ in range(3):
        b.step(nstep=40)
    expected = oracle(m, states, 40, forward, 3)
    for f in FIELDS:
        assert same_bits(arrays[f], np.array([e[f] for e in expected])), f
    # contacts on the ground: the external forces are really there
    assert np.abs(arrays["cfrc_ext"]).sum() > 0


def test_off_by_default_and_not_run_by_forward_or_reset(nthreads):
    m = gym_model("ant")
    states = random_states(m, 4, seed=5)
    plain = simloom.Batch(m, 4, num_threads=nthreads)
    assert not plain.rne_post_constraint
    cfrc = plain.bind("cfrc_ext")
    plain.bind("state")[:] = states
    plain.step(nstep=100)
    assert not cfrc.any()

    # one worker: after the step it holds the last simulation's forces
    b = simloom.Batch(m, 4, num_threads=1, rne_post_constraint=True)
    arrays = {f: b.bind(f) for f in FIELDS}
    b.bind("state")[:] = states
    b.step(nstep=100)
    after_step = {f: a.copy() for f, a in arrays.items()}
    # forward leaves each simulation's own values of its last step, as one MjData would,
    # whichever simulation the worker stepped last
    b.forward(ids=np.array([0, 2]))
    for f in FIELDS:
        assert same_bits(arrays[f], after_step[f]), f
    # reset: mj_resetData clears them and mj_forward does not fill them
    b.reset(ids=np.array([1]))
    assert not any(arrays[f][1].any() for f in FIELDS)
    assert same_bits(arrays["cfrc_ext"][0], after_step["cfrc_ext"][0])


def test_flag_is_keyword_only_and_read_only():
    m = gym_model("hopper")
    with pytest.raises(TypeError):
        simloom.Batch(m, 2, 1, False, True)
    b = simloom.Batch(m, 2, num_threads=1, rne_post_constraint=True)
    with pytest.raises(AttributeError):
        b.rne_post_constraint = False
