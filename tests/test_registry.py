"""The field tables against MuJoCo's own Python bindings, the hand-written
per-row facts, the name rules and the lookup messages."""

import ctypes
import re

import mujoco
import numpy as np
import pytest

import simloom
from conftest import gym_model, mujoco_test_model, load_testing_module

_testing = load_testing_module()

Batch = simloom.Batch

FLOAT64, FLOAT32, INT32, UINT8, BOOL, UNSUPPORTED = range(6)
NUMPY = {FLOAT64: np.float64, FLOAT32: np.float32, INT32: np.int32, UINT8: np.uint8,
         BOOL: np.bool_}

# mocap bodies, user data, sensors, tendons, equality constraints, a keyframe
SMALL_XML = """
<mujoco>
  <size nuserdata="3" nuser_body="{nuser_body}" nuser_sensor="2"/>
  <worldbody>
    <geom type="plane" size="2 2 .1"/>
    <body name="target" mocap="true" pos="0 0 1">
      <geom type="sphere" size=".05" contype="0" conaffinity="0"/>
    </body>
    <body name="pad" mocap="true" pos="1 0 0"/>
    <body name="ball" pos="0 0 .5">
      <freejoint/>
      <geom type="sphere" size=".1"/>
      <site name="s1"/>
    </body>
    <body name="arm" pos=".5 0 1">
      <joint name="hinge" axis="0 1 0" limited="true" range="-1 1"/>
      <geom type="capsule" fromto="0 0 0 .3 0 0" size=".03"/>
      <site name="s2" pos=".3 0 0"/>
    </body>
  </worldbody>
  <tendon>
    <spatial name="t" limited="true" range="0 2"><site site="s1"/><site site="s2"/></spatial>
    <fixed name="f"><joint joint="hinge" coef="1"/></fixed>
  </tendon>
  <equality>
    <weld body1="target" body2="ball" active="false"/>
    <joint joint1="hinge" polycoef="0 1 0 0 0"/>
  </equality>
  <actuator>
    <motor joint="hinge" ctrllimited="true" ctrlrange="-1 1"/>
    <position tendon="f" kp="3"/>
  </actuator>
  <sensor>
    <accelerometer site="s1"/>
    <tendonpos tendon="t"/>
    <jointpos joint="hinge"/>
  </sensor>
  <keyframe><key qpos="0 0 .6 1 0 0 0 .2" mpos="0 0 1 1 0 0"/></keyframe>
</mujoco>
"""


def small_model(nuser_body=2):
    return mujoco.MjModel.from_xml_string(SMALL_XML.format(nuser_body=nuser_body))


MODELS = {
    "humanoid": lambda: gym_model("humanoid"),
    "ant": lambda: gym_model("ant"),
    "pusher": lambda: gym_model("pusher"),
    "mujoco testdata": mujoco_test_model,
    "small": small_model,
}


def per_sim_shape(row):
    return {0: (), 1: (row["rows"],), 2: (row["rows"], row["cols"])}[row["ndim"]]


def by_name(rows):
    return {r["name"]: r for r in rows}


@pytest.fixture(scope="module")
def hopper():
    return gym_model("hopper")


@pytest.fixture(scope="module")
def tables(hopper):
    return by_name(_testing.data_fields(hopper._address)), by_name(
        _testing.model_fields(hopper._address))


# ---------------------------------------------------------------- composition

def test_row_counts(tables):
    data, model = tables
    options = {n for n, r in model.items() if r["name"] in OPTIONS}
    assert len(data) == 97
    assert len(model) == 516 and len(options) == 29
    assert sum(not r["is_asset"] for r in model.values()) == 438
    arrays = [r for n, r in model.items() if n not in options]
    types = [r["elem_type"] for r in arrays]
    assert [types.count(t) for t in range(6)] == [152, 36, 271, 5, 18, 5]
    assert [r["ndim"] for r in arrays].count(1) == 349
    assert [r["ndim"] for r in arrays].count(2) == 138
    assert sum(r["is_asset"] for r in arrays) == 78


# name: (rows, ndim, element type); cols is 1 for all of them
OPTIONS = {
    "timestep": (1, 0, FLOAT64), "impratio": (1, 0, FLOAT64), "tolerance": (1, 0, FLOAT64),
    "ls_tolerance": (1, 0, FLOAT64), "noslip_tolerance": (1, 0, FLOAT64),
    "ccd_tolerance": (1, 0, FLOAT64), "sleep_tolerance": (1, 0, FLOAT64),
    "gravity": (3, 1, FLOAT64), "wind": (3, 1, FLOAT64), "magnetic": (3, 1, FLOAT64),
    "density": (1, 0, FLOAT64), "viscosity": (1, 0, FLOAT64), "o_margin": (1, 0, FLOAT64),
    "o_solref": (2, 1, FLOAT64), "o_solimp": (5, 1, FLOAT64), "o_friction": (5, 1, FLOAT64),
    "integrator": (1, 0, INT32), "cone": (1, 0, INT32), "jacobian": (1, 0, INT32),
    "solver": (1, 0, INT32), "iterations": (1, 0, INT32), "ls_iterations": (1, 0, INT32),
    "noslip_iterations": (1, 0, INT32), "ccd_iterations": (1, 0, INT32),
    "disableflags": (1, 0, INT32), "enableflags": (1, 0, INT32),
    "disableactuator": (1, 0, INT32), "sdf_initpoints": (1, 0, INT32),
    "sdf_iterations": (1, 0, INT32),
}

INPUTS = {"time", "qpos", "qvel", "act", "history", "qacc_warmstart", "ctrl", "qfrc_applied",
          "xfrc_applied", "eq_active", "mocap_pos", "mocap_quat", "userdata", "plugin_state",
          "warning"}

MODEL_BOOL = {
    "jnt_limited", "jnt_actfrclimited", "jnt_actgravcomp", "light_castshadow", "light_active",
    "flex_internal", "flex_rigid", "flexedge_rigid", "flex_centered", "flex_flatskin",
    "mat_texuniform", "eq_active0", "tendon_limited", "tendon_actfrclimited",
    "actuator_actlimited", "actuator_actearly", "actuator_forcelimited", "actuator_ctrllimited"}
MODEL_UINT8 = {"body_simple", "body_sameframe", "geom_sameframe", "site_sameframe", "tex_data"}
# name: element size
MODEL_UNSUPPORTED = {"tex_adr": 8, "plugin_attr": 1, "text_data": 1, "names": 1, "paths": 1}


def names_of(table, elem_type):
    return {n for n, r in table.items() if r["elem_type"] == elem_type}


def test_hand_written_row_facts(tables):
    data, model = tables
    for name, (rows, ndim, t) in OPTIONS.items():
        r = model[name]
        assert (r["rows"], r["cols"], r["ndim"], r["elem_type"]) == (rows, 1, ndim, t), name
        assert r["elem_size"] == (8 if t == FLOAT64 else 4) and not r["is_asset"], name
    assert names_of(model, BOOL) == MODEL_BOOL
    assert names_of(model, UINT8) == MODEL_UINT8
    assert {n: model[n]["elem_size"] for n in names_of(model, UNSUPPORTED)} == MODEL_UNSUPPORTED
    assert names_of(data, BOOL) == {"eq_active", "bvh_active"} and not names_of(data, UINT8)
    assert names_of(data, UNSUPPORTED) == {"plugin_data"}
    assert data["plugin_data"]["elem_size"] == 8
    assert {n for n, r in data.items() if r["is_input"]} == INPUTS
    assert not any(r["is_asset"] for r in data.values())
    assert not any(r["is_input"] for r in model.values())
    time, warning = data["time"], data["warning"]
    assert (time["rows"], time["cols"], time["ndim"], time["elem_type"]) == (1, 1, 0, FLOAT64)
    assert (warning["rows"], warning["cols"], warning["ndim"], warning["elem_type"]) == (
        mujoco.mjtWarning.mjNWARNING.value, 2, 2, INT32)
    asset = {n for n, r in model.items() if r["is_asset"]}
    assert asset == {n for n in model if re.match(r"(mesh|skin|tex|hfield|bvh|oct)_", n)}
    assert not asset & {"body_bvhadr", "flex_bvhadr", "geom_dataid", "name_meshadr",
                        "light_texid", "mat_texid"}


# ---------------------------------------------------------------- differential

def check_against_bindings(rows, owner, fallback=None):
    """Compares every row with the attribute of the same name; returns the rows
    that the bindings do not offer as an array of their own."""
    special = []
    for r in rows:
        name = r["name"]
        obj = owner if hasattr(owner, name) else fallback
        value = getattr(obj, name)
        if not isinstance(value, np.ndarray) or r["elem_type"] == UNSUPPORTED:
            special.append((r, value))
            continue
        assert value.shape == per_sim_shape(r), name
        assert value.itemsize == r["elem_size"], name
        assert value.dtype == NUMPY[r["elem_type"]], name
        if value.size:
            assert value.ctypes.data == r["address"], name
    return special


def read_at(address, ctype, count=1):
    return np.ctypeslib.as_array((ctype * count).from_address(address)).copy()


@pytest.mark.parametrize("name", MODELS)
def test_data_table_matches_mjdata(name):
    m = MODELS[name]()
    d = mujoco.MjData(m)
    mujoco.mj_forward(m, d)
    rows = _testing.data_fields(m._address, d._address)
    special = {r["name"]: (r, v) for r, v in check_against_bindings(rows, d)}
    assert set(special) == {"time", "warning", "plugin_data"}

    d.time = 1.25
    assert read_at(special["time"][0]["address"], ctypes.c_double)[0] == 1.25
    d.warning.number[:] = np.arange(7) + 10
    d.warning.lastinfo[:] = -np.arange(7)
    w = read_at(special["warning"][0]["address"], ctypes.c_int32, 14).reshape(7, 2)
    assert np.array_equal(w, np.stack([d.warning.lastinfo, d.warning.number], axis=1))
    row, value = special["plugin_data"]
    assert value.shape == per_sim_shape(row) and value.itemsize == row["elem_size"] == 8


@pytest.mark.parametrize("name", MODELS)
def test_model_table_matches_mjmodel(name):
    m = MODELS[name]()
    rows = _testing.model_fields(m._address)
    special = {r["name"]: (r, v) for r, v in check_against_bindings(rows, m, m.opt)}
    assert set(special) == set(OPTIONS) - {
        n for n, (_, ndim, _) in OPTIONS.items() if ndim == 1} | set(MODEL_UNSUPPORTED)

    # scalar options: a value written through the bindings is at our address
    for n, (r, _) in special.items():
        if n in OPTIONS:
            ctype = ctypes.c_double if r["elem_type"] == FLOAT64 else ctypes.c_int32
            mark = 0.0375 if r["elem_type"] == FLOAT64 else 12345
            old = getattr(m.opt, n)
            setattr(m.opt, n, mark)
            assert read_at(r["address"], ctype)[0] == mark, n
            setattr(m.opt, n, old)
    # unsupported rows: same element size and the same bytes
    for n in MODEL_UNSUPPORTED:
        r, value = special[n]
        raw = value if isinstance(value, bytes) else np.asarray(value).tobytes()
        assert len(raw) == r["rows"] * r["cols"] * r["elem_size"], n
        if raw:
            assert ctypes.string_at(r["address"], len(raw)) == raw, n


# ---------------------------------------------------------------- model sizes

@pytest.mark.parametrize("nuser_body", [0, 1, 3])
def test_column_count_from_a_model_size_keeps_its_axis(nuser_body):
    m = small_model(nuser_body)
    b = Batch(m, 2, 1)
    assert b.expand("body_user").shape == (2, m.nbody, nuser_body)
    assert b.expand("key_mpos").shape == (2, 1, 3 * m.nmocap)
    assert b.expand("key_qpos").shape == (2, 1, m.nq)
    assert b.expand("sensor_user").shape == (2, m.nsensor, 2)
    r = by_name(_testing.model_fields(m._address))["body_user"]
    assert (r["ndim"], r["cols"]) == (2, nuser_body)


def test_shapes_of_small_sizes(hopper):
    b = Batch(hopper, 3, 1)
    assert b.bind("mocap_pos").shape == (3, 0, 3) and b.bind("mocap_quat").shape == (3, 0, 4)
    assert b.bind("act").shape == (3, 0) and b.bind("act_dot").shape == (3, 0)
    assert b.bind("xfrc_applied").shape == (3, hopper.nbody, 6)
    assert b.expand("key_mpos").shape == (3, 0, 0)
    assert b.bind("time").shape == (3,) and b.bind("time").dtype == np.float64
    assert b.bind("warning").shape == (3, 7, 2) and b.bind("warning").dtype == np.int32
    assert b.expand("timestep").shape == (3,) and b.expand("o_solimp").shape == (3, 5)
    assert b.expand("enableflags").dtype == np.int32
    assert b.bind("eq_active").dtype == np.bool_ and b.expand("body_simple").dtype == np.uint8


@pytest.mark.parametrize("which,size,field", [
    ("data", "nbody", None),
    ("data", "nv", None),
    ("model", "nuser_body", "body_user"),
    ("model", "nmocap", None),    # key_mpos: 3 x nmocap overflows first
])
def test_sizes_beyond_32_bits_are_refused(hopper, which, size, field):
    fits = 2**31 - 1 if size != "nmocap" else (2**31 - 1) // 4
    rows = _testing.resized_table(hopper._address, which, size, fits)
    assert len(rows) == (97 if which == "data" else 516)
    with pytest.raises(RuntimeError, match=r"^field (\w+) is too large") as e:
        _testing.resized_table(hopper._address, which, size, 2**31)
    named = re.match(r"field (\w+)", str(e.value)).group(1)
    if field:
        assert named == field
    else:
        table = by_name(_testing.data_fields(hopper._address) if which == "data"
                        else _testing.model_fields(hopper._address))
        assert named in table


# ---------------------------------------------------------------- name rules

@pytest.mark.parametrize("name,asset", [
    ("mesh_vert", True), ("tex_data", True), ("bvh_aabb", True), ("oct_coeff", True),
    ("hfield_size", True), ("skin_face", True), ("mesh_", True),
    ("body_bvhadr", False), ("geom_dataid", False), ("mesh", False), ("name_meshadr", False),
    ("Mesh_vert", False), ("", False), ("tex", False),
])
def test_is_asset_field(name, asset):
    assert _testing.is_asset_field(name) is asset


@pytest.mark.parametrize("name", sorted(INPUTS))
def test_is_input_field(name):
    assert _testing.is_input_field(name)
    for near in (name.upper(), name + " ", name + "0", name[:-1]):
        assert not _testing.is_input_field(near)
    for other in ("qacc", "state", "qpos0", ""):
        assert not _testing.is_input_field(other)


def test_dtype_name():
    assert [_testing.dtype_name(c) for c in range(-1, 7)] == [
        "", "float64", "float32", "int32", "uint8", "bool", "", ""]


# ---------------------------------------------------------------- lookup

def data_hint(n):
    return f'{n} is an mjData field; use bind("{n}")'


def model_hint(n):
    return f'{n} is an mjModel field; use expand("{n}")'


@pytest.mark.parametrize("method,name,message", [
    ("bind", "body_pos", model_hint("body_pos")),
    ("bind", "qpos0", model_hint("qpos0")),
    ("bind", "names", model_hint("names")),
    ("bind", "tex_data", model_hint("tex_data")),
    ("bind", "gravity", model_hint("gravity")),
    ("bind", "QPOS", "unknown field QPOS"),
    ("bind", "qpos ", "unknown field qpos "),
    ("bind", "efc_force", "unknown field efc_force"),
    ("bind", "contact", "unknown field contact"),
    ("bind", "energy", "unknown field energy"),
    ("bind", "", "unknown field "),
    ("bind", "plugin_data", "unsupported element type in plugin_data"),
    ("expand", "qpos", data_hint("qpos")),
    ("expand", "plugin_data", data_hint("plugin_data")),
    ("expand", "time", data_hint("time")),
    ("expand", "stat", "unknown field stat"),
    ("expand", "nq", "unknown field nq"),
    ("expand", "Gravity", "unknown field Gravity"),
    ("expand", "opt", "unknown field opt"),
    ("expand", "names", "unsupported element type in names"),
    ("expand", "paths", "unsupported element type in paths"),
    ("expand", "text_data", "unsupported element type in text_data"),
    ("expand", "plugin_attr", "unsupported element type in plugin_attr"),
    ("expand", "tex_adr", "unsupported element type in tex_adr"),
])
def test_lookup_messages(hopper, method, name, message):
    b = Batch(hopper, 2, 1)
    with pytest.raises(ValueError) as e:
        getattr(b, method)(name)
    assert str(e.value) == message
    # the same text straight from the registry
    with pytest.raises(ValueError) as e:
        _testing.lookup_field(hopper._address, "data" if method == "bind" else "model", name)
    assert str(e.value) == message


def test_names_in_both_tables_and_plain_finds(hopper):
    b = Batch(hopper, 2, 1)
    assert b.bind("plugin").shape == (2, 0) and b.bind("plugin").dtype == np.int32
    assert b.expand("plugin").shape == (2, 0) and b.expand("plugin").dtype == np.int32
    assert b.expand("names_map").dtype == np.int32
    assert b.expand("name_bodyadr").shape == (2, hopper.nbody)
    for which, name in [("data", "plugin"), ("model", "plugin"), ("model", "mesh_vert"),
                        ("data", "time"), ("model", "enableflags")]:
        assert _testing.lookup_field(hopper._address, which, name) == name
