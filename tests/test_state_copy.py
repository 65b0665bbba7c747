"""The state rows move in and out of MuJoCo through a copy plan of our own: it
must be used (not silently fall back) and reproduce mj_getState/mj_setState."""

import mujoco
import numpy as np
import pytest

import simloom
from conftest import (STATE, SequentialMujoco, gym_model, load_testing_module,
                      mujoco_test_model, random_states, same_bits)

_testing = load_testing_module()

# every integration component but history and plugin state is non-empty
ALL_PARTS_XML = """
<mujoco>
  <size nuserdata="3"/>
  <worldbody>
    <body mocap="true" pos="0 0 2"><geom size="0.05" contype="0" conaffinity="0"/></body>
    <body name="a" pos="0 0 1">
      <joint name="ja" type="hinge" axis="0 1 0"/>
      <geom type="capsule" fromto="0 0 0 0 0 -0.5" size="0.03"/>
      <body name="b" pos="0 0 -0.5">
        <joint name="jb" type="hinge" axis="0 1 0"/>
        <geom type="capsule" fromto="0 0 0 0 0 -0.5" size="0.03"/>
      </body>
    </body>
    <geom type="plane" size="2 2 0.1"/>
  </worldbody>
  <equality>
    <joint joint1="ja" joint2="jb" polycoef="0 1 0 0 0"/>
    <joint joint1="ja" joint2="jb" polycoef="0 -1 0 0 0" active="false"/>
  </equality>
  <actuator>
    <general joint="ja" dyntype="filter" dynprm="0.1"/>
    <motor joint="jb"/>
  </actuator>
</mujoco>
"""


def all_parts_model():
    return mujoco.MjModel.from_xml_string(ALL_PARTS_XML)


@pytest.mark.parametrize("make", [all_parts_model, mujoco_test_model] +
                         [lambda n=n: gym_model(n) for n in ("ant", "humanoid", "hopper")])
def test_the_copy_plan_matches_mujoco_and_is_used(make):
    assert _testing.state_copy_exact(make()._address)


def test_rows_of_every_component_step_like_mujoco(state_copy):
    m = all_parts_model()
    n = 6
    rng = np.random.default_rng(4)
    states = random_states(m, n)
    d = mujoco.MjData(m)
    for i in range(n):
        # eq_active, mocap, user data and activations differ from row to row
        mujoco.mj_setState(m, d, states[i], STATE)
        d.eq_active[:] = [i % 2, (i // 2) % 2]
        d.mocap_pos[0] = rng.normal(size=3)
        d.userdata[:] = rng.normal(size=3)
        d.act[:] = rng.normal(size=m.na)
        mujoco.mj_getState(m, d, states[i], STATE)
    batch = state_copy(simloom.Batch(m, n, num_threads=2))
    batch.bind("state")[:] = states
    history = np.empty((n, 3, batch.nstate))
    batch.step(nstep=3, history=history)
    oracle = SequentialMujoco(m, states)
    assert same_bits(history, oracle.step(3))
    assert same_bits(batch.bind("state"), oracle.states())
