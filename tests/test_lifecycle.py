"""Many create/step/delete cycles: the pool's threads are joined every time and
memory does not grow with the number of cycles."""

import gc
import os

import mujoco
import numpy as np
import pytest

import simloom
from conftest import gym_model, own_threads, proc_status, threads_back_to

LONG = os.environ.get("SIMLOOM_LONG") == "1"


@pytest.mark.no_sanitizer("ASan keeps freed memory in quarantine: RSS cannot show a leak")
def test_create_step_delete_cycles_leave_threads_and_memory_flat():
    cycles = 2000 if LONG else 200
    m = gym_model("hopper")
    gc.collect()
    threads0 = own_threads()
    samples = []

    def cycle(k):
        b = simloom.Batch(m, 16, num_threads=3)
        b.bind("ctrl")[:] = 0.1
        b.bind("qacc")
        b.expand("body_mass")[:, 1] *= 1.01
        b.step(nstep=2)
        if k % 4 == 0:
            b.set_const()
        del b

    for k in range(cycles // 5):  # warm-up: the allocator settles
        cycle(k)
    for k in range(cycles):
        cycle(k)
        if k % 20 == 19:
            assert threads_back_to(threads0, timeout=5.0) == threads0, k
            samples.append((k, proc_status("VmRSS")))
    calls, rss = np.array(samples, dtype=float).T
    # glibc's per-thread arenas and the interpreter's own pools grow RSS by about
    # 12 MB over the first ~1,500 cycles and then hold it, up and down by a few MB:
    # a leak shows as a slope over the second half
    half = len(calls) // 2
    slope = np.polyfit(calls[half:], rss[half:], 1)[0]
    growth = rss[-1] - rss[0]
    print(f"\ncycles: {cycles}, RSS growth {growth:.0f} KB, "
          f"second-half slope {slope:.3f} KB per cycle")
    assert growth < 32768, growth
    if LONG:
        assert slope < 4.0, slope
