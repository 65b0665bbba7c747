"""A Batch made in a parent and used in a forked child (multiprocessing "fork"):
the child rebuilds the pool and the locks the fork caught, then computes what
the parent computes, bit for bit. Every wait has a timeout, so a hang fails."""

import multiprocessing
import os
import threading
import time

import gymnasium as gym
import numpy as np
import pytest

import simloom
import simloom.envs  # noqa: F401  (registers simloom/<Task>-v5)
from conftest import (GYM_ASSETS, gym_model, gym_model_with_faults, load_testing_module,
                      random_states, same_bits, with_fault_plugin)

N, THREADS, TIMEOUT = 12, 4, 60

pytestmark = pytest.mark.no_tsan(
    "ThreadSanitizer cannot start threads in a child forked from a multi-threaded process")


@pytest.fixture(scope="module")
def model():
    return gym_model("ant")


def in_child(target, *args):
    """Runs target(*args) in a forked child; returns its result, or fails if the
    child does not answer within TIMEOUT seconds."""
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()

    def main():
        try:
            results.put(("ok", target(*args)))
        except BaseException as e:  # noqa: B902  (reported in the parent)
            results.put(("error", repr(e)))

    child = ctx.Process(target=main)
    child.start()
    try:
        status, value = results.get(timeout=TIMEOUT)
    except Exception:
        child.kill()
        child.join()
        pytest.fail("the forked child hung")
    child.join(TIMEOUT)
    assert status == "ok", value
    return value


def steps_then_state(batch, start, nstep, calls):
    batch.bind("state")[:] = start
    for _ in range(calls):
        batch.step(nstep=nstep)
    batch.step(np.array([1, 5], dtype=np.int32))  # a selection, fewer sims than threads
    batch.forward()
    return np.array(batch.bind("state"))


@pytest.mark.parametrize("idle", [False, True])
def test_child_steps_like_the_parent(model, idle, state_copy):
    batch = state_copy(simloom.Batch(model, N, num_threads=THREADS))
    start = random_states(model, N)
    batch.step()  # the workers exist and have run
    if idle:
        time.sleep(0.02)  # and have gone to sleep on their condition variable
    child = in_child(steps_then_state, batch, start, 3, 4)
    parent = steps_then_state(batch, start, 3, 4)
    assert same_bits(child, parent)
    # a second child of the same parent, and the parent still works after it
    assert same_bits(in_child(steps_then_state, batch, start, 3, 4), parent)


def test_grandchild_and_a_batch_made_in_the_child(model, state_copy):
    batch = state_copy(simloom.Batch(model, N, num_threads=THREADS))
    start = random_states(model, N, seed=1)
    expected = steps_then_state(batch, start, 2, 3)

    def child():
        made_here = state_copy(simloom.Batch(model, N, num_threads=THREADS))
        mine = steps_then_state(made_here, start, 2, 3)
        # and a fork of the child, which repairs the parent's batch once more
        grand = in_child(steps_then_state, batch, start, 2, 3)
        return mine, grand

    mine, grand = in_child(child)
    assert same_bits(mine, expected) and same_bits(grand, expected)


@pytest.fixture(scope="module")
def testing():
    return load_testing_module()


def wait_for(condition):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.001)


def test_fork_while_another_thread_is_inside_a_long_call(testing):
    # the fault plugin's gate holds the call inside its simulations until the fork is done
    m = gym_model_with_faults("ant")
    batch = simloom.Batch(m, N, num_threads=THREADS)
    start = random_states(m, N, seed=2)
    testing.close_fault_gate(True)
    runner = threading.Thread(target=batch.step, kwargs={"nstep": 5})
    try:
        runner.start()
        wait_for(lambda: testing.fault_gate_waiters() == THREADS)   # every worker is mid-task

        def child_work():
            testing.close_fault_gate(False)   # the child's copy of the gate
            return steps_then_state(batch, start, 2, 3)
        # the child finds CallMutex held by a thread it does not have, and the
        # parent's workers mid-task; its rows are whatever the parent's were
        child = in_child(child_work)
        assert runner.is_alive()
    finally:
        testing.close_fault_gate(False)
        runner.join(TIMEOUT)
    assert not runner.is_alive()
    reference = simloom.Batch(m, N, num_threads=1)
    assert same_bits(child, steps_then_state(reference, start, 2, 3))


def test_child_takes_the_held_log_a_parent_worker_was_writing(testing):
    testing.occupy_held_slot("a warning being kept", True)
    try:
        groups = in_child(testing.take_held_log)   # a flag no thread of the child will clear
    finally:
        testing.occupy_held_slot("a warning being kept", False)
    assert groups == [(1, "")]
    assert testing.take_held_log() == [(1, "")]


@pytest.mark.parametrize("ids", [None, [2, 7]])
def test_child_of_a_fork_during_step_async_gets_an_answer(testing, ids):
    # the step is held inside its simulations (the fault plugin's gate) while the
    # process forks: its thread and workers stay in the parent
    m = gym_model_with_faults("ant")
    batch = simloom.Batch(m, N, num_threads=THREADS)
    start = random_states(m, N, seed=3)
    selected = list(range(N)) if ids is None else ids
    testing.close_fault_gate(True)
    try:
        handle = batch.step_async(None if ids is None else np.array(ids, np.int32), nstep=5)
        # with as many workers as CPUs, the last one's place waits for the caller's wait()
        workers = THREADS - (THREADS >= len(os.sched_getaffinity(0)))
        wait_for(lambda: testing.fault_gate_waiters() == min(workers, len(selected)))

        def child_work():
            testing.close_fault_gate(False)
            assert handle.done()   # a poll never waits for ever either
            try:
                handle.wait()
                return "returned"
            except simloom.SimulationError as e:
                answer = (str(e), e.failed.tolist())
            # the Batch itself works in the child
            return answer, steps_then_state(batch, start, 2, 3)
        (message, failed), child = in_child(child_work)
        assert "in flight when the process forked" in message and failed == selected
    finally:
        testing.close_fault_gate(False)
    handle.wait()   # the parent's step ends as usual
    reference = simloom.Batch(m, N, num_threads=1)
    assert same_bits(child, steps_then_state(reference, start, 2, 3))


@pytest.mark.parametrize("api", ["send/recv", "step_async"])
def test_a_vector_env_forked_with_a_step_in_flight_answers_in_the_child(testing, tmp_path, api):
    # the env's model carries the fault plugin, whose gate holds the step inside its
    # simulations while the process forks
    xml = tmp_path / "ant.xml"
    xml.write_text(with_fault_plugin((GYM_ASSETS / "ant.xml").read_text()))
    env = gym.make_vec("simloom/Ant-v5", num_envs=N, num_threads=THREADS, xml_file=str(xml))
    u = env.unwrapped
    actions = np.zeros((N, *env.single_action_space.shape), np.float32)
    if api == "send/recv":
        u.async_reset(seed=1)
        u.recv()
    else:
        env.reset(seed=1)
    testing.close_fault_gate(True)
    try:
        u.send(actions) if api == "send/recv" else env.step_async(actions)
        # in flight once a simulation waits at the gate (the pool may wake fewer helpers)
        wait_for(lambda: testing.fault_gate_waiters() > 0)

        def child_work():
            testing.close_fault_gate(False)
            try:
                u.recv() if api == "send/recv" else env.step_wait()
                return "returned"
            except simloom.SimulationError as e:
                answer = (str(e), e.failed.tolist())
            # the envs named get out the way the error says: their next send resets them,
            # or a reset
            if api == "send/recv":
                u.send(actions)
                return answer, u.recv()[4]["elapsed_step"].tolist()
            env.reset(seed=2)
            env.step(actions)
            return answer, u._elapsed.tolist()
        (message, failed), elapsed = in_child(child_work)
        assert "in flight when the process forked" in message and failed == list(range(N))
        assert "keep their state from before" not in message
        assert elapsed == [0 if api == "send/recv" else 1] * N
    finally:
        testing.close_fault_gate(False)
    # the parent's step ends as usual
    if api == "send/recv":
        assert len(u.recv()[0]) == N
    else:
        assert len(env.step_wait()[0]) == N
    env.close()
