"""Batch.jac against plain MuJoCo: mj_kinematics, mj_comPos then mj_jac, one MjData per sim."""

import mujoco
import numpy as np
import pytest

import simloom
from conftest import gym_model, mujoco_test_model, on_device, random_states, set_state

N = 8

# two hinged links; the tip's Jacobian depends on the joint angles and on the link lengths
ARM = """
<mujoco>
  <worldbody>
    <body name="upper">
      <joint name="shoulder" axis="0 1 0"/>
      <geom type="capsule" fromto="0 0 0 .5 0 0" size=".05"/>
      <body name="lower" pos=".5 0 0">
        <joint name="elbow" axis="0 1 0"/>
        <geom type="capsule" fromto="0 0 0 .4 0 0" size=".05"/>
      </body>
    </body>
  </worldbody>
</mujoco>
"""


def oracle_jac(m, states, point, body):
    n = len(states)
    jacp, jacr = np.empty((n, 3, m.nv)), np.empty((n, 3, m.nv))
    for s in range(n):
        d = mujoco.MjData(m)
        set_state(m, d, states[s])
        mujoco.mj_kinematics(m, d)
        mujoco.mj_comPos(m, d)
        mujoco.mj_jac(m, d, jacp[s], jacr[s], point[s].astype(np.float64), int(body[s]))
    return jacp, jacr


def points_on_bodies(m, states, rng):
    """A random body per simulation (the world included) and a point near it."""
    body = rng.integers(0, m.nbody, len(states)).astype(np.int32)
    body[1] = 0
    point = np.empty((len(states), 3))
    d = mujoco.MjData(m)
    for s, st in enumerate(states):
        set_state(m, d, st)
        mujoco.mj_kinematics(m, d)
        point[s] = d.xpos[body[s]] + 0.1 * rng.standard_normal(3)
    return point, body


def batch_with_states(m, states, **kw):
    b = simloom.Batch(m, len(states), **kw)
    b.bind("state")[:] = states
    return b


@pytest.mark.parametrize("name", ["ant", "humanoid", "testdata"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("outputs", ["both", "jacp", "jacr"])
def test_jac_matches_mujoco(name, dtype, outputs, nthreads):
    m = mujoco_test_model() if name == "testdata" else gym_model(name)
    states = random_states(m, N, seed=1, scale=0.3)
    point, body = points_on_bodies(m, states, np.random.default_rng(2))
    point = point.astype(dtype)
    body.setflags(write=False)  # a read-only body array is accepted
    jacp = np.full((N, 3, m.nv), np.nan, dtype) if outputs in ("both", "jacp") else None
    jacr = np.full((N, 3, m.nv), np.nan, dtype) if outputs in ("both", "jacr") else None

    batch_with_states(m, states, num_threads=nthreads).jac(jacp, jacr, point, body)

    want_p, want_r = oracle_jac(m, states, point, body)
    assert np.abs(want_p).max() > 0.1
    for got, want in ((jacp, want_p), (jacr, want_r)):
        if got is not None:
            assert np.array_equal(got, want.astype(dtype))


def test_jac_with_no_outputs_still_runs_and_checks():
    m = gym_model("hopper")
    b = simloom.Batch(m, N)
    b.jac(None, None, np.zeros((N, 3)), np.ones(N, np.int32))
    with pytest.raises(ValueError, match=r"^body ids must be in \[0, nbody\)$"):
        b.jac(None, None, np.zeros((N, 3)), np.full(N, m.nbody, np.int32))
    with pytest.raises(ValueError, match=r"^point must be"):
        b.jac(None, None, np.zeros((N, 2)), np.ones(N, np.int32))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_rows_outside_ids_keep_callers_values(dtype):
    m = gym_model("ant")
    states = random_states(m, N, seed=3)
    point, body = points_on_bodies(m, states, np.random.default_rng(4))
    point = point.astype(dtype)
    b = batch_with_states(m, states, num_threads=2)
    ids = np.array([0, 3, 6], np.int32)
    others = np.setdiff1d(np.arange(N), ids)
    jacp, jacr = np.full((2, N, 3, m.nv), 5, dtype)
    b.jac(jacp, jacr, point, body, ids=ids)
    want_p, want_r = oracle_jac(m, states, point, body)
    assert np.array_equal(jacp[ids], want_p[ids].astype(dtype))
    assert np.array_equal(jacr[ids], want_r[ids].astype(dtype))
    assert (jacp[others] == 5).all() and (jacr[others] == 5).all()


def test_jac_sees_pending_write_and_expansion_and_consumes_nothing():
    m = mujoco.MjModel.from_xml_string(ARM)
    b = simloom.Batch(m, 3)
    state = b.bind("state")
    qpos32 = b.bind("qpos", dtype=np.float32)  # a copy: its writes stay pending
    xpos = b.bind("xpos")
    b.forward()
    qpos32[1] = [0.5, -0.25]
    body_pos = b.expand("body_pos")
    body_pos[2, 2, 0] = 0.8  # a longer upper link in sim 2
    state_before, xpos_before = state.copy(), xpos.copy()

    point = np.tile([0.9, 0, 0], (3, 1))
    body = np.full(3, 2, np.int32)
    jacp, jacr = np.empty((2, 3, 3, m.nv))
    b.jac(jacp, jacr, point, body)

    moved = state_before.copy()
    moved[1, 1:3] = [0.5, -0.25]  # the state row is time, then qpos
    want_p, want_r = oracle_jac(m, moved[:2], point[:2], body[:2])
    longer = mujoco.MjModel.from_xml_string(ARM)
    longer.body_pos[2, 0] = 0.8
    p2, r2 = oracle_jac(longer, moved[2:], point[2:], body[2:])
    assert np.array_equal(jacp, np.concatenate([want_p, p2]))
    assert np.array_equal(jacr, np.concatenate([want_r, r2]))
    assert not np.array_equal(jacp[0], jacp[1]) and not np.array_equal(jacp[0], jacp[2])

    assert np.array_equal(state, state_before)
    assert np.array_equal(xpos, xpos_before)
    assert np.array_equal(qpos32[1], np.float32([0.5, -0.25]))
    # the write is still pending, so the next physics call applies it
    b.forward()
    assert np.array_equal(state[1, 1:3], [0.5, -0.25])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_jac_without_dofs(dtype):
    m = mujoco.MjModel.from_xml_string(
        "<mujoco><worldbody><body><geom size='.1'/></body></worldbody></mujoco>")
    assert m.nv == 0
    b = simloom.Batch(m, 2)
    b.jac(np.empty((2, 3, 0), dtype), np.empty((2, 3, 0), dtype), np.zeros((2, 3), dtype),
          np.ones(2, np.int32))


# argument checks: num_sims 8 on hopper (nv 6, nbody 5); valid float64 arrays unless replaced
def _valid():
    return dict(jacp=np.full((N, 3, 6), 9.0), jacr=np.full((N, 3, 6), 9.0),
                point=np.zeros((N, 3)), body=np.ones(N, np.int32))


F64 = "C-contiguous CPU float64 array of shape"
F32 = "C-contiguous CPU float32 array of shape"
BAD = np.zeros((N, 3, 6), np.float16)
ALL_ONE = np.ones(N, np.int32)


def _body(i, value):
    body = ALL_ONE.copy()
    body[i] = value
    return body


CHECKS = {
    "point_shape": ({"point": np.zeros((N, 4))}, f"point must be a {F64} (8, 3)"),
    "point_float16": ({"point": np.zeros((N, 3), np.float16)}, f"point must be a {F64} (8, 3)"),
    "point_off_cpu": ({"point": "device"}, f"point must be a {F64} (8, 3)"),
    "jacp_float64_in_float32_call": ({"point": np.zeros((N, 3), np.float32),
                                      "jacr": None},
                                     f"jacp must be a {F32} (8, 3, 6)"),
    "jacr_float64_in_float32_call": ({"point": np.zeros((N, 3), np.float32),
                                      "jacp": np.zeros((N, 3, 6), np.float32)},
                                     f"jacr must be a {F32} (8, 3, 6)"),
    "jacp_shape": ({"jacp": np.zeros((N, 6, 3))}, f"jacp must be a {F64} (8, 3, 6)"),
    "jacr_fortran": ({"jacr": np.asfortranarray(np.zeros((N, 3, 6)))},
                     f"jacr must be a {F64} (8, 3, 6)"),
    "body_long": ({"body": np.ones(N + 1, np.int32)}, "body must have num_sims entries"),
    "body_nbody": ({"body": _body(5, 5)}, "body ids must be in [0, nbody)"),
    "body_negative": ({"body": _body(7, -1)}, "body ids must be in [0, nbody)"),
    "body_off_cpu": ({"body": "device"}, "body must be a CPU array"),
    "ids_out_of_range": ({"ids": np.array([8], np.int32)},
                         "ids must be sorted, unique and in range"),
    # the first failing check in the fixed order decides; every body entry is checked,
    # selected or not
    "point_before_jacp": ({"point": np.zeros((N, 4)), "jacp": BAD}, f"point must be a {F64} (8, 3)"),
    "jacp_before_jacr": ({"jacp": BAD, "jacr": BAD}, f"jacp must be a {F64} (8, 3, 6)"),
    "jacr_before_body": ({"jacr": BAD, "body": np.ones(2, np.int32)},
                         f"jacr must be a {F64} (8, 3, 6)"),
    "body_length_before_values": ({"body": np.full(2, -1, np.int32)},
                                  "body must have num_sims entries"),
    "unselected_body_before_ids": ({"body": _body(6, 5), "ids": np.array([9], np.int32)},
                                   "body ids must be in [0, nbody)"),
    "unselected_body": ({"body": _body(6, -1), "ids": np.array([0, 1], np.int32)},
                        "body ids must be in [0, nbody)"),
}


@pytest.mark.parametrize("case", list(CHECKS))
def test_jac_checks(case):
    change, message = CHECKS[case]
    b = simloom.Batch(gym_model("hopper"), N)
    kw = {**_valid(), **change}
    keep = []
    for k, v in kw.items():
        if isinstance(v, str):
            keep.append(_valid()[k])
            kw[k] = on_device(keep[-1])
    outputs = {k: v.copy() for k, v in kw.items() if k in ("jacp", "jacr") and v is not None}
    with pytest.raises(ValueError) as e:
        b.jac(**kw)
    assert str(e.value) == message
    # a refused call writes nothing
    for k, v in outputs.items():
        assert np.array_equal(kw[k], v)


def _readonly(a):
    a.setflags(write=False)
    return a


@pytest.mark.parametrize("change", [
    {"body": np.ones(N, np.int64)},
    {"body": None},
    {"body": np.ones((N, 1), np.int32)},
    {"point": None},
    {"jacp": _readonly(np.zeros((N, 3, 6)))},
], ids=["body_int64", "body_none", "body_2d", "point_none", "readonly_jacp"])
def test_jac_refused_by_signature(change):
    b = simloom.Batch(gym_model("hopper"), N)
    with pytest.raises(TypeError):
        b.jac(**{**_valid(), **change})
