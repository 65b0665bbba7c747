"""Batch.count_contacts: each simulation's contact count at its state, as plain MuJoCo's
mj_kinematics and mj_collision (and so mj_forward) give it."""

import mujoco
import numpy as np
import pytest

import simloom

# two boxes over a plane: lowering a box makes contacts with the plane, and with the other
BOXES = """
<mujoco>
  <worldbody>
    <geom type="plane" size="5 5 .1"/>
    <body pos="0 0 1"><freejoint/><geom type="box" size=".2 .2 .2"/></body>
    <body pos=".3 0 1"><freejoint/><geom type="box" size=".1 .1 .1"/></body>
  </worldbody>
</mujoco>
"""


def states(model, heights):
    """Integration states with the first box's centre at each height."""
    data = mujoco.MjData(model)
    integration = mujoco.mjtState.mjSTATE_INTEGRATION
    rows = []
    for z in heights:
        mujoco.mj_resetData(model, data)
        data.qpos[2] = z
        row = np.empty(mujoco.mj_stateSize(model, integration))
        mujoco.mj_getState(model, data, row, integration)
        rows.append(row)
    return np.array(rows)


def plain_contacts(model, row):
    data = mujoco.MjData(model)
    mujoco.mj_setState(model, data, row, mujoco.mjtState.mjSTATE_INTEGRATION)
    mujoco.mj_forward(model, data)
    return data.ncon


@pytest.mark.parametrize("num_threads", [1, 3])
def test_contact_counts_are_plain_mujocos_and_leave_the_rows_alone(num_threads):
    model = mujoco.MjModel.from_xml_string(BOXES)
    rows = states(model, [1.0, 0.21, 0.1, 0.95, 0.0, 0.5])
    batch = simloom.Batch(model, len(rows), num_threads=num_threads)
    batch.bind("state")[:] = rows
    xpos = batch.bind("xpos").copy()
    ncon = np.full(len(rows), -1, dtype=np.int32)
    batch.count_contacts(ncon)
    expected = [plain_contacts(model, row) for row in rows]
    assert list(ncon) == expected and len(set(expected)) > 1
    assert np.array_equal(batch.bind("state"), rows) and np.array_equal(batch.bind("xpos"), xpos)
    # ids: the others' entries are left as they are
    ncon[:] = -1
    batch.count_contacts(ncon, ids=np.array([1, 4]))
    assert list(ncon) == [-1, expected[1], -1, -1, expected[4], -1]


@pytest.mark.parametrize("ncon, message", [
    (np.zeros(3, dtype=np.int64), "ncon.*int32"),
    (np.zeros(2, dtype=np.int32), r"ncon.*shape \(3\)"),
])
def test_a_wrong_output_is_refused(ncon, message):
    batch = simloom.Batch(mujoco.MjModel.from_xml_string(BOXES), 3, num_threads=1)
    with pytest.raises(ValueError, match=message):
        batch.count_contacts(ncon)
