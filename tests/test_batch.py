"""Batch construction, its checks and messages, the initial rows, and the
lifecycle: threads joined on destruction, arrays keeping the Batch alive."""

import gc
import os
import sys

import mujoco
import numpy as np
import pytest

import simloom
from conftest import REAL_MODELS, get_state, gym_model, mujoco_test_model, own_threads, proc_status

Batch = simloom.Batch

# a large asset makes a leaked model copy show in the resident size
HEAVY_SLEEPY_XML = """
<mujoco>
  <option><flag sleep="enable"/></option>
  <asset><hfield name="h" nrow="1000" ncol="1000" size="1 1 1 .1"/></asset>
  <worldbody>
    <geom type="hfield" hfield="h"/>
    <body pos="0 0 1"><freejoint/><geom size=".1"/></body>
  </worldbody>
</mujoco>
"""


def threads():
    """own_threads() once it holds still: threads of earlier tests
    (process pools' handlers, finished workers) may still be on their way out."""
    import time
    last, deadline = own_threads(), time.monotonic() + 2.0
    while time.monotonic() < deadline:
        time.sleep(0.02)
        now = own_threads()
        if now == last:
            return now
        last = now
    return last


def rss_mb():
    return proc_status("VmRSS") / 1024


@pytest.fixture(scope="module")
def hopper():
    return gym_model("hopper")


# ---------------------------------------------------------------- checks

@pytest.mark.parametrize("n", [0, -1, -2**31])
def test_num_sims_below_one_is_refused_before_the_model_is_read(n):
    class NoModel:
        @property
        def _address(self):
            raise AssertionError("model read")

    with pytest.raises(ValueError, match=r"^num_sims must be >= 1$"):
        Batch(NoModel(), n)


def test_model_address_checks(hopper):
    class Null:
        _address = 0

    class Negative:
        _address = -1

    class Text:
        _address = "0x1000"

    with pytest.raises(ValueError, match=r"^model address is null$"):
        Batch(Null(), 2)
    # the lookup's own error, with a note for whoever passed a name or the class
    with pytest.raises(AttributeError, match="'str' object has no attribute '_address'") as err:
        Batch("quadruped", 2)
    if sys.version_info >= (3, 11):
        assert err.value.__notes__ == [
            "model must be a mujoco.MjModel, such as mujoco.MjModel.from_xml_path(path) or "
            "simloom.models.load(name) gives, not str"]
    with pytest.raises(TypeError, match="must be a mujoco.MjModel, .*, not the class MjModel$"):
        Batch(mujoco.MjModel, 2)
    for bad in (Negative(), Text()):
        with pytest.raises(TypeError):
            Batch(bad, 2)

    class Raw:  # any object carrying the address of a live model
        _address = hopper._address

    assert Batch(Raw(), 2).num_sims == 2


@pytest.mark.parametrize("num_sims,num_threads,expected", [
    (3, 16, 3),
    (1, 8, 1),
    (1, 0, 1),
    (8, 2, 2),
    (5, 5, 5),
    (64, 0, None),   # None: every usable processor
    (64, -3, None),
])
def test_worker_count(hopper, num_sims, num_threads, expected):
    cpus = len(os.sched_getaffinity(0))
    if expected is None:
        expected = min(cpus, num_sims)
    gc.collect()
    before = threads()
    b = Batch(hopper, num_sims, num_threads)
    assert b.num_threads == expected
    # the caller is worker 0: the pool owns one thread fewer than it has workers
    assert threads() - before == expected - 1


def sleepy_models():
    m = gym_model("hopper")
    m.opt.enableflags |= int(mujoco.mjtEnableBit.mjENBL_SLEEP)
    return [mujoco.MjModel.from_xml_string(HEAVY_SLEEPY_XML), m]


@pytest.mark.no_sanitizer("ASan keeps freed memory in quarantine: RSS cannot show a leak")
def test_sleep_is_refused_and_leaks_nothing():
    models = sleepy_models()
    for m in models:
        with pytest.raises(ValueError, match=r"^sleep is not supported$"):
            Batch(m, 4, 2)
    gc.collect()
    t0, rss0 = threads(), rss_mb()
    # each refused attempt copies a 4 MB height field first
    for _ in range(40):
        with pytest.raises(ValueError):
            Batch(models[0], 4, 2)
    assert threads() == t0
    assert rss_mb() - rss0 < 40


def huge_allocations_fail():
    """True when the kernel refuses a single allocation of 150 GB up front
    instead of granting it and letting the zero-fill exhaust the machine."""
    with open("/proc/sys/vm/overcommit_memory") as f:
        if f.read().strip() == "1":
            return False
    with open("/proc/meminfo") as f:
        kb = {line.split(":")[0]: int(line.split()[1]) for line in f}
    return kb["MemTotal"] + kb.get("SwapTotal", 0) < 100 * 2**20


@pytest.mark.skipif(not huge_allocations_fail(),
                    reason="the kernel would grant a huge batch, which would then be filled")
@pytest.mark.no_sanitizer("ASan aborts in operator new instead of throwing bad_alloc")
@pytest.mark.parametrize("case", ["many sims", "long rows"])
def test_batch_too_large_for_memory(case):
    if case == "many sims":
        # N model-scalar records alone exceed any machine's memory
        m, n, workers = gym_model("hopper"), 2**31 - 1, 2
    else:
        # fits until the N x nstate rows, after the pool and worker data exist
        m = mujoco.MjModel.from_xml_string(
            '<mujoco><size nuserdata="2000000"/><worldbody/></mujoco>')
        n, workers = 200000, 2
    with pytest.raises(MemoryError):
        Batch(m, n, workers)
    # after a warm-up the allocator keeps freed blocks; a leak grows per attempt
    gc.collect()
    t0, rss0 = threads(), rss_mb()
    for _ in range(10):
        with pytest.raises(MemoryError):
            Batch(m, n, workers)
    assert threads() == t0
    assert rss_mb() - rss0 < 100


# ---------------------------------------------------------------- contents

@pytest.mark.parametrize("name", REAL_MODELS + ["mujoco testdata"])
def test_every_row_is_the_reset_state(name):
    m = mujoco_test_model() if name == "mujoco testdata" else gym_model(name)
    b = Batch(m, 5, 2)
    assert b.nstate == mujoco.mj_stateSize(m, 0x3FFF) == mujoco.mj_stateSize(
        m, mujoco.mjtState.mjSTATE_INTEGRATION)
    reset = get_state(m, mujoco.MjData(m))
    state = b.bind("state")
    assert state.shape == (5, b.nstate) and state.dtype == np.float64
    # bit for bit, so that a NaN or a signed zero would also count
    assert state.tobytes() == np.tile(reset, (5, 1)).tobytes()
    assert not b.bind("warning").any()


def test_the_model_is_copied():
    m = gym_model("hopper")
    b = Batch(m, 3, 1)
    qpos0 = m.qpos0.copy()
    m.qpos0[:] += 1.0
    m.opt.enableflags |= int(mujoco.mjtEnableBit.mjENBL_SLEEP)
    m.opt.gravity[:] = 0.0
    assert np.array_equal(b.expand("qpos0"), np.tile(qpos0, (3, 1)))
    assert np.array_equal(b.expand("gravity"), np.tile([0.0, 0.0, -9.81], (3, 1)))
    del m
    gc.collect()
    # reset and step run on the copy: no sleep refusal, the old qpos0 and gravity
    b.reset()
    b.step(nstep=5)
    fresh = gym_model("hopper")
    d = mujoco.MjData(fresh)
    mujoco.mj_resetData(fresh, d)
    mujoco.mj_forward(fresh, d)
    for _ in range(5):
        mujoco.mj_step(fresh, d)
    assert b.bind("state").tobytes() == np.tile(get_state(fresh, d), (3, 1)).tobytes()


# ---------------------------------------------------------------- lifecycle

def test_many_batches_leave_no_threads(hopper):
    gc.collect()
    t0 = threads()
    for i in range(30):
        b = Batch(hopper, 4, 4)
        if i % 3 == 0:
            b.step()  # threads that ran, not only ones that waited
        del b
    gc.collect()
    assert threads() == t0


def test_arrays_keep_the_batch_alive(hopper):
    gc.collect()
    t0 = threads()
    b = Batch(hopper, 4, 3)
    qpos, state, gravity = b.bind("qpos"), b.bind("state"), b.expand("gravity")
    b.step()
    expected = state.copy()
    del b
    gc.collect()
    assert threads() == t0 + 2
    assert np.array_equal(state, expected) and np.array_equal(qpos, state[:, 1:1 + hopper.nq])
    qpos[:] = 0.5  # still the Batch's own memory
    assert np.all(state[:, 1:1 + hopper.nq] == 0.5)
    del qpos, state
    gc.collect()
    assert threads() == t0 + 2  # gravity still holds it
    del gravity
    gc.collect()
    assert threads() == t0
