"""HeldLog: MuJoCo's warnings from many worker threads kept and grouped, never lost."""

import sys

import mujoco
import numpy as np

import simloom
from simloom import logs

# a motor without a control limit: a control beyond 1e10 is "huge" to MuJoCo
SPIN = """
<mujoco>
  <worldbody>
    <body><joint name="h" type="hinge" axis="0 0 1"/><geom type="capsule" size="0.05"
      fromto="0 0 0 0.3 0 0" mass="1"/></body>
  </worldbody>
  <actuator><motor joint="h"/></actuator>
</mujoco>
"""


def warn_every_simulation(batch):
    batch.bind("ctrl")[:] = 1e11
    batch.step()  # each fresh simulation prints MuJoCo's BADCTRL warning once


def test_warnings_are_kept_and_grouped_while_held(capfd):
    m = mujoco.MjModel.from_xml_string(SPIN)
    batch = simloom.Batch(m, 12, num_threads=4)
    with logs.HeldLog() as held:
        warn_every_simulation(batch)
    captured = capfd.readouterr()
    assert "WARNING" not in captured.out + captured.err
    assert len(held.groups) == 1
    count, text = held.groups[0]
    assert count == 12 and text.startswith("Nan, Inf or huge value in CTRL at ACTUATOR 0")
    assert (batch.bind("warning")[:, mujoco.mjtWarning.mjWARN_BADCTRL, 1] == 1).all()

    held.report(sys.stderr)
    assert "12 x Nan, Inf or huge value in CTRL" in capfd.readouterr().err

    # outside, MuJoCo prints as before, and nothing is left over for the next holder
    warn_every_simulation(simloom.Batch(m, 2, num_threads=1))
    assert capfd.readouterr().err.count("WARNING: Nan, Inf or huge value in CTRL") == 2
    with logs.HeldLog() as empty:
        pass
    assert empty.groups == []


def test_messages_of_different_kinds_are_grouped_apart():
    m = mujoco.MjModel.from_xml_string(SPIN)
    batch = simloom.Batch(m, 6, num_threads=3)
    with logs.HeldLog() as held:
        warn_every_simulation(batch)
        batch.bind("qvel")[:] = np.where(np.arange(6) < 2, 1e11, 0)[:, None]
        batch.reset(ids=np.arange(2, 6))  # fresh counters: these warn again about CTRL
        batch.bind("ctrl")[:] = 1e11
        batch.step()
    texts = {text.split(" at ")[0]: count for count, text in held.groups}
    assert texts == {"Nan, Inf or huge value in CTRL": 10, "Nan, Inf or huge value in QVEL": 2}
