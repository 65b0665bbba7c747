"""The systems the benchmark runs side by side on identical work: N simulations
of one model, each from its own start state, advanced by nstep mj_steps.

Every system has reset() (untimed: back to the start states), run(nstep)
(timed) and final() (the mjSTATE_INTEGRATION rows after run, or None for a
system that only reports the physics subset)."""

import concurrent.futures

import mujoco
import mujoco.rollout
import numpy as np

import simloom
from native import RawLoop

INTEGRATION = mujoco.mjtState.mjSTATE_INTEGRATION.value
FULLPHYSICS = mujoco.mjtState.mjSTATE_FULLPHYSICS.value


def start_states(model, n, seed=0):
    """N distinct integration states: the reset state with random velocities."""
    rng = np.random.default_rng(seed)
    d = mujoco.MjData(model)
    rows = np.empty((n, mujoco.mj_stateSize(model, INTEGRATION)))
    for i in range(n):
        mujoco.mj_resetData(model, d)
        d.qvel[:] = rng.normal(scale=0.1, size=model.nv)
        mujoco.mj_getState(model, d, rows[i], INTEGRATION)
    return rows


def physics_subset(model, rows):
    """The mjSTATE_FULLPHYSICS part of integration rows (what rollout reports)."""
    d = mujoco.MjData(model)
    out = np.empty((rows.shape[0], mujoco.mj_stateSize(model, FULLPHYSICS)))
    for i, row in enumerate(rows):
        mujoco.mj_setState(model, d, row, INTEGRATION)
        mujoco.mj_getState(model, d, out[i], FULLPHYSICS)
    return out


class Simloom:
    name = "simloom"

    def __init__(self, model, start, nthread):
        self.start = start
        self.batch = simloom.Batch(model, start.shape[0], num_threads=nthread)
        self.state = self.batch.bind("state")

    def reset(self):
        self.state[:] = self.start

    def run(self, nstep):
        self.batch.step(nstep=nstep)

    def final(self):
        return np.array(self.state)

    def close(self):
        self.state = None
        self.batch = None


class RawRows:
    """The raw C++ state loop: one mjData per thread, set/step/get per simulation."""

    def __init__(self, raw, start, mode, name):
        self.raw, self.start, self.mode, self.name = raw, start, mode, name
        self.rows = start.copy()

    def reset(self):
        np.copyto(self.rows, self.start)

    def run(self, nstep):
        self.raw.step_rows(self.mode, self.rows, nstep)

    def final(self):
        return self.rows.copy()

    def close(self):
        pass


class RawFull:
    """The raw loop keeping N full mjData: no state load or save per call."""

    name = "raw_fulldata"

    def __init__(self, raw, start):
        self.raw, self.start = raw, start
        raw.full_load(start)

    def reset(self):
        self.raw.full_load(self.start)

    def run(self, nstep):
        self.raw.full_step(self.start.shape[0], nstep)

    def final(self):
        rows = np.empty_like(self.start)
        self.raw.full_save(rows)
        return rows

    def close(self):
        pass


class Rollout:
    """MuJoCo's own rollout with a persistent pool of nthread threads."""

    def __init__(self, model, start, nthread, skip_checks):
        self.name = "rollout_skip" if skip_checks else "rollout_default"
        self.model, self.skip = model, skip_checks
        n = start.shape[0]
        self.init = physics_subset(model, start)
        self.warm = np.zeros((n, model.nv))  # the start states' warm start (reset: zero)
        self.pool = mujoco.rollout.Rollout(nthread=nthread)
        self.datas = [mujoco.MjData(model) for _ in range(max(1, nthread))]
        self.models = [model] * n
        self.out, self.sensor = None, None

    def reset(self):
        pass  # its start states are an input of every call

    def _alloc(self, nstep):
        n = self.init.shape[0]
        if self.out is None or self.out.shape[1] != nstep:
            self.out = np.empty((n, nstep, self.init.shape[1]))
            self.sensor = np.empty((n, nstep, self.model.nsensordata))

    def run(self, nstep):
        if self.skip:
            self._alloc(nstep)
            self.pool.rollout(self.models, self.datas, self.init, skip_checks=True, nstep=nstep,
                              initial_warmstart=self.warm, state=self.out, sensordata=self.sensor)
        else:
            self.out, self.sensor = self.pool.rollout(self.model, self.datas, self.init, nstep=nstep,
                                                      initial_warmstart=self.warm)

    def final_physics(self):
        return self.out[:, -1, :].copy()

    def final(self):
        return None

    def close(self):
        self.pool.close()


class PythonThreads:
    """A ThreadPoolExecutor loop over mujoco.MjData, one per thread, one slice each."""

    name = "python_threads"

    def __init__(self, model, start, nthread):
        self.model, self.start, self.t = model, start, nthread
        self.rows = start.copy()
        self.datas = [mujoco.MjData(model) for _ in range(nthread)]
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=nthread)

    def reset(self):
        np.copyto(self.rows, self.start)

    def _slice(self, w, nstep):
        m, d, n = self.model, self.datas[w], self.rows.shape[0]
        for i in range(n * w // self.t, n * (w + 1) // self.t):
            mujoco.mj_setState(m, d, self.rows[i], INTEGRATION)
            for _ in range(nstep):
                mujoco.mj_step(m, d)
            mujoco.mj_getState(m, d, self.rows[i], INTEGRATION)

    def run(self, nstep):
        futures = [self.pool.submit(self._slice, w, nstep) for w in range(self.t)]
        for f in futures:
            f.result()

    def final(self):
        return self.rows.copy()

    def close(self):
        self.pool.shutdown()


def make_systems(model, start, nthread):
    """The systems of one cell, and the raw loops behind them (to close). The
    second raw loop runs the dynamic form again on a pool of its own: two
    identical systems, whose ratio is the noise floor of the cell."""
    raw, control = RawLoop(model, nthread), RawLoop(model, nthread)
    systems = [
        Simloom(model, start, nthread),
        RawRows(raw, start, 0, "raw_fixed"),
        RawRows(raw, start, 1, "raw_dynamic"),
        RawRows(control, start, 1, "raw_dynamic_b"),
        RawFull(raw, start),
        Rollout(model, start, nthread, skip_checks=True),
        Rollout(model, start, nthread, skip_checks=False),
        PythonThreads(model, start, nthread),
    ]
    return systems, (raw, control)
