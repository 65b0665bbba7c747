"""Batch.rays against plain MuJoCo: mj_kinematics (and mj_flex) then mj_ray, one MjData per sim."""

import mujoco
import numpy as np
import pytest

import simloom
from conftest import gym_model, mujoco_test_model, on_device, random_states, same_bits, set_state

N = 8
NRAY = 24

# a ball on a vertical slide above a static floor: rays straight down measure its height
BALL = """
<mujoco>
  <worldbody>
    <geom type="plane" size="5 5 .1"/>
    <body name="ball" pos="0 0 1">
      <joint name="z" type="slide" axis="0 0 1"/>
      <geom name="ball" type="sphere" size=".1"/>
    </body>
  </worldbody>
</mujoco>
"""


def oracle_rays(m, states, pnt, vec, geomgroup=None, flg_static=True, bodyexclude=None):
    """dist, geomid and normal from mj_ray on a fresh MjData per simulation."""
    n, nray = pnt.shape[:2]
    dist = np.empty((n, nray))
    geomid = np.empty((n, nray), np.int32)
    normal = np.empty((n, nray, 3))
    for s in range(n):
        d = mujoco.MjData(m)
        set_state(m, d, states[s])
        mujoco.mj_kinematics(m, d)
        if m.nflex:
            mujoco.mj_flex(m, d)
        for i in range(nray):
            gid = np.array([-1], np.int32)
            nrm = np.zeros(3)
            body = -1 if bodyexclude is None else int(bodyexclude[i])
            dist[s, i] = mujoco.mj_ray(
                m, d, pnt[s, i].astype(np.float64), vec[s, i].astype(np.float64),
                geomgroup, flg_static, body, gid, normal=nrm)
            geomid[s, i] = gid[0]
            normal[s, i] = nrm if dist[s, i] >= 0 else 0.0
    return dist, geomid, normal


def aimed_rays(m, states, nray, rng):
    """Per-simulation rays from outside the model at its bodies; about a quarter point away."""
    n = len(states)
    pnt = np.empty((n, nray, 3))
    vec = np.empty((n, nray, 3))
    d = mujoco.MjData(m)
    for s in range(n):
        set_state(m, d, states[s])
        mujoco.mj_kinematics(m, d)
        target = d.xpos[rng.integers(1, m.nbody, nray)] + 0.05 * rng.standard_normal((nray, 3))
        offset = rng.standard_normal((nray, 3))
        offset *= 2 * m.stat.extent / np.linalg.norm(offset, axis=1, keepdims=True)
        pnt[s] = target + offset
        vec[s] = -offset * rng.uniform(0.5, 2, (nray, 1))
        away = rng.random(nray) < 0.25
        vec[s, away] = offset[away]
    return pnt, vec


def batch_with_states(m, states, **kw):
    b = simloom.Batch(m, len(states), **kw)
    b.bind("state")[:] = states
    return b


def empty_outputs(dtype, n=N, nray=NRAY):
    """Outputs prefilled with values no query produces, so a missed write shows."""
    return (np.full((n, nray), np.nan, dtype), np.full((n, nray), -7, np.int32),
            np.full((n, nray, 3), np.nan, dtype))


def as_dtype(dtype, *arrays):
    """Inputs in the call's dtype, and the oracle's float64 results as that dtype returns them."""
    return [a.astype(dtype) for a in arrays]


def real_model(name, seed):
    m = mujoco_test_model() if name == "testdata" else gym_model(name)
    # spread the geoms over all six groups so that masks select something
    m.geom_group[:] = np.random.default_rng(seed).integers(0, 6, m.ngeom)
    return m


OPTIONS = {
    "plain": {},
    "geomgroup": {"geomgroup": np.array([1, 0, 1, 1, 0, 1], np.uint8)},
    "no_static": {"flg_static": False},
    "bodyexclude": {"bodyexclude": True},
}


@pytest.mark.parametrize("name", ["ant", "humanoid", "testdata"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("option", list(OPTIONS))
def test_rays_match_mujoco(name, dtype, option, nthreads):
    rng = np.random.default_rng(1)
    m = real_model(name, seed=2)
    states = random_states(m, N, seed=3, scale=0.3)
    pnt, vec = as_dtype(dtype, *aimed_rays(m, states, NRAY, rng))
    kw = dict(OPTIONS[option])
    if kw.get("bodyexclude"):
        kw["bodyexclude"] = rng.integers(-1, m.nbody, NRAY).astype(np.int32)
    for a in kw.values():
        if isinstance(a, np.ndarray):
            a.setflags(write=False)  # read-only masks and body lists are accepted

    dist, geomid, normal = empty_outputs(dtype)
    batch_with_states(m, states, num_threads=nthreads).rays(
        pnt, vec, dist, geomid=geomid, normal=normal, **kw)

    want_dist, want_geomid, want_normal = oracle_rays(m, states, pnt, vec, **kw)
    assert (want_dist >= 0).any() and (want_dist < 0).any()
    want_dist, want_normal = as_dtype(dtype, want_dist, want_normal)
    assert np.array_equal(dist, want_dist)
    assert np.array_equal(geomid, want_geomid)
    assert np.array_equal(normal, want_normal)


def test_rays_without_optional_outputs_fill_dist_only():
    m = gym_model("hopper")
    states = random_states(m, N, seed=4)
    pnt, vec = aimed_rays(m, states, NRAY, np.random.default_rng(5))
    dist = np.full((N, NRAY), np.nan)
    batch_with_states(m, states).rays(pnt, vec, dist)
    assert np.array_equal(dist, oracle_rays(m, states, pnt, vec)[0])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_rays_that_hit_nothing(dtype):
    m = mujoco.MjModel.from_xml_string(BALL)
    b = simloom.Batch(m, 2)
    # straight up from above the ball, and straight down onto it
    pnt = np.tile(np.array([[0, 0, 3], [0, 0, 3]], dtype), (2, 1, 1))
    vec = np.tile(np.array([[0, 0, 1], [0, 0, -1]], dtype), (2, 1, 1))
    dist, geomid, normal = empty_outputs(dtype, 2, 2)
    normal[:] = 5
    b.rays(pnt, vec, dist, geomid=geomid, normal=normal)
    assert np.array_equal(dist[:, 0], [-1, -1])
    assert np.array_equal(geomid[:, 0], [-1, -1])
    assert np.array_equal(normal[:, 0], np.zeros((2, 3)))
    want = as_dtype(dtype, *oracle_rays(m, b.bind("state"), pnt, vec))
    assert want[1][0, 1] == 1
    for got, w in zip((dist, geomid, normal), want):
        assert np.array_equal(got, w)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_rows_outside_ids_keep_callers_values(dtype):
    m = gym_model("ant")
    states = random_states(m, N, seed=6)
    pnt, vec = as_dtype(dtype, *aimed_rays(m, states, NRAY, np.random.default_rng(7)))
    b = batch_with_states(m, states, num_threads=2)
    full = empty_outputs(dtype)
    b.rays(pnt, vec, full[0], geomid=full[1], normal=full[2])

    ids = np.array([1, 4, 5], np.int32)
    out = [np.full_like(a, 3) for a in full]
    b.rays(pnt, vec, out[0], geomid=out[1], normal=out[2], ids=ids)
    others = np.setdiff1d(np.arange(N), ids)
    for got, want in zip(out, full):
        assert np.array_equal(got[ids], want[ids])
        assert (got[others] == 3).all()

    # an empty selection writes nothing
    out = [np.full_like(a, 3) for a in full]
    b.rays(pnt, vec, out[0], geomid=out[1], normal=out[2], ids=np.zeros(0, np.int32))
    assert all((a == 3).all() for a in out)


def test_no_rays():
    """Zero rays per simulation: nothing runs and nothing changes, but the arrays are still
    checked against that count."""
    m = gym_model("hopper")
    b = batch_with_states(m, random_states(m, N))
    before = b.bind("state").copy()
    z = np.zeros
    empty = dict(geomid=z((N, 0), np.int32), normal=z((N, 0, 3)), bodyexclude=z(0, np.int32))
    assert b.rays(z((N, 0, 3)), z((N, 0, 3)), z((N, 0)), **empty) is None
    assert same_bits(b.bind("state"), before)
    for args, kw, name in [((z((N, 0, 3)), z((N, 0, 3)), z((N, 1))), {}, "dist"),
                           ((z((N, 0, 3)), z((N, 1, 3)), z((N, 0))), {}, "vec"),
                           ((z((N, 0, 3)), z((N, 0, 3)), z((N - 1, 0))), {}, "dist"),
                           ((z((N, 0, 3)), z((N, 0, 3)), z((N, 0))), {"normal": z((N, 1, 3))},
                            "normal")]:
        with pytest.raises(ValueError, match=f"^{name} must be"):
            b.rays(*args, **kw)


def test_query_sees_pending_write_and_consumes_nothing():
    m = mujoco.MjModel.from_xml_string(BALL)
    b = simloom.Batch(m, 3)
    state = b.bind("state")
    qpos32 = b.bind("qpos", dtype=np.float32)  # a copy: its writes stay pending
    xpos = b.bind("geom_xpos")
    b.forward()
    qpos32[1, 0] = 0.5
    state_before, xpos_before = state.copy(), xpos.copy()

    pnt = np.tile([0.0, 0, 3], (3, 1, 1))
    vec = np.tile([0.0, 0, -1], (3, 1, 1))
    dist = np.empty((3, 1))
    b.rays(pnt, vec, dist)
    # the pending write moved the ball of sim 1 only
    moved = state_before.copy()
    moved[1, 1] = 0.5  # the state row is time, then qpos
    want = oracle_rays(m, moved, pnt, vec)[0]
    assert np.array_equal(dist, want)
    assert dist[1, 0] < dist[0, 0] == dist[2, 0]

    assert np.array_equal(state, state_before)
    assert np.array_equal(xpos, xpos_before)
    assert qpos32[1, 0] == np.float32(0.5)
    dist[:] = np.nan
    b.rays(pnt, vec, dist)
    assert np.array_equal(dist, want)

    # the write is still pending, so the next physics call applies it
    b.forward()
    assert np.array_equal(state[:, 1], [0, 0.5, 0])
    assert xpos[1, 1, 2] == 1.5


def test_expanded_geom_size_changes_hits_of_that_sim_only():
    m = mujoco.MjModel.from_xml_string(BALL)
    b = simloom.Batch(m, 4)
    size = b.expand("geom_size")
    size[2, 1, 0] = 0.4

    pnt = np.tile([0.0, 0, 3], (4, 1, 1))
    vec = np.tile([0.0, 0, -1], (4, 1, 1))
    dist, geomid, normal = empty_outputs(np.float64, 4, 1)
    b.rays(pnt, vec, dist, geomid=geomid, normal=normal)

    states = b.bind("state")
    want = [oracle_rays(m, states[s:s + 1], pnt[s:s + 1], vec[s:s + 1]) for s in (0, 1, 3)]
    big = mujoco.MjModel.from_xml_string(BALL)
    big.geom_size[1, 0] = 0.4
    want.insert(2, oracle_rays(big, states[2:3], pnt[2:3], vec[2:3]))
    for k, got in enumerate((dist, geomid, normal)):
        assert np.array_equal(got, np.concatenate([w[k] for w in want]))
    assert np.isclose(dist[2, 0], 3 - 1.4) and np.isclose(dist[0, 0], 3 - 1.1)


# argument checks: num_sims 4 and 10 rays, valid float64 arrays unless a case replaces one
def _valid(nb=4, nray=10):
    vec = np.zeros((nb, nray, 3))
    vec[..., 2] = -1
    return dict(pnt=np.zeros((nb, nray, 3)), vec=vec, dist=np.full((nb, nray), 9.0),
                geomid=np.zeros((nb, nray), np.int32), normal=np.zeros((nb, nray, 3)))


def _f32(**kw):
    base = {k: np.zeros((4, 10, 3), np.float32) for k in ("pnt", "vec", "normal")}
    base["dist"] = np.full((4, 10), 9.0, np.float32)
    return {**base, **kw}


def _readonly(a):
    a.setflags(write=False)
    return a


F64 = "C-contiguous CPU float64 array of shape"
F32 = "C-contiguous CPU float32 array of shape"
BAD = np.zeros((4, 10, 3), np.float16)

CHECKS = {
    "pnt_2d": ({"pnt": np.zeros((4, 10))}, "pnt must have shape (num_sims, nray, 3)"),
    "pnt_4d": ({"pnt": np.zeros((4, 10, 3, 1))}, "pnt must have shape (num_sims, nray, 3)"),
    "pnt_float16": ({"pnt": BAD}, f"pnt must be a {F64} (4, 10, 3)"),
    "pnt_num_sims": ({"pnt": np.zeros((3, 10, 3))}, f"pnt must be a {F64} (4, 10, 3)"),
    "pnt_last_extent": ({"pnt": np.zeros((4, 10, 2))}, f"pnt must be a {F64} (4, 10, 3)"),
    "pnt_off_cpu": ({"pnt": "device"}, f"pnt must be a {F64} (4, 10, 3)"),
    "vec_shape": ({"vec": np.zeros((4, 9, 3))}, f"vec must be a {F64} (4, 10, 3)"),
    "vec_fortran": ({"vec": np.asfortranarray(np.zeros((4, 10, 3)))},
                    f"vec must be a {F64} (4, 10, 3)"),
    "vec_float64_in_float32_call": (_f32(vec=np.zeros((4, 10, 3))),
                                    f"vec must be a {F32} (4, 10, 3)"),
    "dist_float64_in_float32_call": (_f32(dist=np.zeros((4, 10))),
                                     f"dist must be a {F32} (4, 10)"),
    "dist_strided": ({"dist": np.zeros((4, 20))[:, ::2]}, f"dist must be a {F64} (4, 10)"),
    "dist_3d": ({"dist": np.zeros((4, 10, 1))}, f"dist must be a {F64} (4, 10)"),
    "geomid_int64": ({"geomid": np.zeros((4, 10), np.int64)},
                     "geomid must be a C-contiguous CPU int32 array of shape (4, 10)"),
    "normal_shape": ({"normal": np.zeros((4, 10))}, f"normal must be a {F64} (4, 10, 3)"),
    "normal_float32_in_float64_call": ({"normal": np.zeros((4, 10, 3), np.float32)},
                                       f"normal must be a {F64} (4, 10, 3)"),
    "geomgroup_off_cpu": ({"geomgroup": "device"}, "geomgroup must be a CPU array"),
    "bodyexclude_long": ({"bodyexclude": np.full(11, -1, np.int32)},
                         "bodyexclude must have nray entries"),
    "bodyexclude_off_cpu": ({"bodyexclude": "device"}, "bodyexclude must be a CPU array"),
    "ids_unsorted": ({"ids": np.array([2, 0], np.int32)}, "ids must be sorted, unique and in range"),
    # the first failing check in the fixed order decides
    "vec_before_dist": ({"vec": BAD, "dist": BAD}, f"vec must be a {F64} (4, 10, 3)"),
    "dist_before_geomid": ({"dist": BAD, "geomid": BAD}, f"dist must be a {F64} (4, 10)"),
    "geomid_before_normal": ({"geomid": BAD, "normal": BAD},
                             "geomid must be a C-contiguous CPU int32 array of shape (4, 10)"),
    "normal_before_bodyexclude": ({"normal": BAD, "bodyexclude": np.zeros(3, np.int32)},
                                  f"normal must be a {F64} (4, 10, 3)"),
    "bodyexclude_before_ids": ({"bodyexclude": np.zeros(3, np.int32),
                                "ids": np.array([9], np.int32)},
                               "bodyexclude must have nray entries"),
    "pnt_rank_before_all": ({"pnt": np.zeros((4, 10)), "vec": BAD},
                            "pnt must have shape (num_sims, nray, 3)"),
}

DEVICE_DEFAULTS = {"pnt": lambda: np.zeros((4, 10, 3)), "geomgroup": lambda: np.ones(6, np.uint8),
                   "bodyexclude": lambda: np.full(10, -1, np.int32)}


@pytest.mark.parametrize("case", list(CHECKS))
def test_rays_checks(case):
    change, message = CHECKS[case]
    b = simloom.Batch(gym_model("hopper"), 4)
    kw = {**_valid(), **change}
    keep = []
    for k, v in kw.items():
        if isinstance(v, str):
            keep.append(DEVICE_DEFAULTS[k]())
            kw[k] = on_device(keep[-1])
    outputs = {k: v.copy() for k, v in kw.items() if isinstance(v, np.ndarray)}
    with pytest.raises(ValueError) as e:
        b.rays(**kw)
    assert str(e.value) == message
    # a refused call writes nothing
    for k, v in outputs.items():
        assert np.array_equal(kw[k], v, equal_nan=True)


@pytest.mark.parametrize("change", [
    {"pnt": _readonly(np.zeros((4, 10, 3)))},
    {"dist": [[0.0] * 10] * 4},
    {"geomgroup": np.ones(5, np.uint8)},
    {"geomgroup": np.ones(6, np.int8)},
    {"bodyexclude": np.full(10, -1, np.int64)},
    {"flg_static": 1},
    {"flg_static": np.bool_(True)},
    {"pnt": None},
], ids=["readonly_pnt", "list_dist", "geomgroup_5", "geomgroup_int8", "bodyexclude_int64",
        "flg_static_int", "flg_static_numpy_bool", "pnt_none"])
def test_rays_refused_by_signature(change):
    b = simloom.Batch(gym_model("hopper"), 4)
    with pytest.raises(TypeError):
        b.rays(**{**_valid(), **change})


def test_bodyexclude_minus_one_is_none():
    m = gym_model("hopper")
    states = random_states(m, 4, seed=8)
    pnt, vec = aimed_rays(m, states, 10, np.random.default_rng(9))
    b = batch_with_states(m, states)
    with_none, with_minus_one = empty_outputs(np.float64, 4, 10), empty_outputs(np.float64, 4, 10)
    b.rays(pnt, vec, with_none[0], geomid=with_none[1], normal=with_none[2])
    b.rays(pnt, vec, with_minus_one[0], geomid=with_minus_one[1], normal=with_minus_one[2],
           bodyexclude=np.full(10, -1, np.int32))
    for a, c in zip(with_none, with_minus_one):
        assert np.array_equal(a, c)


def test_mujoco_error_in_one_sim_names_it_and_fills_the_others():
    m = gym_model("hopper")
    states = random_states(m, 4, seed=10)
    pnt, vec = aimed_rays(m, states, 5, np.random.default_rng(11))
    b = batch_with_states(m, states, num_threads=2)
    good = np.full((4, 5), np.nan)
    b.rays(pnt, vec, good)
    vec[2, 3] = 0  # mj_ray refuses a zero direction
    dist = np.full((4, 5), np.nan)
    with pytest.raises(RuntimeError, match=r"^sim 2: mj_ray: "):
        b.rays(pnt, vec, dist)
    assert np.array_equal(dist[[0, 1, 3]], good[[0, 1, 3]])
    assert np.array_equal(b.bind("state"), states)
    # the batch stays usable
    dist[:] = np.nan
    b.rays(pnt, vec, dist, ids=np.array([0, 1, 3], np.int32))
    assert np.array_equal(dist[[0, 1, 3]], good[[0, 1, 3]])


def test_concurrent_queries_on_one_batch():
    import threading

    m = gym_model("ant")
    states = random_states(m, N, seed=12)
    pnt, vec = aimed_rays(m, states, NRAY, np.random.default_rng(13))
    b = batch_with_states(m, states, num_threads=2)
    want = np.empty((N, NRAY))
    b.rays(pnt, vec, want)
    body = np.ones(N, np.int32)
    point = pnt[:, 0].copy()
    want_jac = np.empty((N, 3, m.nv))
    b.jac(want_jac, None, point, body)
    failures = []

    def cast():
        for _ in range(20):
            dist = np.full((N, NRAY), np.nan)
            b.rays(pnt, vec, dist)
            failures.append(not np.array_equal(dist, want))

    def jacobians():
        for _ in range(20):
            jacp = np.full((N, 3, m.nv), np.nan)
            b.jac(jacp, None, point, body)
            failures.append(not np.array_equal(jacp, want_jac))

    threads = [threading.Thread(target=f) for f in (cast, jacobians, cast)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(failures) == 60 and not any(failures)
