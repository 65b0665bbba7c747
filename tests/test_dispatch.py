"""Calls on one Batch from several Python threads, and the interpreter left free."""

import threading
import time

import numpy as np
import pytest

import simloom
from conftest import SequentialMujoco, gym_model, random_states, same_bits

N = 8


@pytest.fixture(scope="module")
def model():
    return gym_model("humanoid")


def run_threads(*targets):
    errors = []

    def guard(f):
        try:
            f()
        except BaseException as e:  # noqa: B902  (reported below, on the main thread)
            errors.append(e)

    threads = [threading.Thread(target=guard, args=(f,)) for f in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_concurrent_steps_equal_the_same_steps_in_sequence(model):
    batch = simloom.Batch(model, N, num_threads=2)
    states = random_states(model, N)
    batch.bind("state")[:] = states
    low = np.arange(0, 5, dtype=np.int32)
    high = np.arange(3, N, dtype=np.int32)

    # whatever the interleaving, every simulation gets its mj_steps one at a
    # time, so the result is the sequential one
    def hammer(ids, nstep):
        return lambda: [batch.step(ids, nstep=nstep) for _ in range(10)]

    run_threads(hammer(low, 1), hammer(high, 2), hammer(None, 1),
                lambda: [batch.bind("state") for _ in range(50)])

    oracle = SequentialMujoco(model, states)
    steps = 10 * (np.isin(np.arange(N), low) + 2 * np.isin(np.arange(N), high) + 1)
    for i, n in enumerate(steps):
        oracle.step(int(n), ids=[i])
    assert same_bits(batch.bind("state"), oracle.states())


def test_interpreter_runs_while_a_long_step_runs_and_others_wait(model):
    batch = simloom.Batch(model, N, num_threads=1)
    start = time.perf_counter()
    batch.step(nstep=20)
    per_step = (time.perf_counter() - start) / 20
    nstep = max(20, int(0.4 / per_step))  # margin for a first measurement that ran slow

    span = {}

    def long_step():
        span["start"] = time.perf_counter()
        batch.step(nstep=nstep)
        span["end"] = time.perf_counter()

    queued_results = []
    runner = threading.Thread(target=long_step)
    runner.start()
    while "start" not in span:
        time.sleep(0.001)
    # two callers queue behind the long step: one call, one bind
    queued = [threading.Thread(target=lambda: queued_results.append(batch.step())),
              threading.Thread(target=lambda: queued_results.append(batch.bind("state")))]
    for t in queued:
        t.start()
    ticks = []
    while runner.is_alive():
        ticks.append(time.perf_counter())
    runner.join()
    for t in queued:
        t.join()

    during = [t for t in ticks if span["start"] < t < span["end"]]
    assert span["end"] - span["start"] > 0.05
    assert len(during) > 100
    assert len(queued_results) == 2


def test_sleep_check_runs_nothing_and_names_the_first_offender(model):
    batch = simloom.Batch(model, N, num_threads=2)
    batch.bind("state")[:] = random_states(model, N)
    before = batch.bind("state").copy()
    flags = batch.expand("enableflags")
    flags[[4, 6]] |= 1 << 4  # mjENBL_SLEEP

    for call in (batch.step, batch.forward, batch.reset):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == "sim 4: sleep is not supported"
    with pytest.raises(ValueError, match="^sim 6: sleep is not supported$"):
        batch.step(np.array([5, 6, 7], dtype=np.int32))
    assert same_bits(batch.bind("state"), before)

    # simulations without the flag still run, and the refusal left no error behind
    batch.step(np.array([1, 2], dtype=np.int32))
    oracle = SequentialMujoco(model, before[[1, 2]])
    oracle.step(1)
    assert same_bits(batch.bind("state")[[1, 2]], oracle.states())
