"""set_const: mj_setConst per simulation on its own expanded values, checked
against mj_setConst on per-simulation edited model copies."""

import copy

import mujoco
import numpy as np
import pytest

import simloom
from conftest import get_state, gym_model, gym_model_with_faults, random_states, set_state

# a spatial tendon from a world site to a site on a mocap body: its rest length
# depends on where the mjData holds the mocap body
MOCAP_TENDON_XML = """
<mujoco>
  <worldbody>
    <site name="anchor" pos="0 0 0"/>
    <body name="target" mocap="true" pos=".5 0 0">
      <site name="tip"/>
    </body>
    <body name="arm" pos="0 0 1">
      <joint type="hinge" axis="0 1 0"/>
      <geom type="capsule" fromto="0 0 0 .3 0 0" size=".03"/>
    </body>
  </worldbody>
  <tendon>
    <spatial><site site="anchor"/><site site="tip"/></spatial>
  </tendon>
</mujoco>
"""

CHAIN_XML = """
<mujoco>
  <worldbody>
    <body name="a" pos="0 0 1">
      <joint type="hinge" axis="0 1 0"/>
      <geom type="capsule" fromto="0 0 0 .3 0 0" size=".03" mass="1"/>
      <body name="b" pos=".3 0 0">
        <joint type="hinge" axis="0 1 0"/>
        <geom type="capsule" fromto="0 0 0 .3 0 0" size=".03" mass="1"/>
      </body>
    </body>
  </worldbody>
</mujoco>
"""


def model_arrays(m):
    """every mjModel array attribute, by name"""
    out = {}
    for name in dir(m):
        if name.startswith("_"):
            continue
        value = getattr(m, name, None)
        if isinstance(value, np.ndarray):
            out[name] = value
    return out


def set_const_oracle(m, edits):
    """an edited model copy after mj_setConst with a fresh mjData"""
    ms = copy.copy(m)
    for name, value in edits.items():
        getattr(ms, name)[:] = value
    mujoco.mj_setConst(ms, mujoco.MjData(ms))
    return ms


def test_set_const_matches_mj_setconst_on_edited_copies(nthreads):
    m = gym_model("ant")
    n = 4
    b = simloom.Batch(m, n, num_threads=nthreads)
    mass, gravcomp, pos = b.expand("body_mass"), b.expand("body_gravcomp"), b.expand("body_pos")
    mass[1] *= 3
    gravcomp[2, 1] = 1  # turns gravity compensation on: ngravcomp changes too
    pos[2, 2] += [0.05, 0, 0.1]
    mass[3, 4] *= 0.5
    b.set_const()
    oracle = [set_const_oracle(m, {"body_mass": mass[s], "body_gravcomp": gravcomp[s],
                                   "body_pos": pos[s]}) for s in range(n)]
    template = model_arrays(m)
    changed = set()
    for s, ms in enumerate(oracle):
        for name, value in model_arrays(ms).items():
            if value.tobytes() != template[name].tobytes():
                changed.add(name)
    assert {"body_subtreemass", "dof_invweight0", "actuator_acc0", "dof_M0"} <= changed
    for name in sorted(changed):
        rows = b.expand(name)
        for s, ms in enumerate(oracle):
            assert rows[s].tobytes() == getattr(ms, name).tobytes(), (name, s)
    assert oracle[2].ngravcomp == 1 and oracle[1].stat.meaninertia != m.stat.meaninertia

    # the recomputed model scalars act in every later step (ngravcomp of sim 2)
    start = random_states(m, 1, seed=4)[0]
    b.bind("state")[:] = start
    b.step(nstep=4)
    for s, ms in enumerate(oracle):
        d = mujoco.MjData(ms)
        set_state(ms, d, start)
        mujoco.mj_step(ms, d, 4)
        assert b.bind("state")[s].tobytes() == get_state(ms, d).tobytes(), s


def test_set_const_with_ids_and_the_pass_that_adds_nothing():
    m = mujoco.MjModel.from_xml_string(CHAIN_XML)
    n = 4
    b = simloom.Batch(m, n, num_threads=2)
    mass = b.expand("body_mass")
    mass[1, 2] = 3.0
    mass[2, 2] = 5.0
    b.set_const(ids=np.array([1]))
    subtree = b.expand("body_subtreemass")
    # the pass after a new expansion runs every simulation, not only the ids
    np.testing.assert_array_equal(subtree[:, 1], [2.0, 4.0, 6.0, 2.0])
    # nothing new to expand: one pass, over the ids alone
    mass[2, 2] = 7.0
    mass[1, 2] = 1.5
    b.set_const(ids=np.array([1]))
    np.testing.assert_array_equal(subtree[:, 1], [2.0, 2.5, 6.0, 2.0])
    b.set_const()
    np.testing.assert_array_equal(subtree[:, 1], [2.0, 2.5, 8.0, 2.0])


def test_set_const_without_expansions_does_nothing():
    m = mujoco.MjModel.from_xml_string(CHAIN_XML)
    b = simloom.Batch(m, 3)
    before = b.bind("state").copy()
    assert b.set_const() is None
    assert b.bind("state").tobytes() == before.tobytes()
    with pytest.raises(ValueError):
        b.set_const(ids=np.array([5]))


def test_mujoco_error_in_one_simulation_keeps_the_others(nthreads):
    m = gym_model_with_faults("hopper")
    n = 4
    b = simloom.Batch(m, n, num_threads=nthreads)
    mass, fault = b.expand("body_mass"), b.expand("numeric_data")
    for s in range(n):
        mass[s, 2] *= 1 + s
    fault[2, 1] = 1  # simulation 2's mj_resetData raises
    broken = copy.copy(m)
    broken.numeric_data[1] = 1
    with pytest.raises(mujoco.FatalError) as fatal:
        mujoco.mj_resetData(broken, mujoco.MjData(m))
    with pytest.raises(RuntimeError) as info:
        b.set_const()
    assert str(info.value) == f"sim 2: {fatal.value}"
    subtree = b.expand("body_subtreemass")
    oracle = {s: set_const_oracle(m, {"body_mass": mass[s]}) for s in (0, 1, 3)}
    for s, ms in oracle.items():
        assert subtree[s].tobytes() == ms.body_subtreemass.tobytes(), s
    # the failed simulation keeps its earlier (template) values
    assert subtree[2].tobytes() == m.body_subtreemass.tobytes()
    # the workers' models were restored: the others still step like MuJoCo
    start = random_states(m, 1, seed=1)[0]
    b.bind("state")[:] = start
    b.step(ids=np.array([0, 1, 3]), nstep=3)
    for s, ms in oracle.items():
        d = mujoco.MjData(ms)
        set_state(ms, d, start)
        mujoco.mj_step(ms, d, 3)
        assert b.bind("state")[s].tobytes() == get_state(ms, d).tobytes(), s


def test_failed_set_const_leaves_the_worker_model_clean():
    m = gym_model_with_faults("hopper")
    b = simloom.Batch(m, 2, num_threads=1)
    b.expand("body_mass")[1] *= 3
    b.expand("numeric_data")[1, 1] = 1
    with pytest.raises(RuntimeError, match="^sim 1: "):
        b.set_const()
    # simulation 0 runs after the failure on the same worker, with the template
    b.step(ids=np.array([0]), nstep=3)
    d = mujoco.MjData(m)
    mujoco.mj_step(m, d, 3)
    assert b.bind("state")[0].tobytes() == get_state(m, d).tobytes()


def test_set_const_is_independent_of_the_workers_previous_simulation():
    m = mujoco.MjModel.from_xml_string(MOCAP_TENDON_XML)
    b = simloom.Batch(m, 2, num_threads=1)
    b.expand("body_mass")
    b.bind("mocap_pos")[:] = [2, 0.5, 0.3]
    b.step()  # the one worker's mjData now holds the moved mocap body
    b.set_const()
    fresh = set_const_oracle(m, {})
    moved = copy.copy(m)
    d = mujoco.MjData(moved)
    d.mocap_pos[:] = [2, 0.5, 0.3]
    mujoco.mj_setConst(moved, d)
    assert moved.tendon_length0[0] != fresh.tendon_length0[0]  # the fixture shows it
    length0 = b.expand("tendon_length0")
    np.testing.assert_array_equal(length0[:, 0], [fresh.tendon_length0[0]] * 2)
