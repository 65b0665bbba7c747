"""Hammer tests: 8 Python threads x 500 mixed calls on one Batch and on several,
ending without deadlock and with the results of the same calls run serially;
and a Batch deleted while other threads still hold and use its arrays.

Each thread works on its own simulations, so calls of different threads commute
and the serial replay of each thread's calls is the oracle."""

import gc
import os
import random
import threading

import mujoco
import numpy as np
import pytest

import simloom
from conftest import own_threads, same_bits

THREADS = 8
CALLS = 500
SIMS_PER_THREAD = 2
N = THREADS * SIMS_PER_THREAD
JOIN_TIMEOUT = 600 if os.environ.get("SIMLOOM_SANITIZER") else 120

ARM_XML = """
<mujoco>
  <worldbody>
    <geom type="plane" size="3 3 .1"/>
    <body name="ball" pos="0 0 .3"><freejoint/><geom type="sphere" size=".1"/></body>
    <body name="arm" pos=".5 0 1">
      <joint name="hinge" axis="0 1 0"/>
      <geom type="capsule" fromto="0 0 0 .3 0 0" size=".03"/>
    </body>
  </worldbody>
  <actuator><motor joint="hinge"/></actuator>
  <keyframe><key qpos="0 0 .5 1 0 0 0 .3"/></keyframe>
</mujoco>
"""
KINDS = ["step", "step", "step", "bind", "expand", "set_const", "rays", "jac", "reset"]


def make_batches(m, count):
    batches = []
    for k in range(count):
        b = simloom.Batch(m, N, num_threads=2 + k % 2)
        b.expand("body_mass")[:, 2] = 1 + 0.1 * np.arange(N)  # fixed before the threads start
        b.bind("ctrl")[:, 0] = np.linspace(-1, 1, N)
        batches.append(b)
    return batches


def plan(seed, nbatch):
    rng = random.Random(seed)
    return [(rng.choice(KINDS), rng.randrange(nbatch), rng.randint(1, 3)) for _ in range(CALLS)]


def run_plan(batches, own, calls, m):
    """Runs one thread's calls on its own simulations; returns what the queries saw."""
    ids = np.array(own, dtype=np.int32)
    seen = []
    for kind, k, arg in calls:
        b = batches[k]
        if kind == "step":
            b.step(ids=ids, nstep=arg)
        elif kind == "bind":
            b.bind(["qpos", "xpos", "sensordata", "qacc"][arg])
        elif kind == "expand":
            b.expand(["geom_friction", "body_mass", "dof_damping"][arg - 1])
        elif kind == "set_const":
            b.set_const(ids=ids)
        elif kind == "reset":
            b.reset(ids=ids, keyframe=arg % 2 - 1)
        elif kind == "rays":
            pnt = np.zeros((N, 1, 3)) + [0, 0, 2]
            dist = np.zeros((N, 1))
            b.rays(pnt, np.zeros((N, 1, 3)) + [0, 0, -1], dist, ids=ids)
            seen.append(dist[own].copy())
        elif kind == "jac":
            jacp = np.zeros((N, 3, m.nv))
            b.jac(jacp, None, np.zeros((N, 3)), np.full(N, arg % 2 + 1, np.int32), ids=ids)
            seen.append(jacp[own].copy())
    return seen


@pytest.mark.parametrize("nbatch", [1, 3])
def test_threads_hammering_batches_equal_serial_runs(nbatch):
    m = mujoco.MjModel.from_xml_string(ARM_XML)
    plans = [plan(t, nbatch) for t in range(THREADS)]
    owned = [list(range(t * SIMS_PER_THREAD, (t + 1) * SIMS_PER_THREAD)) for t in range(THREADS)]

    batches = make_batches(m, nbatch)
    results, errors = [None] * THREADS, []
    start = threading.Barrier(THREADS)

    def worker(t):
        try:
            start.wait()
            results[t] = run_plan(batches, owned[t], plans[t], m)
        except BaseException as e:  # noqa: B902  (reported on the main thread)
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(JOIN_TIMEOUT)
    assert not any(th.is_alive() for th in threads), "deadlock: threads still running"
    assert not errors, errors

    serial = make_batches(m, nbatch)
    for t in range(THREADS):
        seen = run_plan(serial, owned[t], plans[t], m)
        assert all(same_bits(a, b) for a, b in zip(seen, results[t])), t
    for b, s in zip(batches, serial):
        assert same_bits(b.bind("state"), s.bind("state"))
        assert same_bits(b.expand("body_subtreemass"), s.expand("body_subtreemass"))


def test_batch_deleted_while_other_threads_use_its_arrays():
    m = mujoco.MjModel.from_xml_string(ARM_XML)
    gc.collect()
    baseline = own_threads()
    for round_ in range(20):
        b = simloom.Batch(m, 8, num_threads=2)
        arrays = [b.bind("state"), b.bind("qpos"), b.bind("xpos"), b.expand("body_mass"),
                  b.bind("ctrl", np.float32)]
        go = threading.Event()
        errors = []

        def use(a, seed):
            rng = np.random.default_rng(seed)
            try:
                go.wait()
                for _ in range(200):
                    a[...] = a + rng.standard_normal(a.shape).astype(a.dtype) * 1e-3
                    float(a.sum())
            except BaseException as e:  # noqa: B902
                errors.append(e)

        users = [threading.Thread(target=use, args=(a, i)) for i, a in enumerate(arrays)]
        for th in users:
            th.start()
        b.step(nstep=5)
        # the users start as the last reference to the batch goes: only the arrays
        # keep it alive now (writing them while a call runs would be the caller's race)
        go.set()
        del b
        gc.collect()
        for th in users:
            th.join(JOIN_TIMEOUT)
        assert not errors, errors
        # every array still reads its own memory after its siblings are gone
        for a in arrays[1:]:
            assert np.isfinite(a).all()
        del arrays, users, a
        gc.collect()
        # the last array gone, the batch is freed and its pool joined
        assert own_threads() == baseline, round_
