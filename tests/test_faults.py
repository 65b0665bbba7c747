"""Simulations made to fail at chosen substeps among healthy ones, checked
against plain MuJoCo: every failure reported with MuJoCo's text, the healthy ones
advanced exactly as MuJoCo, the failed ones unmoved with their pending writes
still pending, the batch usable afterwards, and memory flat over many failing
calls. The fault plugin of the test module raises the errors, in both systems."""

import copy
import os

import mujoco
import numpy as np
import pytest

import simloom
from conftest import (gym_model_with_faults, proc_status, random_states, same_bits, set_state,
                      get_state)

LONG = os.environ.get("SIMLOOM_LONG") == "1"
SANITIZED = bool(os.environ.get("SIMLOOM_SANITIZER"))
N = 8
NSTEP = 5


def plain_run(m, state, force, fault_at, nstep):
    """(final state, MuJoCo's text or None) of one simulation in plain MuJoCo."""
    mi = copy.copy(m)
    mi.numeric_data[0] = fault_at
    d = mujoco.MjData(mi)
    set_state(mi, d, state)
    d.qfrc_applied[:] = force
    try:
        for _ in range(nstep):
            mujoco.mj_step(mi, d)
    except mujoco.FatalError as e:
        return None, str(e)
    return get_state(mi, d), None


@pytest.mark.parametrize("threads", [1, 3])
def test_failures_at_chosen_substeps_match_plain_mujoco(threads):
    m = gym_model_with_faults("hopper")
    dt = m.opt.timestep
    # substep at which each simulation fails (None: healthy, 7: after this call)
    fail_at = {1: 0, 3: 2, 6: NSTEP - 1, 5: 7}
    at = np.array([-1.0 if fail_at.get(i) == 0 else
                   (fail_at[i] - 0.5) * dt if i in fail_at else 0.0 for i in range(N)])
    states = random_states(m, N, seed=5)
    b = simloom.Batch(m, N, num_threads=threads)
    b.bind("state")[:] = states
    b.expand("numeric_data")[:, 0] = at
    # a float32 binding is a copy: its writes wait for the next call
    force = b.bind("qfrc_applied", np.float32)
    force[:] = np.linspace(-1, 1, N * m.nv, dtype=np.float32).reshape(N, m.nv)
    written = force.copy()

    plain = [plain_run(m, states[i], written[i], at[i], NSTEP) for i in range(N)]
    expected = [i for i in range(N) if plain[i][1] is not None]
    assert expected == [1, 3, 6]

    with pytest.raises(simloom.SimulationError) as err:
        b.step(nstep=NSTEP)
    assert err.value.failed.tolist() == expected
    assert err.value.messages == [plain[i][1] for i in expected]
    assert str(err.value) in {f"sim {i}: {plain[i][1]}" for i in expected}
    state = b.bind("state")
    for i in range(N):
        if i in expected:
            assert same_bits(state[i], states[i]), i  # unmoved
            assert same_bits(force[i], written[i]), i  # the write still pending
        else:
            assert same_bits(state[i], plain[i][0]), i

    # without the faults, the failed ones run from where they were, their writes applied
    b.expand("numeric_data")[:, 0] = 0
    b.step(ids=np.array(expected), nstep=NSTEP)
    for i in expected:
        ok, text = plain_run(m, states[i], written[i], 0.0, NSTEP)
        assert text is None and same_bits(state[i], ok), i


def test_failing_query_matches_plain_mujoco():
    m = gym_model_with_faults("hopper")
    b = simloom.Batch(m, N, num_threads=2)
    pnt = np.zeros((N, 2, 3)) + [0, 0, 2]
    vec = np.zeros((N, 2, 3)) + [0, 0, -1]
    vec[[2, 5], 1] = 0  # mj_ray refuses a zero direction
    dist = np.zeros((N, 2))
    d = mujoco.MjData(m)
    mujoco.mj_forward(m, d)
    # MuJoCo's text; plain mujoco.mj_ray with this argument ends the process
    # (the bindings do not trap errors in mj_ray), so it cannot be asked here
    text = "mj_ray: vector length is too small"
    before = b.bind("state").copy()
    with pytest.raises(simloom.SimulationError) as err:
        b.rays(pnt, vec, dist)
    assert err.value.failed.tolist() == [2, 5]
    assert err.value.messages == [text] * 2
    assert same_bits(b.bind("state"), before)
    geom = np.zeros(1, np.int32)
    for i in (0, 1, 3):
        want = mujoco.mj_ray(m, d, pnt[i, 0], vec[i, 0], None, 1, -1, geom)
        assert dist[i, 0] == want


def slope_kb_per_call(samples):
    calls, rss = np.array(samples, dtype=float).T
    return np.polyfit(calls, rss, 1)[0]


@pytest.mark.no_sanitizer("ASan keeps freed memory in quarantine: RSS cannot show a leak")
def test_memory_stays_flat_over_many_failing_calls():
    calls = 10000 if LONG else 1000
    m = gym_model_with_faults("hopper")
    b = simloom.Batch(m, 4, num_threads=2)
    fault = b.expand("numeric_data")
    fault[1] = [-1, 0]  # fails in every mj_passive
    fault[3] = [0, 1]  # fails in mj_resetData
    kinds = [lambda: b.step(nstep=2), b.forward, b.reset, b.set_const]
    texts = set()

    def failing_calls(count, start):
        samples = []
        for k in range(count):
            with pytest.raises(simloom.SimulationError) as err:
                kinds[(start + k) % len(kinds)]()
            texts.add(tuple(err.value.messages))
            if k % 100 == 99:
                samples.append((start + k, proc_status("VmRSS")))
        return samples

    failing_calls(400, 0)  # warm-up: the allocator settles
    samples = failing_calls(calls, 400)
    growth = samples[-1][1] - samples[0][1]
    slope = slope_kb_per_call(samples)
    print(f"\nfailing calls: {calls}, RSS growth {growth} KB, slope {slope * 1000:.2f} KB per 1000 calls")
    assert growth < 4096 and slope < 1.0, (growth, slope)
    assert len(texts) == 3  # step and forward, reset (both), set_const
