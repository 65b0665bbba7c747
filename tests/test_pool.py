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


@pytest.mark.parametrize("workers,total", [(8, 64), (16, 20001), (40, 20001)])
def test_every_position_once_when_woken_helpers_pass_wake_ups_on(workers, total):
    # 40 workers: helpers share wake-up bits, so a wake-up for one also wakes another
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


def test_wake_estimate_grows_with_the_work_and_shrinks_with_the_costs():
    us = 1000
    works = [w * us for w in (20, 40, 60, 80, 120, 200, 400, 1000, 5000)]
    for latency in (0, 20 * us, 60 * us):
        for wake in (5 * us, 10 * us, 30 * us):
            counts = [_testing.wake_worth(9, w, latency, wake) for w in works]
            assert counts == sorted(counts) and all(0 <= c <= 9 for c in counts)
            assert _testing.wake_worth(9, latency + wake, latency, wake) == 0
            for w, c in zip(works, counts):
                assert _testing.wake_worth(9, w, latency + 10 * us, wake) <= c
                assert _testing.wake_worth(9, w, latency, wake + 10 * us) <= c
    assert _testing.wake_worth(9, 10**9, 30 * us, 10 * us) == 9
    assert _testing.wake_worth(0, 10**9, 30 * us, 10 * us) == 0


@pytest.mark.parametrize("latency,wake", [(30000, 10000), (5000, 20000), (0, 1)])
def test_a_helper_passes_a_wake_up_on_for_the_work_a_caller_alone_wakes_one_for(latency, wake):
    # the caller's estimate and a helper's pass-on follow one rule: with one
    # thread at work, the floor is the least work that is worth one helper
    floor = _testing.pass_on_floor(1, latency, wake)
    assert _testing.wake_worth(9, floor, latency, wake) >= 1
    assert _testing.wake_worth(9, floor - 1, latency, wake) == 0
    # each thread at work does its share before a woken helper comes
    assert _testing.pass_on_floor(3, latency, wake) - _testing.pass_on_floor(2, latency, wake) \
        == floor - _testing.pass_on_floor(0, latency, wake) > latency


@pytest.mark.parametrize("asleep", [1, 2, 9, 14, 200])
@pytest.mark.parametrize("latency,wake", [(30000, 8500), (100000, 5000), (1000, 20000)])
def test_a_run_that_wants_every_sleeper_splits_the_wake_ups_so_both_parts_end_together(
        asleep, latency, wake):
    mine = _testing.caller_share_of_all(asleep, latency, wake)
    assert 1 <= mine <= asleep
    # the caller ends its part when the first helper, come a latency after the
    # caller's first wake-up, has about as long to go with the rest
    if mine < asleep:
        assert abs(mine * wake - (latency + (asleep - mine) * wake)) <= 2 * wake
    # unmeasured, the caller wakes them all
    assert _testing.caller_share_of_all(asleep, 0, 0) == asleep


@pytest.mark.parametrize("woke,paying,expected", [
    (500, False, True), (500, True, True),      # clearly faster
    (980, True, True), (980, False, False),     # a little faster: as it was
    (1000, True, False), (1500, True, False), (1500, False, False),
])
def test_waking_pays_with_a_margin_between_starting_and_stopping(woke, paying, expected):
    assert _testing.waking_paid(woke, 1000, paying) is expected


def run_lengths(woke):
    """The lengths of the stretches of runs that woke."""
    out, n = [], 0
    for w in woke + [False]:
        if w:
            n += 1
        elif n:
            out.append(n)
            n = 0
    return out


def test_runs_stop_waking_while_it_does_not_pay_and_try_again_now_and_then():
    # the caller's pace alone says a run of 64 is worth every helper (1 ms of
    # work); what the runs that woke took decides
    slow, fast = [2_000_000] * 120, [500_000] * 60
    woke = _testing.wake_policy_script(9, 64, 1_000_000, slow + fast)
    held = woke[10:120]
    # slower than alone: mostly nobody woken, but a few runs in a row now and
    # then, to see whether waking pays again
    assert sum(held) < len(held) / 3
    assert len(run_lengths(held)) >= 3 and min(run_lengths(held)) > 1
    # once the tries find it faster, every run wakes
    assert all(woke[-20:])
    assert all(_testing.wake_policy_script(9, 64, 1_000_000, fast)[3:])


def test_a_long_run_wakes_whatever_the_score_of_short_ones_says():
    # the same count of positions, each a hundred times the cost: a score that holds
    # short runs to the caller must not hold a run of milliseconds (a rollout of many
    # steps per position) to one thread
    short = _testing.wake_policy_script(9, 64, 64_000, [128_000] * 60)
    assert sum(short[10:]) < 50 / 3
    assert all(_testing.wake_policy_script(9, 64, 6_400_000, [12_800_000] * 60))
