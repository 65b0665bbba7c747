"""Builds and loads the raw C++ reference loop against the mujoco wheel, and
reaches MuJoCo's mjcb_time global."""

import contextlib
import ctypes
import time
import hashlib
import importlib.util
import os
import subprocess

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "raw_loop.cc")


def mujoco_dir():
    # found without importing mujoco, so the build never depends on its state
    return importlib.util.find_spec("mujoco").submodule_search_locations[0]


def mujoco_library():
    folder = mujoco_dir()
    names = sorted(n for n in os.listdir(folder) if n.startswith("libmujoco.so."))
    if not names:
        raise RuntimeError(f"no libmujoco.so.* in {folder}")
    return os.path.join(folder, max(names, key=len))


def build(out_dir):
    """Compiles raw_loop.cc once per source and library; returns the .so path."""
    folder, lib = mujoco_dir(), mujoco_library()
    with open(SOURCE, "rb") as f:
        key = hashlib.sha1(f.read() + lib.encode()).hexdigest()[:12]
    target = os.path.join(out_dir, f"raw_loop-{key}.so")
    if os.path.exists(target):
        return target
    os.makedirs(out_dir, exist_ok=True)
    cmd = ["g++", "-O2", "-std=c++17", "-shared", "-fPIC", "-pthread",
           "-I", os.path.join(folder, "include"), SOURCE, "-o", target + ".tmp",
           lib, f"-Wl,-rpath,{folder}"]
    subprocess.run(cmd, check=True)
    os.replace(target + ".tmp", target)
    return target


class RawLoop:
    """ctypes face of raw_loop.cc: one pool of `nthread` workers over a model."""

    lib = None

    @classmethod
    def load(cls, path):
        lib = ctypes.CDLL(path)
        vp, dp, ip, i, d = (ctypes.c_void_p, ctypes.POINTER(ctypes.c_double),
                            ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_double)
        sigs = {
            "raw_create": (vp, [vp, i]),
            "raw_destroy": (None, [vp]),
            "raw_nstate": (i, [vp]),
            "raw_step_rows": (None, [vp, i, dp, i, i]),
            "raw_full_load": (None, [vp, dp, i]),
            "raw_full_step": (None, [vp, i, i]),
            "raw_full_save": (None, [vp, dp, i]),
            "raw_time_rows": (d, [vp, i, dp, i, i, i]),
            "raw_time_ctrl_rows": (d, [vp, dp, i, dp, i, i]),
            "raw_time_ctrl_rows_pool": (d, [vp, dp, i, dp, i, i]),
            "raw_time_empty": (d, [vp, i]),
            "raw_rays": (None, [vp, dp, i, dp, dp, i, dp, ip]),
            "raw_sizeof": (ctypes.c_int64, [i]),
        }
        for name, (res, args) in sigs.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = res, args
        cls.lib = lib

    def __init__(self, model, nthread):
        self.handle = self.lib.raw_create(model._address, nthread)
        self.nstate = self.lib.raw_nstate(self.handle)

    def close(self):
        if self.handle:
            self.lib.raw_destroy(self.handle)
            self.handle = None

    @staticmethod
    def _dp(a):
        return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))

    def step_rows(self, mode, rows, nstep):
        self.lib.raw_step_rows(self.handle, mode, self._dp(rows), rows.shape[0], nstep)

    def full_load(self, rows):
        self.lib.raw_full_load(self.handle, self._dp(rows), rows.shape[0])

    def full_step(self, n, nstep):
        self.lib.raw_full_step(self.handle, n, nstep)

    def full_save(self, rows):
        self.lib.raw_full_save(self.handle, self._dp(rows), rows.shape[0])

    def time_rows(self, mode, rows, nstep, iters):
        return self.lib.raw_time_rows(self.handle, mode, self._dp(rows), rows.shape[0], nstep, iters)

    def time_ctrl_rows(self, rows, ctrl, nstep):
        return self.lib.raw_time_ctrl_rows(self.handle, self._dp(rows), rows.shape[0],
                                           self._dp(ctrl), ctrl.shape[1], nstep)

    def time_ctrl_rows_pool(self, rows, ctrl, nstep):
        return self.lib.raw_time_ctrl_rows_pool(self.handle, self._dp(rows), rows.shape[0],
                                                self._dp(ctrl), ctrl.shape[1], nstep)

    def time_empty(self, iters):
        return self.lib.raw_time_empty(self.handle, iters)

    def rays(self, rows, pnt, vec, dist, geomid):
        self.lib.raw_rays(self.handle, self._dp(rows), rows.shape[0], self._dp(pnt), self._dp(vec),
                          vec.shape[1], self._dp(dist),
                          geomid.ctypes.data_as(ctypes.POINTER(ctypes.c_int)))

    @classmethod
    def sizeof(cls, which):
        return cls.lib.raw_sizeof(which)


def bare_step_seconds(model, rows, nstep, repeats=3, ctrl=None):
    """Seconds per mj_step on one thread, in C++, over the work a benchmark cell
    does: each of `rows` (integration states) stepped `nstep` times; the fastest
    of `repeats`. The physics alone: a call of that work on T threads can take no
    less than its steps x this / T, the limit row of the benchmark tables.

    ctrl, (rows, K, nu) float64: the cell's controls, K control steps of `nstep`
    mj_step calls each, ctrl[i, k] written before step k (a step's cost follows
    its controls: a humanoid under random controls steps 1.2x faster than under
    none), on one warm mjData that takes each row's state in turn."""
    raw = RawLoop(model, 1)
    try:
        best = float("inf")
        if ctrl is not None:
            ctrl = np.ascontiguousarray(ctrl, dtype=np.float64)
            for _ in range(repeats):
                seconds = raw.time_ctrl_rows(rows.copy(), ctrl, nstep)
                best = min(best, seconds / (ctrl.shape[0] * ctrl.shape[1] * nstep))
            return best
        for _ in range(repeats):
            raw.full_load(rows)
            t0 = time.perf_counter()
            raw.full_step(rows.shape[0], nstep)
            best = min(best, (time.perf_counter() - t0) / (rows.shape[0] * nstep))
        return best
    finally:
        raw.close()


def pool_ctrl_seconds(model, rows, ctrl, nstep, threads, repeats=3):
    """Seconds for the cell's work (as bare_step_seconds' ctrl form) on `threads` threads
    of the raw loop's pool at once, a row at a time to whichever is free; the fastest of
    `repeats`. Unlike bare_step_seconds x work / T, this counts what running every one of
    those CPUs costs each of them (lower clocks, shared caches) and the rows' granularity."""
    raw = RawLoop(model, threads)
    try:
        ctrl = np.ascontiguousarray(ctrl, dtype=np.float64)
        raw.time_ctrl_rows_pool(rows.copy(), ctrl, nstep)   # warm: threads up, pages touched
        return min(raw.time_ctrl_rows_pool(rows.copy(), ctrl, nstep) for _ in range(repeats))
    finally:
        raw.close()


@contextlib.contextmanager
def time_callback_cleared():
    """Clears libmujoco's mjcb_time for the block and restores it afterwards.

    `import mujoco` installs a profiler time callback; mujoco.set_mjcb_time(None)
    does not clear the global, so it is written directly."""
    cb = ctypes.c_void_p.in_dll(ctypes.CDLL(mujoco_library()), "mjcb_time")
    saved = cb.value
    cb.value = None
    try:
        yield saved
    finally:
        cb.value = saved


def time_callback_installed():
    return bool(ctypes.c_void_p.in_dll(ctypes.CDLL(mujoco_library()), "mjcb_time").value)
