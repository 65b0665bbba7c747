"""step_async, and resets to given states (alone or inside a step), against the sync calls."""

import os
import threading
import time

import mujoco
import numpy as np
import pytest

import simloom
from conftest import gym_model, gym_model_with_faults, load_testing_module, random_states, same_bits
from test_failures import BOX


def wait_for(condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.001)


def pair(m, n, threads=3, **kwargs):
    """Two batches started from the same states."""
    states = random_states(m, n, seed=2)
    batches = [simloom.Batch(m, n, num_threads=threads, **kwargs) for _ in range(2)]
    for b in batches:
        b.bind("state")[:] = states
    return batches


@pytest.mark.parametrize("ids", [None, np.array([1, 4, 5])])
def test_step_async_equals_step(ids):
    m = gym_model("ant")
    a, b = pair(m, 6)
    xpos_a, xpos_b = a.bind("xpos"), b.bind("xpos")
    handle = a.step_async(ids, nstep=4)
    handle.wait()
    b.step(ids, nstep=4)
    assert handle.done()
    assert same_bits(a.bind("state"), b.bind("state")) and same_bits(xpos_a, xpos_b)
    handle.wait()  # a second wait returns at once


def test_other_calls_wait_for_the_step_in_flight():
    m = gym_model("humanoid")
    b = simloom.Batch(m, 4, num_threads=2)
    reference = simloom.Batch(m, 4, num_threads=2)
    handle = b.step_async(nstep=400)
    assert not handle.done(), "returns before the workers finish"
    # another thread keeps running Python meanwhile: the GIL is not held
    ticks = []
    ticker = threading.Thread(target=lambda: [ticks.append(time.sleep(0.001)) for _ in range(5)])
    ticker.start()
    b.step(nstep=1)  # waits for the step in flight, then runs after it
    ticker.join()
    assert handle.done() and len(ticks) == 5
    reference.step(nstep=400)
    reference.step(nstep=1)
    assert same_bits(b.bind("state"), reference.bind("state"))
    # a second step_async queues behind the first, in order, without waiting for it
    first, second = b.step_async(nstep=400), b.step_async(nstep=1)
    assert not first.done(), "the second returned before the first finished"
    second.wait()
    assert first.done()
    reference.step(nstep=400)
    reference.step(nstep=1)
    assert same_bits(b.bind("state"), reference.bind("state"))


def test_steps_queued_behind_one_in_flight_check_in_their_turn():
    m = gym_model("humanoid")
    b = simloom.Batch(m, 4, num_threads=2)
    flags = b.expand("enableflags")
    before = b.bind("state").copy()
    first = b.step_async(np.array([0, 1]), nstep=400)
    flags[3] |= 1 << 4  # mjENBL_SLEEP, written before the queued step's turn
    queued = b.step_async(np.array([2, 3]))  # returns: its checks run in its turn
    behind = b.step_async(np.array([2]))
    with pytest.raises(ValueError, match="^sim 3: sleep is not supported$"):
        queued.wait()
    behind.wait()  # the refusal handed the Batch on to the next step
    first.wait()
    assert same_bits(b.bind("state")[3], before[3])
    assert not same_bits(b.bind("state")[[0, 1, 2]], before[[0, 1, 2]])


def test_with_as_many_workers_as_cpus_the_waiting_caller_takes_the_last_place():
    # the caller's policy would take a worker's CPU: the step leaves that
    # worker's place to the caller, which steps in it once it waits
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs 2 CPUs")
    testing = load_testing_module()
    m = gym_model_with_faults("ant")
    a, b = pair(m, 8, threads=2)
    a.step(nstep=2)
    os.sched_setaffinity(0, cpus[:2])  # this thread's, which the step reads
    waiter = threading.Thread(target=lambda: handle.wait())
    testing.close_fault_gate(True)
    try:
        handle = b.step_async(nstep=2)
        wait_for(lambda: testing.fault_gate_waiters() == 1)
        time.sleep(0.05)
        assert testing.fault_gate_waiters() == 1, "one worker stays out"
        waiter.start()
        wait_for(lambda: testing.fault_gate_waiters() == 2)
    finally:
        testing.close_fault_gate(False)
        os.sched_setaffinity(0, cpus)
    waiter.join()
    assert handle.done() and same_bits(a.bind("state"), b.bind("state"))


SPARE_RUN_WAKES = """
import os, time
import mujoco, simloom
from simloom import _bindings
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
m = mujoco.MjModel.from_xml_string('<mujoco><worldbody><body><freejoint/><geom size="1"/>'
                                   '</body></worldbody></mujoco>')
b = simloom.Batch(m, 64, num_threads=2)
b.step()
_bindings._pool_counters(reset=True)
for _ in range(20):
    handle = b.step_async(nstep=20)
    time.sleep(0.005)  # past the workers' spin: the one that stays out is asleep
    handle.wait()
c = _bindings._pool_counters(reset=True)
print(c["runs"], c["caller_wakes"])
"""


def test_a_run_that_leaves_its_last_place_spare_wakes_no_thread_for_it():
    # with two workers the only helper thread is the one that stays out: a
    # wake-up would get it out of its sleep for nothing, on the caller's CPUs
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs 2 CPUs")
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", SPARE_RUN_WAKES],
                         env={**os.environ, "SIMLOOM_POOL_COUNTERS": "1"},
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["20", "0"]


def test_failures_raise_at_wait_and_checks_at_the_call():
    m = mujoco.MjModel.from_xml_string(BOX)
    b = simloom.Batch(m, 4, num_threads=2)
    b.bind("qpos")[2, 2] = 0.1  # on the floor: its arena overflows
    before = b.bind("state").copy()
    handle = b.step_async(nstep=3)
    for _ in range(2):  # every wait raises
        with pytest.raises(simloom.SimulationError) as error:
            handle.wait()
        assert list(error.value.failed) == [2]
    assert same_bits(b.bind("state")[2], before[2])
    assert not same_bits(b.bind("state")[0], before[0])

    with pytest.raises(ValueError, match="nstep"):
        b.step_async(nstep=0)
    with pytest.raises(ValueError, match="ids"):
        b.step_async(np.array([3, 1]))
    mujoco.set_mjcb_control(lambda m, d: None)
    try:
        with pytest.raises(ValueError, match="mjcb_control"):
            b.step_async()
    finally:
        mujoco.set_mjcb_control(None)
    b.step_async(np.array([0, 1])).wait()  # the batch is usable after refused calls


def test_reset_to_states_equals_reset_then_writes():
    """reset(ids, state=rows): mj_resetData, the rows, mj_forward, derived fields current."""
    m = gym_model("hopper")
    a, b = pair(m, 5)
    a.step(nstep=3)
    b.step(nstep=3)
    ids = np.array([0, 3])
    rows = random_states(m, 2, seed=9)
    xpos_a, xpos_b = a.bind("xpos"), b.bind("xpos")
    a.reset(ids, state=rows)
    # the same by hand: reset, write every element, forward
    b.reset(ids)
    b.bind("state")[ids] = rows
    b.forward(ids)
    assert same_bits(a.bind("state"), b.bind("state")) and same_bits(xpos_a, xpos_b)
    # the batch's own rows are a valid source: they are copied first
    a.reset(np.array([1, 2]), state=a.bind("state")[[2, 1]])
    assert same_bits(a.bind("state")[[1, 2]], b.bind("state")[[2, 1]])


@pytest.mark.parametrize("asynchronous", [False, True])
def test_step_with_resets_is_a_step_and_a_reset(asynchronous):
    m = gym_model("ant")
    a, b = pair(m, 6)
    steps = np.array([True, True, False, True, False, True])
    resets = np.array([2, 4, 5])  # 5 also steps, then resets
    rows = random_states(m, 3, seed=11)
    if asynchronous:
        a.step_async(steps, nstep=2, reset=resets, state=rows).wait()
    else:
        a.step(steps, nstep=2, reset=resets, state=rows)
    b.step(steps, nstep=2)
    b.reset(resets, state=rows)
    assert same_bits(a.bind("state"), b.bind("state"))


@pytest.mark.parametrize("call, message", [
    (lambda b, s: b.step(reset=np.array([0])), "reset and state go together"),
    (lambda b, s: b.step(state=s[:1]), "reset and state go together"),
    (lambda b, s: b.step(reset=np.array([0, 1]), state=s[:1]), "state must be a C-contiguous"),
    (lambda b, s: b.step(None, 1, np.zeros((3, 1, s.shape[1])), reset=np.array([0]), state=s[:1]),
     "history cannot be recorded"),
    (lambda b, s: b.reset(np.array([0]), state=s[:1].astype(np.float32)), "float64"),
    (lambda b, s: b.reset(state=s, keyframe=0), "keyframe or states"),
])
def test_refused_resets_change_nothing(call, message):
    keyed = BOX.replace("</mujoco>", '<keyframe><key qpos="0 0 2 1 0 0 0"/></keyframe></mujoco>')
    b = simloom.Batch(mujoco.MjModel.from_xml_string(keyed), 3)
    before = b.bind("state").copy()
    with pytest.raises(ValueError, match=message):
        call(b, before.copy())
    assert same_bits(b.bind("state"), before)
