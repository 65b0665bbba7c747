"""A Batch made in a parent and used in a forked child (multiprocessing "fork"):
the child rebuilds the pool and the locks the fork caught, then computes what
the parent computes, bit for bit. Every wait has a timeout, so a hang fails."""

import multiprocessing
import threading
import time

import numpy as np
import pytest

import simloom
from conftest import gym_model, random_states, same_bits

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


def test_fork_while_another_thread_is_inside_a_long_call(model, state_copy):
    batch = state_copy(simloom.Batch(model, N, num_threads=THREADS))
    start = random_states(model, N, seed=2)
    inside = threading.Event()
    t0 = time.perf_counter()
    batch.step(nstep=100)
    nstep = int(100 * 0.6 / (time.perf_counter() - t0))  # about 0.6 s of work

    def long_call():
        inside.set()
        batch.step(nstep=nstep)  # the fork lands inside it

    runner = threading.Thread(target=long_call)
    runner.start()
    inside.wait()
    time.sleep(0.05)
    # the child finds CallMutex held by a thread it does not have, and the
    # parent's workers mid-task; its rows are whatever the parent's were
    child = in_child(steps_then_state, batch, start, 2, 3)
    assert runner.is_alive(), "the long call ended before the fork"
    runner.join()
    reference = simloom.Batch(model, N, num_threads=1)
    assert same_bits(child, steps_then_state(reference, start, 2, 3))
