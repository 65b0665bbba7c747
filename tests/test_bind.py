"""bind: views into the state rows, copies kept in step, and the differential
check of inputs written through bind against plain MuJoCo."""

import gc
import sys

import mujoco
import numpy as np
import pytest

import simloom
from conftest import (GYM_ASSETS, STATE, get_state, mujoco_test_model, random_states, set_state,
                      with_fault_plugin)

# mocap body welded to a free body (weld off by default), a delayed motor and
# sensors: every kind of input and derived field in one small model
SMALL_XML = """
<mujoco>
  <size nuserdata="2"/>
  <worldbody>
    <geom type="plane" size="2 2 .1"/>
    <body name="target" mocap="true" pos="0 0 1">
      <geom type="sphere" size=".05" contype="0" conaffinity="0"/>
    </body>
    <body name="ball" pos="0 0 .5">
      <freejoint/>
      <geom type="sphere" size=".1" mass="1"/>
      <site name="imu"/>
    </body>
    <body name="arm" pos=".5 0 1">
      <joint name="hinge" type="hinge" axis="0 1 0" damping=".1"/>
      <geom type="capsule" fromto="0 0 0 .3 0 0" size=".03"/>
    </body>
  </worldbody>
  <equality>
    <weld body1="target" body2="ball" active="false"/>
  </equality>
  <actuator>
    <motor joint="hinge" gear="2" nsample="3" interp="linear" delay="0.004"/>
    <general joint="hinge" dyntype="filter" dynprm=".1" gainprm="5" biastype="affine" biasprm="0 -5"/>
  </actuator>
  <sensor>
    <accelerometer site="imu"/>
    <framepos objtype="site" objname="imu"/>
    <jointpos joint="hinge"/>
  </sensor>
</mujoco>
"""

STATE_COMPONENTS = [
    ("time", mujoco.mjtState.mjSTATE_TIME),
    ("qpos", mujoco.mjtState.mjSTATE_QPOS),
    ("qvel", mujoco.mjtState.mjSTATE_QVEL),
    ("act", mujoco.mjtState.mjSTATE_ACT),
    ("history", mujoco.mjtState.mjSTATE_HISTORY),
    ("qacc_warmstart", mujoco.mjtState.mjSTATE_WARMSTART),
    ("ctrl", mujoco.mjtState.mjSTATE_CTRL),
    ("qfrc_applied", mujoco.mjtState.mjSTATE_QFRC_APPLIED),
    ("xfrc_applied", mujoco.mjtState.mjSTATE_XFRC_APPLIED),
    ("mocap_pos", mujoco.mjtState.mjSTATE_MOCAP_POS),
    ("mocap_quat", mujoco.mjtState.mjSTATE_MOCAP_QUAT),
    ("userdata", mujoco.mjtState.mjSTATE_USERDATA),
]


@pytest.fixture
def small():
    return mujoco.MjModel.from_xml_string(SMALL_XML)


def bits(a):
    return np.ascontiguousarray(a).view(np.uint8)


def state_slice(b, m, bit):
    """the columns of bind("state") that hold one state component"""
    offset = mujoco.mj_stateSize(m, (bit - 1) & STATE)
    return b.bind("state")[:, offset:offset + mujoco.mj_stateSize(m, bit)]


# --- views and copies --------------------------------------------------------

def test_state_component_views_alias_their_slice_of_the_state_rows(small):
    n = 3
    b = simloom.Batch(small, n)
    state = b.bind("state")
    state[:] = np.arange(state.size, dtype=np.float64).reshape(state.shape)
    d = mujoco.MjData(small)
    for name, bit in STATE_COMPONENTS:
        view = b.bind(name)
        offset = mujoco.mj_stateSize(small, (bit - 1) & STATE)
        size = mujoco.mj_stateSize(small, bit)
        expected_shape = (n,) + np.shape(getattr(d, name))
        assert view.shape == expected_shape and view.dtype == np.float64, name
        assert view.flags.writeable
        np.testing.assert_array_equal(
            view.reshape(n, -1), state[:, offset:offset + size], err_msg=name)
        # a write through the view lands in the state row, and back
        view[1] = -1.0
        assert (state[1, offset:offset + size] == -1.0).all(), name
        state[2, offset:offset + size] = -2.0
        assert (view[2] == -2.0).all(), name
    assert b.bind("time").strides == (8 * b.nstate,)
    assert b.bind("xfrc_applied").strides == (8 * b.nstate, 48, 8)


def test_binding_twice_shares_memory_and_each_call_returns_a_new_array(small):
    b = simloom.Batch(small, 2)
    for name, dtype in [("qpos", None), ("qvel", "float32"), ("eq_active", None), ("xpos", None)]:
        first, second = b.bind(name, dtype), b.bind(name, dtype)
        assert first is not second and np.shares_memory(first, second), name
    # None and the field's own dtype are the same choice
    assert np.shares_memory(b.bind("qpos", "float64"), b.bind("qpos", np.float64))
    assert np.shares_memory(b.bind("qpos"), b.bind("state"))


def test_arrays_keep_the_batch_alive(small):
    b = simloom.Batch(small, 2)
    before = sys.getrefcount(b)
    arrays = [b.bind("qpos"), b.bind("xpos"), b.bind("state"), b.expand("gravity")]
    assert sys.getrefcount(b) == before + len(arrays)
    b.forward()
    xpos = b.bind("xpos").copy()
    del b
    gc.collect()
    junk = [np.full(1000, 7.0) for _ in range(100)]  # reuse freed memory, if any
    np.testing.assert_array_equal(arrays[1], xpos)
    arrays[0][0, 0] = 1.0
    assert arrays[2][0, 1] == 1.0
    del junk


@pytest.mark.parametrize("name, dtype, shape, numpy_type, input_copy", [
    ("qpos", "float32", (3, 7 + 1), np.float32, True),
    ("eq_active", None, (3, 1), np.bool_, True),
    ("eq_active", "bool", (3, 1), np.bool_, True),
    ("warning", None, (3, mujoco.mjtWarning.mjNWARNING.value, 2), np.int32, True),
    ("xpos", None, (3, 4, 3), np.float64, False),
    ("sensordata", "float32", (3, 7), np.float32, False),
    ("ten_length", None, (3, 0), np.float64, False),
])
def test_copies_have_the_field_layout_and_dtype(small, name, dtype, shape, numpy_type,
                                                input_copy):
    b = simloom.Batch(small, 3)
    a = b.bind(name, dtype)
    assert a.shape == shape and a.dtype == numpy_type and a.flags.c_contiguous
    assert a.flags.writeable and not np.shares_memory(a, b.bind("state"))
    # derived copies stay zero until a call fills them
    if not input_copy:
        assert not a.any()


def test_input_copies_are_seeded_from_each_simulation_and_derived_ones_wait(small):
    n = 4
    b = simloom.Batch(small, n)
    states = random_states(small, n, seed=3)
    b.bind("state")[:] = states
    b.bind("eq_active")  # bound before the forward, so refreshed by it
    b.bind("state")[:, 1] = np.pi  # qpos[0], in no call yet
    qpos32 = b.bind("qpos", "float32")
    expected = states[:, 1:1 + small.nq].astype(np.float32)
    expected[:, 0] = np.float32(np.pi)
    np.testing.assert_array_equal(qpos32, expected)
    xpos, xquat32 = b.bind("xpos"), b.bind("xquat", "float32")
    # a query reads the simulations but fills no copy
    b.rays(np.zeros((n, 1, 3)), np.tile([0.0, 0, -1], (n, 1, 1)), np.zeros((n, 1)))
    assert not xpos.any() and not xquat32.any()
    b.forward(ids=np.array([1, 2]))
    d = mujoco.MjData(small)
    for s in range(n):
        if s in (1, 2):
            set_state(small, d, b.bind("state")[s])
            mujoco.mj_forward(small, d)
            assert xpos[s].tobytes() == d.xpos.tobytes()
            assert xquat32[s].tobytes() == d.xquat.astype(np.float32).tobytes()
        else:
            assert not xpos[s].any() and not xquat32[s].any()


def test_warning_copy_is_seeded_from_and_written_to_the_warning_rows(small):
    b = simloom.Batch(small, 2, num_threads=1)  # both share one worker's mjData
    b.bind("qpos")[1, 0] = np.nan  # mj_checkPos warns and resets simulation 1
    b.step()
    warning = b.bind("warning")
    bad = mujoco.mjtWarning.mjWARN_BADQPOS
    assert warning[1, bad, 1] == 1 and warning[0, bad, 1] == 0
    warning[0, bad, 1] = 40  # the counters are input: written in, carried on
    b.forward()
    assert warning[0, bad, 1] == 40 and warning[1, bad, 1] == 1


# --- float32 conversions and the stale-value rule ----------------------------

def test_float32_rounds_to_nearest_out_and_widens_exactly_in(small):
    b = simloom.Batch(small, 2)
    qvel = state_slice(b, small, mujoco.mjtState.mjSTATE_QVEL)
    qvel[:] = [[0.1, 1 / 3, 2 / 3, 1e-40, -7.0000001, 1e30, 0.3]] * 2
    qvel32 = b.bind("qvel", "float32")
    np.testing.assert_array_equal(qvel32, qvel.astype(np.float32))
    # only the element written goes in, widened exactly; the rest keep float64
    before = qvel.copy()
    qvel32[1, 2] = np.float32(0.7)
    b.forward()
    expected = before.copy()
    expected[1, 2] = np.float64(np.float32(0.7))
    assert bits(qvel).tobytes() == bits(expected).tobytes()
    np.testing.assert_array_equal(qvel32, qvel.astype(np.float32))


def test_stale_value_write_goes_unseen_and_zero_signs_compare_by_bits(small):
    b = simloom.Batch(small, 3)
    qvel = state_slice(b, small, mujoco.mjtState.mjSTATE_QVEL)
    eq_in_state = state_slice(b, small, mujoco.mjtState.mjSTATE_EQ_ACTIVE)
    qvel32 = b.bind("qvel", "float32")
    eq_active = b.bind("eq_active")
    assert (qvel32 == 0).all() and not eq_active.any()
    # state writes make the copies stale; writing the stale value changes nothing
    qvel[:, 0] = 5.0
    eq_in_state[:, 0] = 1.0
    qvel32[0, 0] = 0.0
    eq_active[0, 0] = False
    # -0.0 differs from 0.0 by bits, so it is applied
    qvel32[1, 0] = -0.0
    qvel32[2, 1] = -0.0
    eq_active[2, 0] = True
    b.forward()
    assert qvel[0, 0] == 5.0 and eq_active[0, 0]
    assert qvel[1, 0] == 0.0 and np.signbit(qvel[1, 0])
    assert qvel[2, 0] == 5.0 and np.signbit(qvel[2, 1])
    # after the call the copies show the result again
    np.testing.assert_array_equal(qvel32, qvel.astype(np.float32))
    assert eq_active.all()


def test_pending_copy_write_waits_for_the_next_call_of_its_simulation(small):
    b = simloom.Batch(small, 2)
    eq_active = b.bind("eq_active")
    qacc = b.bind("qacc")
    eq_active[:, 0] = True
    b.forward(ids=np.array([0]))  # simulation 1 not run: its write stays pending
    assert list(eq_active[:, 0]) == [True, True]
    assert not qacc[1].any()
    b.reset(ids=np.array([1]))  # applied after the reset, before mj_forward
    d = mujoco.MjData(small)
    d.eq_active[0] = True
    mujoco.mj_forward(small, d)
    assert eq_active[1, 0] and qacc[1].tobytes() == d.qacc.tobytes()
    assert b.bind("state")[1].tobytes() == get_state(small, d).tobytes()


def test_pending_copy_write_is_applied_again_after_a_failed_call(small):
    b = simloom.Batch(mujoco.MjModel.from_xml_string(with_fault_plugin(SMALL_XML)), 2)
    eq_active, qacc = b.bind("eq_active"), b.bind("qacc")
    fault = b.expand("numeric_data")
    fault[1, 0] = -1  # mj_forward of simulation 1 raises
    eq_active[:, 0] = True
    with pytest.raises(RuntimeError, match="^sim 1: "):
        b.forward()
    assert eq_active[1, 0] and not qacc[1].any()
    fault[1, 0] = 0
    b.forward(ids=np.array([1]))
    d = mujoco.MjData(small)
    d.eq_active[0] = True
    mujoco.mj_forward(small, d)
    assert qacc[1].tobytes() == d.qacc.tobytes() == qacc[0].tobytes()


# --- errors -------------------------------------------------------------------

@pytest.mark.parametrize("name, dtype, message", [
    ("state", "float64", "state cannot be float32"),
    ("state", np.float32, "state cannot be float32"),
    ("body_mass", None, 'body_mass is an mjModel field; use expand("body_mass")'),
    ("qpos0", None, 'qpos0 is an mjModel field; use expand("qpos0")'),
    ("QPOS", None, "unknown field QPOS"),
    ("qpos ", None, "unknown field qpos "),
    ("plugin_data", None, "unsupported element type in plugin_data"),
    ("qpos", "int32", "qpos cannot be int32"),
    ("eq_active", "float32", "eq_active cannot be float32"),
    ("warning", "float32", "warning cannot be float32"),
    ("xpos", np.float16, "xpos cannot be float16"),
])
def test_bind_errors(small, name, dtype, message):
    b = simloom.Batch(small, 2)
    with pytest.raises(ValueError) as info:
        b.bind(name, dtype)
    assert str(info.value) == message


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes came with Python 3.11")
@pytest.mark.parametrize("method, name, note", [
    ("bind", "qpso", "did you mean qpos?"),
    ("bind", "stat", "did you mean state"),
    ("expand", "body_mas", "did you mean body_mass"),
    ("expand", "opt_timestep", "did you mean timestep?"),
    ("bind", "zzzz", None),
])
def test_unknown_field_notes_the_nearest_names(small, method, name, note):
    # the message stays "unknown field <name>"; the hint is a note beside it
    b = simloom.Batch(small, 2)
    with pytest.raises(ValueError) as info:
        getattr(b, method)(name)
    assert str(info.value) == f"unknown field {name}"
    notes = getattr(info.value, "__notes__", [])
    assert (notes[0].startswith(note) and len(notes) == 1) if note else notes == []


def test_bind_dtype_choice_is_fixed_by_the_first_successful_bind(small):
    b = simloom.Batch(small, 2)
    with pytest.raises(ValueError):
        b.bind("qpos", "int32")  # refused: records nothing
    b.bind("qpos", "float32")
    b.bind("xpos")
    for name, dtype in [("qpos", None), ("qpos", "float64"), ("xpos", "float32")]:
        with pytest.raises(ValueError) as info:
            b.bind(name, dtype)
        assert str(info.value) == f"{name} is already bound with another dtype"
    with pytest.raises(TypeError):
        b.bind("qpos", "no such dtype")  # NumPy's own error
    with pytest.raises(TypeError):
        b.bind(3)


# --- differential against plain MuJoCo ----------------------------------------

def ant_with_mocap():
    """gymnasium's ant plus a mocap target welded to the torso and two sensors"""
    xml = (GYM_ASSETS / "ant.xml").read_text()
    xml = xml.replace("</worldbody>", """
      <body name="target" mocap="true" pos="0 0 1">
        <geom type="sphere" size=".05" contype="0" conaffinity="0"/>
      </body>
    </worldbody>
    <equality><weld body1="target" body2="torso" active="false"/></equality>
    <sensor>
      <framepos objtype="body" objname="torso"/>
      <subtreecom body="torso"/>
    </sensor>""", 1)
    return mujoco.MjModel.from_xml_string(xml)


DIFF_MODELS = {
    "ant_mocap": ant_with_mocap,
    "humanoid": lambda: mujoco.MjModel.from_xml_path(str(GYM_ASSETS / "humanoid.xml")),
    "testdata": mujoco_test_model,
}
DERIVED = ["xpos", "xquat", "qacc", "sensordata", "actuator_force", "cacc", "ten_length"]

# (call, ids): every kind that saves, over all or some of the simulations
CALLS = [("step", None), ("step", [1, 2, 5]), ("forward", None), ("reset", [0, 3]),
         ("step", None)]


def write_inputs(rng, m, fields, oracle, sims, flip_eq):
    for s in sims:
        d = oracle[s]
        values = {
            "ctrl": rng.uniform(-1, 1, m.nu),
            "qfrc_applied": rng.normal(0, 0.5, m.nv),
            "xfrc_applied": rng.normal(0, 0.5, (m.nbody, 6)),
            "mocap_pos": rng.normal(0, 0.3, (m.nmocap, 3)) + [0, 0, 1],
            "eq_active": (~fields["eq_active"][s] if flip_eq
                          else rng.integers(0, 2, m.neq).astype(bool)),
        }
        for name, value in values.items():
            fields[name][s] = value
            getattr(d, name)[:] = value


@pytest.mark.parametrize("forward", [False, True])
@pytest.mark.parametrize("model_name", list(DIFF_MODELS))
def test_inputs_written_through_bind_match_mujoco(model_name, forward, nthreads):
    m = DIFF_MODELS[model_name]()
    n = 6
    b = simloom.Batch(m, n, num_threads=nthreads, forward=forward)
    states = random_states(m, n, seed=11)
    b.bind("state")[:] = states
    oracle = []
    for s in range(n):
        d = mujoco.MjData(m)
        set_state(m, d, states[s])
        oracle.append(d)
    inputs = ["ctrl", "qfrc_applied", "xfrc_applied", "mocap_pos", "eq_active"]
    fields = {name: b.bind(name) for name in inputs}
    derived = {name: b.bind(name) for name in DERIVED}
    assert not fields["mocap_pos"].size or np.shares_memory(fields["mocap_pos"], b.bind("state"))
    rng = np.random.default_rng(5)
    for call, ids in CALLS:
        sims = range(n) if ids is None else ids
        write_inputs(rng, m, fields, oracle, sims, flip_eq=(call == "reset"))
        selection = None if ids is None else np.array(ids)
        if call == "step":
            b.step(ids=selection, nstep=2)
        elif call == "forward":
            b.forward(ids=selection)
        else:
            b.reset(ids=selection)
        for s in sims:
            d = oracle[s]
            if call == "step":
                mujoco.mj_step(m, d, 2)
                if forward:
                    mujoco.mj_forward(m, d)
            elif call == "forward":
                mujoco.mj_forward(m, d)
            else:
                written = {name: getattr(d, name).copy() for name in inputs}
                mujoco.mj_resetData(m, d)
                for name, value in written.items():
                    getattr(d, name)[:] = value
                mujoco.mj_forward(m, d)
        for s in range(n):
            d = oracle[s]
            where = f"{model_name} {call} {ids} sim {s}"
            assert b.bind("state")[s].tobytes() == get_state(m, d).tobytes(), where
            for name, array in {**fields, **derived}.items():
                assert array[s].tobytes() == getattr(d, name).tobytes(), f"{where} {name}"
