"""Shared fixtures: real models nobody here wrote, and plain MuJoCo as the oracle."""

import os
import pathlib

import mujoco
import numpy as np
import pytest

import simloom  # noqa: F401  (imports mujoco first, then the extension)

STATE = mujoco.mjtState.mjSTATE_INTEGRATION

GYM_ASSETS = pathlib.Path(
    __import__("importlib.util").util.find_spec("gymnasium").submodule_search_locations[0]
) / "envs" / "mujoco" / "assets"
MUJOCO_TESTDATA = pathlib.Path(mujoco.__file__).parent / "testdata"


def gym_model(name):
    return mujoco.MjModel.from_xml_path(str(GYM_ASSETS / f"{name}.xml"))


def mujoco_test_model():
    return mujoco.MjModel.from_xml_path(str(MUJOCO_TESTDATA / "model.xml"))


def get_state(m, d):
    s = np.empty(mujoco.mj_stateSize(m, STATE))
    mujoco.mj_getState(m, d, s, STATE)
    return s


def set_state(m, d, s):
    mujoco.mj_setState(m, d, np.ascontiguousarray(s, dtype=np.float64), STATE)


def random_states(m, n, seed=0, scale=0.1):
    """n integration states near qpos0 with random velocities and controls."""
    rng = np.random.default_rng(seed)
    d = mujoco.MjData(m)
    rows = []
    for _ in range(n):
        mujoco.mj_resetData(m, d)
        d.qpos[:] = m.qpos0 + scale * rng.standard_normal(m.nq)
        d.qvel[:] = scale * rng.standard_normal(m.nv)
        if m.nu:
            d.ctrl[:] = rng.uniform(-1, 1, m.nu)
        mujoco.mj_normalizeQuat(m, d.qpos)
        rows.append(get_state(m, d))
    return np.array(rows)


REAL_MODELS = ["ant", "humanoid", "hopper", "half_cheetah", "walker2d", "swimmer"]


@pytest.fixture(params=["ant", "humanoid", "hopper", "half_cheetah"])
def real_model(request):
    return gym_model(request.param)


@pytest.fixture
def nthreads():
    return min(4, os.cpu_count() or 1)
