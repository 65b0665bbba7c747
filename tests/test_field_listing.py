"""Batch.fields(): every bindable and expandable field, with the shape, dtype and kind it has."""

import mujoco
import numpy as np
import pytest

import simloom
from conftest import gym_model

SPECIAL = {"state", "time", "warning"}  # not MjData attributes of that shape


@pytest.fixture(scope="module")
def humanoid():
    return gym_model("humanoid")


@pytest.fixture(scope="module")
def listing(humanoid):
    return simloom.Batch(humanoid, 2, num_threads=1).fields()


def test_shapes_and_dtypes_are_those_of_mujocos_own_arrays(humanoid, listing):
    d = mujoco.MjData(humanoid)
    tables = {"mjData": d, "mjModel": humanoid, "mjOption": humanoid.opt}
    checked = 0
    for row in listing:
        if row["name"] in SPECIAL:
            continue
        value = getattr(tables[row["table"]], row["name"])
        theirs = np.asarray(value)
        assert theirs.size == int(np.prod(row["shape"])), row
        if isinstance(value, np.ndarray):  # python scalars say nothing of the C type
            # flags that mujoco's bindings show as bytes are bool here
            ours = np.dtype(row["dtype"])
            assert theirs.dtype == ours or (ours == bool and theirs.dtype == np.uint8), row
        checked += 1
    assert checked > 500


def test_views_share_the_state_rows_and_copies_do_not(humanoid, listing):
    b = simloom.Batch(humanoid, 2, num_threads=1)
    state = b.bind("state")
    for row in listing:
        if row["table"] != "mjData" or row["name"] == "state" or 0 in row["shape"]:
            continue
        shares = np.shares_memory(b.bind(row["name"]), state)
        assert shares == (row["kind"] == "view"), row
    kinds = {row["name"]: row["kind"] for row in listing}
    assert kinds["eq_active"] == kinds["warning"] == "input copy"
    assert kinds["sensordata"] == kinds["xpos"] == "derived copy"


def test_set_const_derived_fields_are_what_mj_setconst_writes(humanoid, listing):
    derived = [r["name"] for r in listing if r["kind"] == "set_const-derived"]
    assert {"body_subtreemass", "dof_invweight0", "actuator_acc0", "tendon_length0"} <= set(
        derived)
    # each one, zeroed on a copy, comes back from mj_setConst; inputs stay as written
    inputs = ["body_mass", "geom_friction", "dof_damping", "actuator_gear"]
    assert all(r["kind"] == "expandable" for r in listing if r["name"] in inputs)
    for name in derived + inputs:
        m = gym_model("humanoid")
        compiled = getattr(m, name).copy()
        getattr(m, name)[...] = 0
        mujoco.mj_setConst(m, mujoco.MjData(m))
        after = getattr(m, name)
        if name in inputs:
            assert not after.any(), name
        elif compiled.any():
            assert np.array_equal(after, compiled), name
    kinds = {r["name"]: r["kind"] for r in listing}
    assert kinds["mesh_vert"] == "asset" and kinds["timestep"] == "expandable"
