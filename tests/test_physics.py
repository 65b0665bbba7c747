"""step, forward and reset against plain sequential MuJoCo, bit for bit."""

import mujoco
import numpy as np
import pytest

import simloom
from conftest import (STATE, SequentialMujoco, get_state, gym_model, random_states,
                      same_bits, set_state)

N = 8

# mocap body welded to a free ball, an actuator with activation, two keyframes
MOCAP_XML = """
<mujoco>
  <option timestep="0.005"/>
  <worldbody>
    <geom type="plane" size="2 2 .1"/>
    <body name="target" mocap="true" pos="0.3 0 0.5">
      <geom type="sphere" size=".03" contype="0" conaffinity="0"/>
    </body>
    <body name="arm" pos="0 0 0.5">
      <joint name="hinge" type="hinge" axis="0 1 0" damping="0.1"/>
      <geom type="capsule" fromto="0 0 0 0.3 0 0" size=".02"/>
      <body pos="0.3 0 0">
        <joint name="slide" type="slide" axis="1 0 0" range="-0.1 0.1"/>
        <geom type="box" size=".03 .03 .03"/>
      </body>
    </body>
    <body name="ball" pos="0 0.3 0.3">
      <freejoint/>
      <geom type="sphere" size=".05"/>
    </body>
  </worldbody>
  <equality>
    <weld body1="target" body2="ball" solref="0.05 1"/>
  </equality>
  <actuator>
    <general joint="hinge" dyntype="filter" dynprm="0.05"/>
    <position joint="slide" kp="10"/>
  </actuator>
  <keyframe>
    <key name="up" qpos="0.4 0.05 0 0.3 0.4 1 0 0 0" mpos="0.1 0.2 0.6" mquat="1 0 0 0"
         act="0.3" ctrl="0.5 0.02"/>
    <key name="down" time="1.5" qpos="-0.3 0 0.2 0.2 0.1 1 0 0 0" qvel="1 0 0 0 0 0 0 0"
         mpos="0 0 0.2" mquat="0.7071 0.7071 0 0" act="-0.2" ctrl="-0.4 -0.05"/>
  </keyframe>
</mujoco>
"""


def load(name):
    if name == "mocap":
        return mujoco.MjModel.from_xml_string(MOCAP_XML)
    return gym_model(name)


def initial_states(m, n):
    """Random states, with mocap poses and activations moved too."""
    rng = np.random.default_rng(1)
    d = mujoco.MjData(m)
    rows = []
    for s in random_states(m, n):
        set_state(m, d, s)
        d.mocap_pos[:] += 0.1 * rng.standard_normal(d.mocap_pos.shape)
        d.act[:] = rng.uniform(-1, 1, m.na)
        rows.append(get_state(m, d))
    return np.array(rows)


def state_offsets(m):
    """Where qpos and qfrc_applied start in an mjSTATE_INTEGRATION row."""
    size = lambda sig: mujoco.mj_stateSize(m, sig)
    S = mujoco.mjtState
    before_qfrc = (S.mjSTATE_TIME | S.mjSTATE_QPOS | S.mjSTATE_QVEL | S.mjSTATE_ACT
                   | S.mjSTATE_WARMSTART | S.mjSTATE_CTRL)
    return size(S.mjSTATE_TIME), size(before_qfrc)


class Checker:
    def __init__(self, m, batch, oracle):
        self.m, self.batch, self.oracle = m, batch, oracle
        self.xpos = batch.bind("xpos")

    def __call__(self, what):
        assert same_bits(self.batch.bind("state"), self.oracle.states()), what
        expected = np.array([d.xpos for d in self.oracle.data])
        assert same_bits(self.xpos, expected), what


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("forward", [False, True])
@pytest.mark.parametrize("name", ["ant", "humanoid", "hopper", "half_cheetah", "mocap"])
def test_calls_match_sequential_mujoco(name, forward, threads):
    m = load(name)
    batch = simloom.Batch(m, N, num_threads=threads, forward=forward)
    states = initial_states(m, N)
    batch.bind("state")[:] = states
    oracle = SequentialMujoco(m, states, forward=forward)
    check = Checker(m, batch, oracle)

    batch.forward()
    oracle.forward_all()
    check("forward")

    for nstep in (1, 7):
        history = np.full((N, nstep, batch.nstate), np.nan)
        batch.step(nstep=nstep, history=history)
        expected = oracle.step(nstep)
        check(f"step nstep={nstep}")
        assert same_bits(history, expected)

    # untouched rows: exactly MuJoCo's reset (or keyframe) state
    for keyframe in range(-1, m.nkey):
        batch.reset(keyframe=keyframe)
        for d in oracle.data:
            if keyframe < 0:
                mujoco.mj_resetData(m, d)
            else:
                mujoco.mj_resetDataKeyframe(m, d, keyframe)
            mujoco.mj_forward(m, d)
        check(f"reset keyframe={keyframe}")
        batch.step(nstep=3)
        oracle.step(3)
        check(f"step after reset keyframe={keyframe}")

    # edited rows: the reset state with exactly the edited elements replaced,
    # -0.0 over a stored 0.0 counting as an edit
    qpos0, qfrc0 = state_offsets(m)
    keyframe = m.nkey - 1
    rows = batch.bind("state")
    edited = rows[:, qpos0] + 0.25
    rows[:, qpos0] = edited
    rows[:, qfrc0] = -0.0
    batch.reset(keyframe=keyframe)
    for d, q in zip(oracle.data, edited):
        if keyframe < 0:
            mujoco.mj_resetData(m, d)
        else:
            mujoco.mj_resetDataKeyframe(m, d, keyframe)
        d.qpos[0] = q
        d.qfrc_applied[0] = -0.0
        mujoco.mj_forward(m, d)
    check("reset merging edits")
    assert np.signbit(batch.bind("state")[:, qfrc0]).all()


def test_step_continues_from_a_caller_edit():
    m = load("mocap")
    batch = simloom.Batch(m, N, num_threads=2)
    states = initial_states(m, N)
    batch.bind("state")[:] = states
    batch.step(nstep=2)
    oracle = SequentialMujoco(m, states)
    oracle.step(2)

    # a write through a state-component view is a pending edit like any other
    qpos = batch.bind("qpos")
    qpos[3, 1] = 0.07
    oracle.data[3].qpos[1] = 0.07
    batch.step(nstep=2)
    oracle.step(2)
    assert same_bits(batch.bind("state"), oracle.states())
