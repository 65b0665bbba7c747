"""The checks every call passes before any simulation runs: expanded integers
MuJoCo indexes with, global physics callbacks, and names that hold NUL bytes.
A refused call runs nothing and changes nothing."""

import threading
import time

import mujoco
import numpy as np
import pytest

import simloom
from conftest import gym_model, SequentialMujoco, random_states, same_bits

# two joints, a motor on each kind of transmission, a sensor with a frame
ARM_XML = """
<mujoco>
  <worldbody>
    <geom type="plane" size="5 5 .1"/>
    <body name="a" pos="0 0 1">
      <joint name="j0" type="hinge" axis="0 1 0"/>
      <geom type="capsule" fromto="0 0 0 .5 0 0" size=".05"/>
      <site name="s0" pos=".5 0 0"/>
      <body name="b" pos=".5 0 0">
        <joint name="j1" type="slide" axis="1 0 0"/>
        <geom type="sphere" size=".1"/>
      </body>
    </body>
  </worldbody>
  <actuator>
    <motor joint="j0"/>
    <motor site="s0" gear="1 0 0 0 0 0"/>
  </actuator>
  <sensor>
    <framepos objtype="site" objname="s0" reftype="body" refname="b"/>
  </sensor>
</mujoco>
"""


@pytest.fixture
def arm():
    return mujoco.MjModel.from_xml_string(ARM_XML)


def run(b, kind, nsims):
    if kind == "step":
        b.step(nstep=3)
    elif kind == "forward":
        b.forward()
    elif kind == "reset":
        b.reset()
    elif kind == "set_const":
        b.set_const()
    elif kind == "rays":
        pnt = np.zeros((nsims, 1, 3)) + [0, 0, 3]
        vec = np.zeros((nsims, 1, 3)) + [0, 0, -1]
        b.rays(pnt, vec, np.empty((nsims, 1)))
    elif kind == "_preflight":
        b._preflight()
    elif kind == "jac":
        b.jac(np.empty((nsims, 3, b.bind("qvel").shape[1])), None, np.zeros((nsims, 3)),
              np.ones(nsims, np.int32))


# _preflight: the checks alone, as simloom.distributed runs them on every shard first
CALLS = ["step", "forward", "reset", "set_const", "rays", "jac", "_preflight"]

# field, element of sim 1, value, the message's tail after "sim 1: expanded "
BAD_VALUES = [
    ("body_parentid", 1, 10**6, "body_parentid[1] is 1000000, which MuJoCo rejects: "
     "Invalid model: body_parentid out of bounds."),
    ("jnt_qposadr", 1, -5, "jnt_qposadr[1] is -5, which MuJoCo rejects: "
     "Invalid model: jnt_qposadr out of bounds."),
    ("body_jntnum", 2, 7, "body_jntnum[2] is 7, which MuJoCo rejects: "
     "Invalid model: body_jntadr out of bounds."),
    ("dof_parentid", 1, 3, "dof_parentid[1] is 3, which MuJoCo rejects: "
     "Invalid model: dof_parentid out of bounds."),
    ("geom_type", 0, 100, "geom_type[0] is 100, not an mjtGeom (0 to 8)"),
    ("geom_type", 1, -1, "geom_type[1] is -1, not an mjtGeom (0 to 8)"),
    ("jnt_type", 0, 4, "jnt_type[0] is 4, not an mjtJoint (0 to 3)"),
    ("actuator_dyntype", 1, 99, "actuator_dyntype[1] is 99, not an mjtDyn (0 to 7)"),
    ("actuator_trntype", 0, 3, "actuator_trnid[0, 0] is 0, outside [0, 0)"),
    ("actuator_trnid", (0, 0), 2, "actuator_trnid[0, 0] is 2, outside [0, 2)"),
    ("actuator_trnid", (1, 1), 5, "actuator_trnid[1, 1] is 5, outside [-1, 1)"),
    ("jnt_actuatorid", 0, 2, "jnt_actuatorid[0] is 2, outside [-1, 2)"),
    ("sensor_refid", 0, 3, "sensor_refid[0] is 3, outside [-1, 3)"),
    ("sensor_dim", 0, 4, "sensor_dim[0] is 4, outside [0, 4)"),
    ("M_colind", 0, 1, "M_colind[0] is 1, but must keep the compiled value 0: "
     "MuJoCo derives it from the model's structure"),
    ("integrator", None, 9, "integrator is 9, not an mjtIntegrator (0 to 4)"),
    ("cone", None, 2, "cone is 2, not an mjtCone (0 to 1)"),
    ("solver", None, -1, "solver is -1, not an mjtSolver (0 to 2)"),
    ("jacobian", None, 3, "jacobian is 3, not an mjtJacobian (0 to 2)"),
]


@pytest.mark.parametrize("field, element, value, message", BAD_VALUES,
                         ids=[f"{c[0]}={c[2]}" for c in BAD_VALUES])
def test_bad_expanded_integer_is_refused_before_any_simulation_runs(arm, field, element, value,
                                                                    message):
    b = simloom.Batch(arm, 3, num_threads=2)
    b.bind("ctrl")[:] = 0.5
    state = b.bind("state")
    before = state.copy()
    values = b.expand(field)
    good = values.copy()
    index = (1,) if element is None else (1, element) if np.ndim(element) == 0 else (1, *element)
    values[index] = value
    for kind in CALLS:
        with pytest.raises(ValueError) as raised:
            run(b, kind, 3)
        assert str(raised.value) == "sim 1: expanded " + message, kind
        assert same_bits(state, before), kind
    # the others run when the bad one is not selected; put back, all run
    b.step(ids=np.array([0, 2]))
    values[:] = good
    b.step()


def test_dof_treeid_check_sees_any_change(arm):
    b = simloom.Batch(arm, 2)
    tree = b.expand("dof_treeid")
    tree[1, 0] += 1
    with pytest.raises(ValueError, match=r"sim 1: expanded dof_treeid\[0\] is .*compiled value"):
        b.step()


def test_valid_expanded_integers_run_as_plain_mujoco_with_the_same_edit():
    # per-simulation integrator and a geom made a box: every row is checked
    # once, then runs with exactly its values
    m = gym_model("hopper")
    n = 4
    states = random_states(m, n, seed=3)
    b = simloom.Batch(m, n, num_threads=2)
    b.bind("state")[:] = states
    integrator = b.expand("integrator")
    geom_type = b.expand("geom_type")
    integrator[:] = [0, 1, 2, 3]
    geom_type[2, 1] = mujoco.mjtGeom.mjGEOM_BOX
    for _ in range(3):
        b.step(nstep=2)
    for i in range(n):
        mi = gym_model("hopper")
        mi.opt.integrator = integrator[i]
        mi.geom_type[:] = geom_type[i]
        oracle = SequentialMujoco(mi, states[i:i + 1])
        for _ in range(3):
            oracle.step(2)
        assert same_bits(b.bind("state")[i], oracle.states()[0]), i


def test_a_refused_row_is_checked_again_until_it_is_put_right(arm):
    b = simloom.Batch(arm, 2)
    parent = b.expand("body_parentid")
    parent[0, 2] = 10
    for _ in range(2):
        with pytest.raises(ValueError, match=r"^sim 0: expanded body_parentid\[2\] is 10,"):
            b.forward()
    parent[0, 2] = arm.body_parentid[2]
    b.forward()
    parent[1, 2] = 10  # a row that passed once is checked again when written
    with pytest.raises(ValueError, match=r"^sim 1: expanded body_parentid\[2\]"):
        b.forward()


SETTERS = ["passive", "control", "contactfilter", "sensor", "act_dyn", "act_gain", "act_bias"]


@pytest.mark.parametrize("name", SETTERS)
def test_global_physics_callback_is_refused(arm, name):
    set_callback = getattr(mujoco, f"set_mjcb_{name}")
    b = simloom.Batch(arm, 2)
    state = b.bind("state")
    before = state.copy()
    callback = (lambda m, d, i: 0.0) if name.startswith("act") else \
        (lambda m, d, a, c: 0) if name == "contactfilter" else (lambda m, d, *s: None)
    set_callback(callback)
    try:
        for kind in CALLS:
            with pytest.raises(ValueError) as raised:
                run(b, kind, 2)
            assert str(raised.value) == (
                f"mjcb_{name} is set: a Batch cannot run MuJoCo's global physics callbacks; "
                "set it to None before calling the Batch")
        assert same_bits(state, before)
    finally:
        set_callback(None)
    b.step()


@pytest.mark.parametrize("method, name", [
    ("bind", "qpos\x00junk"), ("expand", "body_mass\x00"), ("bind", "\x00"),
])
def test_name_with_nul_bytes_is_refused_whole(arm, method, name):
    b = simloom.Batch(arm, 2)
    with pytest.raises(ValueError) as raised:
        getattr(b, method)(name)
    assert str(raised.value) == "field names hold no NUL bytes: " + repr(name)


def test_interpreter_runs_while_a_large_batch_is_built():
    m = mujoco.MjModel.from_xml_string(ARM_XML)
    stamps, done = [], threading.Event()

    def tick():
        while not done.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.02)
    t0 = time.monotonic()
    b = simloom.Batch(m, 2 * 10**6, num_threads=1)
    t1 = time.monotonic()
    done.set()
    ticker.join()
    inside = [s for s in stamps if t0 + 0.01 < s < t1 - 0.01]
    assert t1 - t0 > 0.05, "too small to tell"
    assert len(inside) >= 3, (t1 - t0, len(inside))
    assert b.num_sims == 2 * 10**6


@pytest.mark.parametrize("call", ["step", "step_async"])
def test_callback_installed_by_another_thread_during_a_call_fails_the_sims_it_reached(arm, call):
    # the preflight saw no callback; the simulations that ran into it must not
    # advance, and the error must name them (it was a RuntimeError from a
    # Python error left pending on the calling thread)
    b = simloom.Batch(arm, 64, num_threads=2)
    t = b.bind("time")
    nstep = 20000

    def install():
        while not t.any():  # some simulations have run
            time.sleep(0)
        mujoco.set_mjcb_control(lambda m, d: None)

    setter = threading.Thread(target=install)
    setter.start()
    try:
        with pytest.raises(simloom.SimulationError) as raised:
            if call == "step":
                b.step(nstep=nstep)
            else:
                b.step_async(nstep=nstep).wait()
    finally:
        setter.join()
        mujoco.set_mjcb_control(None)
    failed = list(raised.value.failed)
    assert failed == list(np.flatnonzero(t == 0))
    ran = np.flatnonzero(t != 0)
    assert len(ran) > 0 and len(failed) > 0
    assert len(set(t[ran])) == 1  # each ran all its steps
    assert "mjcb_control was set during the call" in str(raised.value)
    assert all("mjcb_control was set during the call" in m for m in raised.value.messages)
    b.step(raised.value.failed)
    assert (t != 0).all()
