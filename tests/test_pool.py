"""WorkerPool through the test-only hook: every position exactly once per run,
the worker indices, back-to-back runs across the spin/block boundary, and
destruction while the threads spin or are blocked."""

import threading

import pytest

from conftest import load_testing_module

_testing = load_testing_module()


def pool_run(*args, timeout=60, **kwargs):
    """Runs the hook on a daemon thread, so a lost wake-up fails the test
    instead of hanging the suite."""
    box = {}
    t = threading.Thread(target=lambda: box.update(out=_testing.pool_run(*args, **kwargs)),
                         daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "pool run or destruction hung"
    return box["out"]


def check_exactly_once(out, workers, total, runs):
    assert out["hits"] == [[1] * total] * runs
    assert out["late"] == 0
    for row in out["worker"]:
        assert all(0 <= w < workers for w in row)
    assert sorted(out["order"]) == sorted(list(range(total)) * runs)


@pytest.mark.parametrize("workers,total", [
    (1, 0), (1, 7),
    (3, 0), (4, 2), (4, 3), (3, 3), (4, 4), (3, 10), (4, 1000),
    (8, 1), (8, 20001),
])
def test_every_position_once(workers, total):
    out = pool_run(workers, total, runs=3)
    check_exactly_once(out, workers, total, 3)


def test_single_worker_runs_in_order_on_the_caller():
    out = pool_run(1, 9, runs=2)
    assert out["order"] == list(range(9)) * 2
    assert out["worker"] == [[0] * 9] * 2


@pytest.mark.parametrize("gap_us", [0, 20, 60, 200])
def test_back_to_back_runs_across_the_spin_window(gap_us):
    # gaps around the 50 us spin window catch threads as they go to sleep
    out = pool_run(4, 6, runs=300, gap_us=gap_us)
    check_exactly_once(out, 4, 6, 300)


@pytest.mark.parametrize("runs,sleep_us", [
    (0, 0),       # destroyed right after the threads started
    (1, 0),       # threads still spinning after the run
    (1, 5000),    # threads blocked on the condition variable
    (0, 5000),
])
@pytest.mark.parametrize("workers", [2, 8])
def test_destroy_returns_promptly(workers, runs, sleep_us):
    out = pool_run(workers, 16, runs=runs, sleep_us=sleep_us, timeout=10)
    check_exactly_once(out, workers, 16, runs)
    # a lost wake-up blocks forever; a generous bound tells it from a slow join
    assert out["destroy_ns"] < 2e9


@pytest.mark.parametrize("gap_us", [0, 300])
@pytest.mark.parametrize("total", [1, 2, 3, 5])
def test_a_small_run_admits_fewer_helpers_than_positions(total, gap_us):
    # awake (gap 0) or asleep (gap 300 us), at most total-1 workers join the
    # caller, and every position still runs once before run returns
    out = pool_run(8, total, runs=200, gap_us=gap_us)
    check_exactly_once(out, 8, total, 200)
    assert max(out["helpers"]) <= total - 1
    if total == 1:
        assert out["worker"] == [[0]] * 200


@pytest.mark.parametrize("workers,total", [(8, 64), (16, 20001)])
def test_every_position_once_when_woken_helpers_pass_wake_ups_on(workers, total):
    # the helpers sleep between runs (gap past the spin window), so each run's
    # wake-ups go out from the caller and from the helpers it woke
    out = pool_run(workers, total, runs=40, gap_us=400)
    check_exactly_once(out, workers, total, 40)


POOL_COUNTERS = """
import mujoco, simloom
from simloom import _bindings
m = mujoco.MjModel.from_xml_string('<mujoco><worldbody><body><joint/><geom size="1"/></body></worldbody></mujoco>')
b = simloom.Batch(m, 64, num_threads=4)
_bindings._pool_counters(reset=True)
for _ in range(25):
    b.step()
c = _bindings._pool_counters(reset=True)
print(c["enabled"], c["runs"], c["positions"], 0 < c["caller_positions"] <= c["positions"],
      _bindings._pool_counters()["runs"])
"""


@pytest.mark.parametrize("env,expected", [({"SIMLOOM_POOL_COUNTERS": "1"}, "True 25 1600 True 0"),
                                          ({}, "False 0 0 False 0")])
def test_pool_counters_count_only_when_asked(env, expected):
    import os
    import subprocess
    import sys
    environ = {k: v for k, v in os.environ.items() if k != "SIMLOOM_POOL_COUNTERS"}
    run = subprocess.run([sys.executable, "-c", POOL_COUNTERS], env={**environ, **env},
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[-2] == expected
