"""expand("hfield_data", asset=True): a terrain per simulation, checked against plain
MuJoCo on one model copy per simulation with its own height-field samples."""

import copy
import pickle

import mujoco
import numpy as np
import pytest

import simloom
from conftest import get_state, same_bits

# a box and a sphere dropped on a bumpy height field; rangefinders look down from
# above the terrain and from the sphere, so sensordata reads the terrain too
TERRAIN_XML = """
<mujoco>
  <asset><hfield name="terrain" nrow="9" ncol="11" size="1.2 1 .4 .1"/></asset>
  <worldbody>
    <geom name="ground" type="hfield" hfield="terrain"/>
    <site name="above" pos=".5 -.4 1.5" zaxis="0 0 -1"/>
    <body name="box" pos=".3 -.2 .8">
      <freejoint/>
      <geom type="box" size=".1 .08 .06"/>
    </body>
    <body name="ball" pos="-.4 .3 .8">
      <freejoint/>
      <geom type="sphere" size=".09"/>
      <site name="under" pos="0 0 -.1" zaxis="0 0 -1"/>
    </body>
  </worldbody>
  <sensor>
    <rangefinder site="above"/>
    <rangefinder site="under"/>
  </sensor>
</mujoco>
"""

N = 5


@pytest.fixture
def terrain():
    return mujoco.MjModel.from_xml_string(TERRAIN_XML)


def terrains(m, n, seed=3):
    """n height fields: the first is the model's own (flat), the others random bumps."""
    rows = np.random.default_rng(seed).uniform(0, 1, (n, m.nhfielddata)).astype(np.float32)
    rows[0] = m.hfield_data
    return rows


def model_copies(m, rows):
    """The oracle: one model per simulation holding its own height field."""
    models = []
    for row in rows:
        ms = copy.copy(m)
        ms.hfield_data[:] = row
        models.append(ms)
    return models


def test_expansion_is_seeded_from_the_model_and_handed_out_again(terrain):
    b = simloom.Batch(terrain, 3)
    a = b.expand("hfield_data", asset=True)
    assert a.shape == (3, terrain.nhfielddata) and a.dtype == np.float32
    assert a.flags.c_contiguous and a.flags.writeable
    assert all(row.tobytes() == terrain.hfield_data.tobytes() for row in a)
    again = b.expand("hfield_data", dtype="float32", asset=True)  # the native dtype, by name
    assert np.shares_memory(again, a)


@pytest.mark.parametrize("name, dtype, asset, message", [
    # without asset=True, asset data is refused as before, hfield_data included
    ("hfield_data", None, False, "hfield_data is asset data"),
    ("mesh_vert", None, False, "mesh_vert is asset data"),
    # asset=True is for hfield_data only, asset data or not
    ("hfield_size", None, True, "hfield_size cannot be expanded with asset=True: only hfield_data"),
    ("tex_data", None, True, "tex_data cannot be expanded with asset=True: only hfield_data"),
    ("body_mass", None, True, "body_mass cannot be expanded with asset=True: only hfield_data"),
    # hfield_data is natively float32: no other dtype
    ("hfield_data", "float64", True, "hfield_data cannot be float64"),
    ("hfield_data", np.int32, True, "hfield_data cannot be int32"),
])
def test_refusals(terrain, name, dtype, asset, message):
    b = simloom.Batch(terrain, 2)
    with pytest.raises(ValueError) as info:
        b.expand(name, dtype, asset=asset)
    assert str(info.value).startswith(message)
    if asset and "only hfield_data" in message:
        assert "compiled from it" in str(info.value)  # says why


def test_asset_rule_holds_after_the_expansion_exists(terrain):
    b = simloom.Batch(terrain, 2)
    b.expand("hfield_data", asset=True)
    with pytest.raises(ValueError, match="^hfield_data is asset data$"):
        b.expand("hfield_data")
    b.expand("body_mass")
    with pytest.raises(ValueError, match="body_mass cannot be expanded with asset=True"):
        b.expand("body_mass", asset=True)


def step_both(b, models, datas, nstep):
    b.step(nstep=nstep)
    for ms, d in zip(models, datas):
        mujoco.mj_step(ms, d, nstep)


def assert_same_as_oracle(b, models, datas):
    for s, (ms, d) in enumerate(zip(models, datas)):
        assert b.bind("state")[s].tobytes() == get_state(ms, d).tobytes(), s
        assert b.bind("sensordata")[s].tobytes() == d.sensordata.tobytes(), s


@pytest.mark.parametrize("threads", [1, 3])
def test_every_simulation_lands_on_its_own_terrain(terrain, threads):
    b = simloom.Batch(terrain, N, num_threads=threads)
    b.bind("sensordata")   # a derived field is filled by the calls after its bind
    rows = terrains(terrain, N)
    b.expand("hfield_data", asset=True)[:] = rows
    models = model_copies(terrain, rows)
    datas = [mujoco.MjData(ms) for ms in models]
    b.forward()
    for ms, d in zip(models, datas):
        mujoco.mj_forward(ms, d)
    assert_same_as_oracle(b, models, datas)   # the rangefinder above sees each terrain at once
    assert len({row.tobytes() for row in b.bind("sensordata")}) == N
    touched = False
    for nstep in (200, 150):
        step_both(b, models, datas, nstep)
        assert_same_as_oracle(b, models, datas)
        touched |= all(d.ncon > 0 for d in datas)
    assert touched   # the bodies lie on the terrain, not above it
    assert len({row.tobytes() for row in b.bind("qpos")}) == N

    # a new terrain between steps is seen by the next call
    rows[2] = rows[3][::-1]
    b.expand("hfield_data", asset=True)[2] = rows[2]
    models[2].hfield_data[:] = rows[2]
    step_both(b, models, datas, 50)
    assert_same_as_oracle(b, models, datas)

    # reset: qpos0 over the new terrain, rangefinders included
    b.reset()
    for ms, d in zip(models, datas):
        mujoco.mj_resetData(ms, d)
        mujoco.mj_forward(ms, d)
    assert_same_as_oracle(b, models, datas)


def test_rays_hit_each_simulations_terrain(terrain):
    b = simloom.Batch(terrain, N, num_threads=2)
    rows = terrains(terrain, N, seed=5)
    b.expand("hfield_data", asset=True)[:] = rows
    grid = np.stack(np.meshgrid(np.linspace(-1, 1, 4), np.linspace(-.9, .9, 3)), -1).reshape(-1, 2)
    pnt = np.zeros((N, len(grid), 3))
    pnt[:, :, :2], pnt[:, :, 2] = grid, 2.0
    vec = np.broadcast_to([0.0, 0.0, -1.0], pnt.shape).copy()
    dist = np.empty(pnt.shape[:2])
    geomid = np.empty(pnt.shape[:2], np.int32)
    b.rays(pnt, vec, dist, geomid=geomid)
    for s, ms in enumerate(model_copies(terrain, rows)):
        d = mujoco.MjData(ms)
        mujoco.mj_kinematics(ms, d)
        for i in range(len(grid)):
            gid = np.array([-1], np.int32)
            expected = mujoco.mj_ray(ms, d, pnt[s, i], vec[s, i], None, True, -1, gid)
            assert same_bits(dist[s, i], expected) and geomid[s, i] == gid[0], (s, i)
    assert (geomid == 0).any() and len({row.tobytes() for row in dist}) == N


def test_set_const_keeps_the_terrain_rows(terrain):
    b = simloom.Batch(terrain, N, num_threads=2)
    b.bind("sensordata")
    rows = terrains(terrain, N)
    hfield = b.expand("hfield_data", asset=True)
    hfield[:] = rows
    mass = b.expand("body_mass")
    mass[:, 1] *= np.linspace(0.5, 2, N)
    b.set_const()
    assert same_bits(hfield, rows)
    models = model_copies(terrain, rows)
    for s, ms in enumerate(models):
        ms.body_mass[:] = mass[s]
        mujoco.mj_setConst(ms, mujoco.MjData(ms))
        assert same_bits(b.expand("body_subtreemass")[s], ms.body_subtreemass)
    datas = [mujoco.MjData(ms) for ms in models]
    step_both(b, models, datas, 300)
    assert_same_as_oracle(b, models, datas)


def test_pickle_keeps_the_rows_and_steps_on_alike(terrain):
    b = simloom.Batch(terrain, N, num_threads=2)
    b.expand("hfield_data", asset=True)[:] = terrains(terrain, N)
    b.bind("sensordata")
    b.step(nstep=100)
    c = pickle.loads(pickle.dumps(b))
    assert same_bits(c.expand("hfield_data", asset=True), b.expand("hfield_data", asset=True))
    with pytest.raises(ValueError, match="^hfield_data is asset data$"):
        c.expand("hfield_data")
    for x in (b, c):
        x.step(nstep=200)
    assert same_bits(c.bind("state"), b.bind("state"))
    assert same_bits(c.bind("sensordata"), b.bind("sensordata"))


def test_a_pickle_with_another_asset_expansion_is_refused(terrain):
    testing = __import__("conftest").load_testing_module()
    b = simloom.Batch(terrain, 2, num_threads=1)
    b.expand("hfield_data", asset=True)
    blob = b.__getstate__()
    # a name of the same length, so that only the name changes
    assert blob.count(b"hfield_data") == 1
    forged = testing.reseal(blob.replace(b"hfield_data", b"hfield_nrow"))
    fresh = simloom.Batch.__new__(simloom.Batch)
    with pytest.raises(ValueError, match="not an intact simloom Batch pickle: hfield_nrow is asset data"):
        fresh.__setstate__(forged)


def stepped_terrain(batch, nstep):
    batch.step(nstep=nstep)
    return np.array(batch.bind("state"))


@pytest.mark.no_tsan("ThreadSanitizer cannot start threads in a child forked from a multi-threaded process")
def test_a_forked_child_steps_on_the_same_terrains(terrain):
    from test_fork import in_child
    b = simloom.Batch(terrain, N, num_threads=3)
    b.expand("hfield_data", asset=True)[:] = terrains(terrain, N)
    b.step(nstep=50)   # the workers exist and have run
    child = in_child(stepped_terrain, b, 250)
    assert same_bits(child, stepped_terrain(b, 250))
