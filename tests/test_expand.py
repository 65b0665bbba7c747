"""expand: per-simulation model and option values, applied before every physics
call, checked against plain MuJoCo on per-simulation edited model copies."""

import copy

import mujoco
import numpy as np
import pytest

import simloom
from conftest import gym_model, random_states, set_state, get_state

# a pendulum beside a static sphere: something for every kind of call to see
PENDULUM_XML = """
<mujoco>
  <worldbody>
    <geom name="ball" type="sphere" size=".5" pos="0 0 0"/>
    <body name="arm" pos="2 0 1">
      <joint type="hinge" axis="0 1 0"/>
      <geom type="capsule" fromto="0 0 0 .5 0 0" size=".05"/>
    </body>
  </worldbody>
</mujoco>
"""

SLEEP = int(mujoco.mjtEnableBit.mjENBL_SLEEP)


@pytest.fixture
def pendulum():
    return mujoco.MjModel.from_xml_string(PENDULUM_XML)


def model_value(m, name):
    return getattr(m.opt, name) if hasattr(m.opt, name) else getattr(m, name)


def set_model_value(m, name, value):
    if hasattr(m.opt, name):
        if np.ndim(getattr(m.opt, name)):
            getattr(m.opt, name)[:] = value
        else:
            setattr(m.opt, name, value)
    else:
        getattr(m, name)[:] = value


@pytest.mark.parametrize("name, dtype, shape, numpy_type", [
    ("gravity", None, (4, 3), np.float64),
    ("timestep", None, (4,), np.float64),
    ("integrator", None, (4,), np.int32),
    ("body_mass", "float32", (4, 2), np.float32),
    ("geom_rgba", None, (4, 2, 4), np.float32),
    ("jnt_limited", None, (4, 1), np.bool_),
    ("body_pos", np.float64, (4, 2, 3), np.float64),
])
def test_expand_is_seeded_from_the_model(pendulum, name, dtype, shape, numpy_type):
    b = simloom.Batch(pendulum, 4)
    a = b.expand(name, dtype)
    assert a.shape == shape and a.dtype == numpy_type
    assert a.flags.c_contiguous and a.flags.writeable
    for row in a:
        assert row.tobytes() == np.asarray(model_value(pendulum, name), numpy_type).tobytes()
    again = b.expand(name, dtype)
    assert again is not a and np.shares_memory(again, a)


@pytest.mark.parametrize("name, dtype, message", [
    ("mesh_vert", None, "mesh_vert is asset data"),
    ("tex_data", None, "tex_data is asset data"),
    ("text_data", None, "unsupported element type in text_data"),
    ("qpos", None, 'qpos is an mjData field; use bind("qpos")'),
    ("plugin_data", None, 'plugin_data is an mjData field; use bind("plugin_data")'),
    ("no_such_field", None, "unknown field no_such_field"),
    ("names", None, "unsupported element type in names"),
    ("enableflags", "float32", "enableflags cannot be float32"),
    ("body_mass", "int32", "body_mass cannot be int32"),
    ("geom_rgba", "float64", "geom_rgba cannot be float64"),
])
def test_expand_errors(pendulum, name, dtype, message):
    b = simloom.Batch(pendulum, 2)
    with pytest.raises(ValueError) as info:
        b.expand(name, dtype)
    assert str(info.value) == message


def test_expand_dtype_choice_is_fixed_by_the_first_expand(pendulum):
    b = simloom.Batch(pendulum, 2)
    b.expand("gravity")
    b.expand("body_mass", "float32")
    for name, dtype in [("gravity", "float32"), ("body_mass", None)]:
        with pytest.raises(ValueError) as info:
            b.expand(name, dtype)
        assert str(info.value) == f"{name} is already bound with another dtype"


# (field, per-simulation edit of the template's value)
RANDOMISED = [
    ("gravity", lambda rng, v: v * rng.uniform(0.5, 1.5)),
    ("timestep", lambda rng, v: v * rng.uniform(0.8, 1.2)),
    ("body_mass", lambda rng, v: v * rng.uniform(0.5, 2.0, v.shape)),
    ("geom_friction", lambda rng, v: v * rng.uniform(0.3, 1.5, v.shape)),
    ("dof_damping", lambda rng, v: v + rng.uniform(0, 0.5, v.shape)),
    ("actuator_gainprm", lambda rng, v: v * rng.uniform(0.5, 2.0, v.shape)),
]


@pytest.mark.parametrize("dtype", [None, "float32"])
@pytest.mark.parametrize("model_name", ["hopper", "ant"])
def test_domain_randomisation_matches_edited_model_copies(model_name, dtype, nthreads):
    m = gym_model(model_name)
    n = 6
    b = simloom.Batch(m, n, num_threads=nthreads)
    start = random_states(m, 1, seed=2)[0]
    b.bind("state")[:] = start
    rng = np.random.default_rng(7)
    expanded = {name: b.expand(name, dtype) for name, _ in RANDOMISED}
    for name, edit in RANDOMISED:
        for s in range(1, n):  # simulation 0 keeps the template's values
            expanded[name][s] = edit(rng, np.asarray(model_value(m, name)))
    oracle = []
    for s in range(n):
        ms = copy.copy(m)
        for name, _ in RANDOMISED:
            set_model_value(ms, name, expanded[name][s].astype(np.float64))
        d = mujoco.MjData(ms)
        set_state(ms, d, start)
        oracle.append((ms, d))
    for nstep in (5, 3):
        b.step(nstep=nstep)
        for s, (ms, d) in enumerate(oracle):
            mujoco.mj_step(ms, d, nstep)
            assert b.bind("state")[s].tobytes() == get_state(ms, d).tobytes(), (nstep, s)
    rows = b.bind("state")
    assert len({row.tobytes() for row in rows}) == n  # every simulation went its own way


def test_expansions_reach_every_kind_of_call(pendulum):
    n = 3
    b = simloom.Batch(pendulum, n, num_threads=2)
    gravity, size, body_pos = b.expand("gravity"), b.expand("geom_size"), b.expand("body_pos")
    gravity[1] = 0
    size[2, 0, 0] = 0.25
    body_pos[2, 1] = [2, 0, 3]
    models = []
    for s in range(n):
        ms = copy.copy(pendulum)
        ms.opt.gravity[:] = gravity[s]
        ms.geom_size[:] = size[s]
        ms.body_pos[:] = body_pos[s]
        models.append(ms)
    qacc = b.bind("qacc")
    xpos = b.bind("xpos")

    def check_derived(where):
        for s, ms in enumerate(models):
            d = mujoco.MjData(ms)
            set_state(ms, d, b.bind("state")[s])
            mujoco.mj_forward(ms, d)
            assert qacc[s].tobytes() == d.qacc.tobytes(), (where, s)
            assert xpos[s].tobytes() == d.xpos.tobytes(), (where, s)

    b.forward()
    check_derived("forward")
    b.step()
    b.reset()
    check_derived("reset")

    pnt = np.tile([0.0, 0.0, 2.0], (n, 1, 1))
    vec = np.tile([0.0, 0.0, -1.0], (n, 1, 1))
    dist = np.zeros((n, 1))
    b.rays(pnt, vec, dist)
    np.testing.assert_array_equal(dist[:, 0], [1.5, 1.5, 1.75])

    jacp = np.zeros((n, 3, pendulum.nv))
    point = np.tile([2.5, 0.0, 1.0], (n, 1))
    b.jac(jacp, None, point, np.full(n, 1, np.int32))
    for s, ms in enumerate(models):
        d = mujoco.MjData(ms)
        set_state(ms, d, b.bind("state")[s])
        mujoco.mj_kinematics(ms, d)
        mujoco.mj_comPos(ms, d)
        expected = np.zeros((3, ms.nv))
        mujoco.mj_jac(ms, d, expected, None, point[s], 1)
        assert jacp[s].tobytes() == expected.tobytes(), s
    assert jacp[2].tobytes() != jacp[0].tobytes()


CALLS = {
    "step": lambda b, ids: b.step(ids=ids),
    "forward": lambda b, ids: b.forward(ids=ids),
    "reset": lambda b, ids: b.reset(ids=ids),
    "set_const": lambda b, ids: b.set_const(ids=ids),
    "rays": lambda b, ids: b.rays(np.zeros((5, 1, 3)), np.tile([0.0, 0, 1], (5, 1, 1)),
                                   np.zeros((5, 1)), ids=ids),
    "jac": lambda b, ids: b.jac(np.zeros((5, 3, 1)), None, np.zeros((5, 3)),
                                np.ones(5, np.int32), ids=ids),
}


@pytest.mark.parametrize("call", list(CALLS))
def test_expanded_sleep_bit_refuses_the_call_before_anything_runs(pendulum, call):
    b = simloom.Batch(pendulum, 5, num_threads=2)
    flags = b.expand("enableflags")
    flags[3] |= SLEEP
    b.bind("state")[:, 2] = 0.3  # qvel: a step would move every simulation
    qacc = b.bind("qacc")
    before = b.bind("state").copy()
    with pytest.raises(ValueError) as info:
        CALLS[call](b, None)
    assert str(info.value) == "sim 3: sleep is not supported"
    assert b.bind("state").tobytes() == before.tobytes() and not qacc.any()
    CALLS[call](b, np.array([0, 1, 4]))  # excluding simulation 3 runs
    flags[3] &= ~SLEEP
    CALLS[call](b, None)


def test_set_const_second_pass_includes_a_sleeping_simulation(pendulum):
    b = simloom.Batch(pendulum, 4)
    mass = b.expand("body_mass")
    mass[0, 1] *= 2
    b.expand("enableflags")[3] |= SLEEP
    with pytest.raises(ValueError, match="^sim 3: sleep is not supported$"):
        b.set_const(ids=np.array([0]))
    b.expand("enableflags")[3] &= ~SLEEP
    b.set_const()
    subtree = b.expand("body_subtreemass")
    assert subtree[0, 1] == 2 * pendulum.body_subtreemass[1]
    assert subtree[1, 1] == pendulum.body_subtreemass[1]


EXPANDED_AND_STEPPED = """
import simloom
from rich_model import rich_model
b = simloom.Batch(rich_model(), 2, num_threads=1)
b.expand("{field}")[0, {index}] = {value}
try:
    b.step()
except ValueError as e:
    print("refused:", e)
else:
    print("stepped")
"""


@pytest.mark.parametrize("field, index, value, rule", [
    # indices MuJoCo derives: any other value is wrong, in range or not
    ("dof_jntid", 0, 1, "MuJoCo derives 0: the joint whose dofs hold it"),
    ("tree_dofadr", 1, 1, "MuJoCo derives 9 from the model's trees"),
    ("body_jntadr", 2, -1, "(body_jntnum) from there lie outside the 6 of njnt"),
    ("sensor_adr", 1, 0, "MuJoCo derives 1: each sensor's values follow"),
    ("jnt_dofadr", 1, 0, "MuJoCo derives 6: each joint's coordinates follow"),
    ("jnt_qposadr", 1, 0, "MuJoCo derives 7: each joint's coordinates follow"),
    # an address plus a count past 2^31-1
    ("body_geomadr", 1, 2 ** 31 - 1, "outside the 7 of ngeom"),
    ("body_geomnum", 5, 2 ** 31 - 1, "outside the 7 of ngeom"),
    ("actuator_ctrladr", 3, 2 ** 31 - 1, "outside the 4 of nu"),
    ("actuator_outadr", 3, 2 ** 31 - 1, "outside the 4 of nout"),
    ("tendon_adr", 1, 2 ** 31 - 1, "outside the 5 of nwrap"),
])
def test_an_expanded_index_mujoco_would_misread_is_refused(field, index, value, rule):
    import subprocess
    import sys
    # a crash or an endless loop in MuJoCo takes the child, not pytest
    proc = subprocess.run([sys.executable, "-c", EXPANDED_AND_STEPPED.format(
        field=field, index=index, value=value)], capture_output=True, text=True, timeout=60,
        cwd=str(__import__("pathlib").Path(__file__).parent))
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.startswith("refused: sim 0: expanded "), proc.stdout
    assert field in proc.stdout and rule in proc.stdout
