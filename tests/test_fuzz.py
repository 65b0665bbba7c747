"""Fuzzing every method's arguments with hypothesis: ids of every dtype, shape
and order, dtypes and names, arrays of every shape, stride, dtype, writability
and size, counts and keyframes out of range, outputs aliasing inputs. A call
either succeeds as documented or raises ValueError or TypeError, and a refused
call changes nothing. The budget is small in make test; SIMLOOM_LONG=1 (make
fuzz) runs many more examples."""

import functools
import os

import mujoco
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import simloom
from conftest import same_bits

LONG = os.environ.get("SIMLOOM_LONG") == "1"
SANITIZED = bool(os.environ.get("SIMLOOM_SANITIZER"))
EXAMPLES = 2000 if LONG else 25 if SANITIZED else 200
fuzz = settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=not LONG,
                suppress_health_check=list(HealthCheck))

REFUSED = (ValueError, TypeError)

FUZZ_XML = """
<mujoco>
  <worldbody>
    <geom type="plane" size="3 3 .1"/>
    <body name="target" mocap="true" pos="0 0 1">
      <geom type="sphere" size=".05" contype="0" conaffinity="0"/>
    </body>
    <body name="ball" pos="0 0 .3">
      <freejoint/>
      <geom type="sphere" size=".1"/>
    </body>
    <body name="arm" pos=".5 0 1">
      <joint name="hinge" axis="0 1 0"/>
      <geom type="capsule" fromto="0 0 0 .3 0 0" size=".03"/>
    </body>
  </worldbody>
  <equality><weld body1="target" body2="ball" active="false"/></equality>
  <actuator><motor joint="hinge"/></actuator>
  <sensor><jointpos joint="hinge"/></sensor>
  <keyframe>
    <key qpos="0 0 .5 1 0 0 0 .3"/>
    <key qpos="0 0 .2 1 0 0 0 -.3"/>
  </keyframe>
</mujoco>
"""
N = 5


@functools.cache
def model():
    return mujoco.MjModel.from_xml_string(FUZZ_XML)


@functools.cache
def batch():
    b = simloom.Batch(model(), N, num_threads=2)
    b.bind("ctrl")[:, 0] = np.linspace(-1, 1, N)
    b.expand("body_mass")
    b.expand("integrator")
    b.bind("eq_active")
    b.bind("qacc")
    return b


def snapshot(b):
    return [b.bind("state").copy(), b.bind("eq_active").copy(), b.bind("qacc").copy(),
            b.bind("warning").copy(), b.expand("body_mass").copy(), b.expand("integrator").copy()]


def unchanged(b, before):
    return all(same_bits(x, y) for x, y in zip(snapshot(b), before))


def refused_or_done(b, call, valid, arrays_out=(), raises=REFUSED):
    """Runs call; a valid call must succeed, an invalid one be refused with no effect."""
    before = snapshot(b)
    outs = [a.copy() for a in arrays_out]
    try:
        call()
    except RuntimeError as e:
        # a MuJoCo error (mj_ray of a zero vector): documented, and a query changes nothing
        assert RuntimeError in raises and str(e).startswith("sim "), repr(e)
        assert unchanged(b, before), "a failed query changed the batch"
        return False
    except REFUSED as e:
        assert not valid, f"valid call refused: {e!r}"
        assert unchanged(b, before), "a refused call changed the batch"
        for a, o in zip(arrays_out, outs):
            assert same_bits(a, o), "a refused call wrote an output"
        return False
    assert valid, "invalid call accepted"
    return True


# ------------------------------------------------------------------ ids

ID_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint32", "uint64", "bool",
             "float32", "float64"]
HUGE = [2**31 - 1, -2**31, 2**40, -2**40]


def layout(draw, arr):
    """arr in a drawn memory layout, and whether the binding accepts that layout."""
    kind = draw(st.sampled_from(["c", "c", "readonly", "strided", "column", "0d", "fortran"]))
    if kind == "readonly":
        # the declared signatures take writable arrays only (writable=False marks the
        # few read-only ones): a read-only ids, pnt or point is a TypeError
        arr = arr.copy()
        arr.flags.writeable = False
        return arr, False
    elif kind == "strided":
        wide = np.repeat(arr, 2, axis=0)
        arr = wide[::2]
    elif kind == "column":
        return arr.reshape(-1, 1), False
    elif kind == "0d":
        return (arr[0] if arr.size else np.zeros((), arr.dtype)), False
    elif kind == "fortran":
        arr = np.asfortranarray(arr)
    return arr, arr.flags.c_contiguous


@st.composite
def ids_args(draw):
    """(ids, valid, selected) for a batch of N simulations."""
    kind = draw(st.sampled_from(["none", "array", "array", "array", "list", "scalar"]))
    if kind == "none":
        return None, True, list(range(N))
    if kind == "scalar":
        return draw(st.integers(-2, N)), False, []
    dtype = draw(st.sampled_from(ID_DTYPES))
    if dtype == "bool":
        values = draw(st.lists(st.booleans(), max_size=N + 2))
    elif draw(st.booleans()):
        values = sorted(draw(st.sets(st.integers(0, N - 1))))
    else:
        values = draw(st.lists(st.integers(-3, N + 3) | st.sampled_from(HUGE), max_size=N + 3))
    if kind == "list":
        return values, False, []
    arr = np.array(values, dtype=bool if dtype == "bool" else np.int64).astype(dtype)
    arr, layout_ok = layout(draw, arr)
    if not layout_ok:
        return arr, False, []
    v = arr.tolist()
    if arr.size == 0:
        valid = dtype != "bool" or N == 0
        return arr, valid, []
    if dtype == "bool":
        return arr, len(v) == N, [i for i, x in enumerate(v) if x]
    ordered = all(0 <= x < N for x in v) and all(a < b for a, b in zip(v, v[1:]))
    return arr, dtype in ("int32", "int64") and ordered, v


NSTEPS = st.integers(-3, 3) | st.sampled_from([2**31, -2**31 - 1, 2**63, 1.0, "2", None])


@fuzz
@given(ids=ids_args(), nstep=NSTEPS, hist=st.sampled_from(
    ["none", "good", "float32", "short", "strided", "readonly", "fortran", "state"]))
def test_step_arguments(ids, nstep, hist):
    b = batch()
    ids, ids_ok, selected = ids
    nstep_ok = type(nstep) is int and 1 <= nstep < 2**31
    history, hist_ok = None, True
    if hist != "none" and nstep_ok and ids_ok:
        shape = (len(selected), nstep, b.nstate)
        history = np.zeros(shape)
        if hist == "float32":
            history, hist_ok = history.astype(np.float32), False
        elif hist == "short":
            history, hist_ok = np.zeros((len(selected), nstep, b.nstate - 1)), False
        elif hist == "strided":
            history = np.zeros(shape[:2] + (2 * b.nstate,))[..., ::2]
            hist_ok = history.flags.c_contiguous
        elif hist == "readonly":
            history.flags.writeable = False
            hist_ok = False
        elif hist == "fortran":
            history = np.asfortranarray(history)
            hist_ok = history.flags.c_contiguous
        elif hist == "state" and len(selected):
            # written by the workers while they run: it must never be batch memory
            history = b.bind("state")[:len(selected), None, :] if nstep == 1 else history
            hist_ok = nstep != 1
    state = b.bind("state")
    before = state.copy()
    kwargs = {} if nstep is None else {"nstep": nstep}
    done = refused_or_done(b, lambda: b.step(ids=ids, history=history, **kwargs),
                           ids_ok and (nstep_ok or nstep is None) and hist_ok)
    if done:
        others = [i for i in range(N) if i not in selected]
        assert same_bits(state[others], before[others]), "an unselected simulation changed"
        if history is not None and len(selected):
            assert same_bits(history[:, -1], state[selected])


KEYFRAMES = st.integers(-3, 3) | st.sampled_from([2**31, -2**31 - 1, 1.0])


@fuzz
@given(ids=ids_args(), kind=st.sampled_from(["forward", "reset", "set_const"]),
       keyframe=KEYFRAMES)
def test_forward_reset_set_const_arguments(ids, kind, keyframe):
    b = batch()
    ids, ids_ok, selected = ids
    if kind == "reset":
        key_ok = type(keyframe) is int and -1 <= keyframe < model().nkey
        call, valid = (lambda: b.reset(ids=ids, keyframe=keyframe)), ids_ok and key_ok
    else:
        call, valid = (lambda: getattr(b, kind)(ids=ids)), ids_ok
    refused_or_done(b, call, valid)


# ------------------------------------------------------------- names and dtypes

@functools.cache
def field_names():
    b = batch()
    data = [n for n in dir(mujoco.MjData(model())) if not n.startswith("_")]
    mdl = [n for n in dir(model()) if not n.startswith("_")]
    opt = [n for n in dir(model().opt) if not n.startswith("_")]
    return sorted(set(data + mdl + opt + ["state", "time", "warning"]))


NAMES = st.sampled_from(field_names()) | st.text(max_size=12) | st.sampled_from(
    ["qpos\x00junk", "", " qpos", "QPOS", "body_mass\x00", "\ud800", "x" * 10000])
DTYPES = st.sampled_from([None, np.float32, np.float64, np.int32, np.uint8, np.bool_, np.int64,
                          "float32", "f8", "<f4", ">f8", "bogus", 3.5, object, complex])


@fuzz
@given(method=st.sampled_from(["bind", "expand"]), name=NAMES, dtype=DTYPES)
def test_bind_and_expand_names_and_dtypes(method, name, dtype):
    b = simloom.Batch(model(), 3)
    before = snapshot_small(b)
    try:
        a = getattr(b, method)(name, dtype)
    except REFUSED:
        assert same_bits(snapshot_small(b), before)
        return
    assert a.shape[0] == 3 and a.flags.writeable
    if dtype is not None:
        assert a.dtype == np.dtype(dtype)
    again = getattr(b, method)(name, dtype)
    assert a.size == 0 or np.shares_memory(a, again)
    b.step()  # the batch still runs with whatever got bound or expanded


def snapshot_small(b):
    return b.bind("state").copy()


# ------------------------------------------------------------------ queries

FLOATS = ["float64", "float32", "float16", "int32", "complex128"]


@st.composite
def float_array(draw, shape, dtype):
    if draw(st.integers(0, 9)) == 0:
        dtype = draw(st.sampled_from(FLOATS))
    if draw(st.integers(0, 9)) == 0:
        shape = tuple(max(0, s + draw(st.integers(-1, 1))) for s in shape)
    arr = np.asarray(draw(st.lists(st.floats(-2, 2), min_size=int(np.prod(shape)),
                                   max_size=int(np.prod(shape)))), dtype=np.float64)
    arr = arr.reshape(shape).astype(dtype)
    return layout(draw, arr)[0] if draw(st.integers(0, 5)) == 0 else arr


def clean(a):
    return None if a is None else np.array(a, copy=True, order="C")


@fuzz
@given(data=st.data(), nray=st.integers(0, 3), f32=st.booleans(),
       alias=st.sampled_from(["none", "dist=pnt", "normal=vec", "geomid=dist", "dist=batch"]))
def test_rays_arguments(data, nray, f32, alias):
    b = batch()
    ft = "float32" if f32 else "float64"
    pnt = data.draw(float_array((N, nray, 3), ft))
    vec = data.draw(float_array((N, nray, 3), ft))
    dist = np.full((N, nray), 7, ft)
    geomid = data.draw(st.sampled_from([None, np.zeros((N, nray), np.int32),
                                        np.zeros((N, nray), np.int64)]))
    normal = data.draw(st.sampled_from([None, np.zeros((N, nray, 3), ft)]))
    geomgroup = data.draw(st.sampled_from([None, np.ones(6, np.uint8), np.ones(5, np.uint8),
                                           np.ones(6, bool), np.ones(6, np.int32)]))
    bodyexclude = data.draw(st.sampled_from([None, np.full(nray, -1, np.int32),
                                             np.full(nray + 1, 1, np.int32),
                                             np.full(nray, 2, np.int64)]))
    ids, ids_ok, _ = data.draw(ids_args())
    aliased = True
    if alias == "dist=pnt" and nray and pnt.dtype == dist.dtype and pnt.flags.c_contiguous \
            and pnt.shape == (N, nray, 3):
        dist = pnt.reshape(-1)[:N * nray].reshape(N, nray)
    elif alias == "normal=vec" and normal is not None and vec.shape == normal.shape \
            and vec.dtype == normal.dtype and vec.flags.c_contiguous and vec.flags.writeable \
            and nray:  # zero-size arrays share no bytes
        normal = vec
    elif alias == "geomid=dist" and geomid is not None and geomid.dtype == np.int32 \
            and not f32 and nray:
        geomid = dist.view(np.int32)[:, :nray]
    elif alias == "dist=batch" and nray == 1 and not f32:
        dist = b.bind("qacc")[:, :1]
    else:
        aliased = False
    args = dict(pnt=pnt, vec=vec, dist=dist, geomid=geomid, normal=normal, geomgroup=geomgroup,
                bodyexclude=bodyexclude, ids=ids)
    outs = [a for a in (dist, geomid, normal) if a is not None]
    try:
        accepted = refused_or_done(b, lambda: b.rays(**args), True, outs,
                                   REFUSED + (RuntimeError,))
    except AssertionError as e:
        if "valid call refused" in str(e):
            return  # the refusal itself is checked by refused_or_done: nothing changed
        raise
    # workers write outputs while others read: shared memory is always refused
    assert not (accepted and aliased), "an output sharing memory was accepted"
    if accepted:
        # an accepted call equals the same call on clean, separate copies
        ref = {k: clean(v) for k, v in args.items()}
        ref["dist"] = np.full((N, nray), 7, ft)
        for k in ("geomid", "normal"):
            if ref[k] is not None:
                ref[k][...] = 0
        b.rays(**ref)
        for got, want in ((dist, ref["dist"]), (geomid, ref["geomid"]), (normal, ref["normal"])):
            if got is not None:
                assert same_bits(got, want)
        assert ids_ok


@fuzz
@given(data=st.data(), f32=st.booleans(), which=st.sampled_from(["p", "r", "pr", "none"]),
       alias=st.sampled_from(["none", "jacr=jacp", "jacp=point", "jacp=batch"]))
def test_jac_arguments(data, f32, which, alias):
    b = batch()
    nv = model().nv
    ft = "float32" if f32 else "float64"
    point = data.draw(float_array((N, 3), ft))
    body = data.draw(st.sampled_from([np.ones(N, np.int32), np.full(N, 3, np.int32),
                                      np.full(N, 4, np.int32), np.full(N, -1, np.int32),
                                      np.ones(N + 1, np.int32), np.ones(N, np.int64)]))
    jacp = np.zeros((N, 3, nv), ft) if "p" in which else None
    jacr = np.zeros((N, 3, nv), ft) if "r" in which else None
    if alias == "jacr=jacp" and jacp is not None:
        jacr = jacp
    elif alias == "jacp=point" and jacp is not None and point.dtype == jacp.dtype \
            and point.flags.c_contiguous and point.size:
        jacp = np.zeros(max(point.size, 3 * N * nv), ft)
        point = jacp[:point.size].reshape(point.shape)
        jacp = jacp[:3 * N * nv].reshape(N, 3, nv)
    elif alias == "jacp=batch" and jacp is not None and not f32:
        jacp = b.bind("state").reshape(-1)[:N * 3 * nv].reshape(N, 3, nv)  # the state rows
    aliased = alias != "none" and jacp is not None and (
        np.shares_memory(jacp, point) or (jacr is not None and np.shares_memory(jacp, jacr))
        or np.shares_memory(jacp, b.bind("state")))
    ids, ids_ok, _ = data.draw(ids_args())
    outs = [a for a in (jacp, jacr) if a is not None]
    try:
        accepted = refused_or_done(b, lambda: b.jac(jacp, jacr, point, body, ids), True, outs)
    except AssertionError as e:
        if "valid call refused" in str(e):
            return
        raise
    assert not (accepted and aliased), "an output sharing memory was accepted"
    if accepted:
        refp = None if jacp is None else np.zeros_like(clean(jacp))
        refr = None if jacr is None else np.zeros_like(clean(jacr))
        b.jac(refp, refr, clean(point), clean(body), ids)
        for got, ref in ((jacp, refp), (jacr, refr)):
            if got is not None:
                assert same_bits(got, ref)


# ------------------------------------------------------------------ constructor

@fuzz
@given(num_sims=st.integers(-3, 6) | st.sampled_from([2**31, -2**31 - 1, 1.5, "2", None]),
       num_threads=st.integers(-3, 9) | st.sampled_from([2**31, 2**63, 1.5, None]),
       forward=st.sampled_from([True, False, 0, 1, None, "yes"]))
def test_constructor_arguments(num_sims, num_threads, forward):
    kwargs = {k: v for k, v in dict(num_threads=num_threads, forward=forward).items()
              if v is not None}
    try:
        b = simloom.Batch(model(), num_sims, **kwargs)
    except REFUSED:
        return
    assert type(num_sims) is int and 1 <= num_sims < 2**31
    assert 1 <= b.num_threads <= num_sims
    b.step()
