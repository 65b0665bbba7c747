"""Batch.rollout: control sequences in one call, equal to mujoco.rollout and to K step calls."""

import mujoco
import numpy as np
import pytest
from mujoco import rollout as mujoco_rollout

import simloom
from conftest import gym_model, mujoco_test_model, random_states, same_bits
from test_failures import BOX

FULLPHYSICS = mujoco.mjtState.mjSTATE_FULLPHYSICS


def started(m, n, **kwargs):
    b = simloom.Batch(m, n, num_threads=3, **kwargs)
    states = random_states(m, n, seed=4)
    b.bind("state")[:] = states
    return b, states


def controls(m, n, k, dtype=np.float64):
    return np.random.default_rng(7).uniform(-1, 1, (n, k, m.nu)).astype(dtype)


@pytest.mark.parametrize("model", [lambda: gym_model("hopper"), lambda: gym_model("ant"),
                                   mujoco_test_model])  # the last has sensors and actuator states
def test_equals_mujoco_rollout(model):
    m = model()
    n, k = 6, 15
    b, states = started(m, n)
    ctrl = controls(m, n, k)
    # mujoco.rollout starts from full-physics states with the warmstart given apart
    d = mujoco.MjData(m)
    initial = np.empty((n, mujoco.mj_stateSize(m, FULLPHYSICS)))
    warmstart = np.empty((n, m.nv))
    for i, row in enumerate(states):
        mujoco.mj_setState(m, d, row, mujoco.mjtState.mjSTATE_INTEGRATION)
        mujoco.mj_getState(m, d, initial[i], FULLPHYSICS)
        warmstart[i] = d.qacc_warmstart
    state, sensordata = mujoco_rollout.rollout(m, d, initial, ctrl, initial_warmstart=warmstart)

    out = b.rollout(ctrl, record=("state", "sensordata", "qpos"))
    ours = out["state"][:, :, :initial.shape[1]]  # full physics leads the integration state
    assert same_bits(ours, state) and same_bits(out["sensordata"], sensordata)
    assert same_bits(out["qpos"], out["state"][:, :, 1:1 + m.nq])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("options", [dict(nstep=1), dict(nstep=3, forward=True),
                                     dict(nstep=2, rne_post_constraint=True)])
def test_equals_step_calls(options, dtype):
    """The rows advance as K calls of step with ctrl written before each."""
    options = dict(options)
    nstep = options.pop("nstep")
    m = gym_model("ant")
    n, k = 5, 6
    ids = np.array([0, 2, 3])
    a, _ = started(m, n, **options)
    b, _ = started(m, n, **options)
    ctrl = controls(m, len(ids), k, dtype)
    record = ("state", "cfrc_ext", "xpos", "bvh_active", "warning")
    xpos = a.bind("xpos")  # a bound copy is refreshed by the rollout as by step
    out = a.rollout(ctrl, ids=ids, nstep=nstep, record=record)

    b_ctrl = b.bind("ctrl", dtype=np.float32) if dtype == np.float32 else b.bind("ctrl")
    bound = {name: b.bind(name) for name in record}  # derived copies fill from the next call
    for step in range(k):
        b_ctrl[ids] = ctrl[:, step]
        b.step(ids, nstep=nstep)
        for name in record:
            expected = bound[name][ids]
            assert np.array_equal(out[name][:, step], expected), (name, step)
            assert out[name].dtype == expected.dtype
    assert same_bits(a.bind("state"), b.bind("state"))
    assert same_bits(xpos, b.bind("xpos"))


def test_preallocated_outputs_are_filled_and_returned():
    m = gym_model("hopper")
    b, _ = started(m, 4)
    ctrl = controls(m, 4, 3)
    qpos = np.full((4, 3, m.nq), np.nan)
    out = b.rollout(ctrl, record=("qpos", "qvel"), out={"qpos": qpos})
    assert out["qpos"] is qpos and not np.isnan(qpos).any()
    assert out["qvel"].shape == (4, 3, m.nv)
    # an output over ctrl's bytes, or the batch's own, is refused
    shared = np.zeros(4 * 3 * m.nq)
    with pytest.raises(ValueError, match="qpos shares memory with ctrl"):
        b.rollout(shared[:4 * 3 * m.nu].reshape(4, 3, m.nu), record=("qpos",),
                  out={"qpos": shared.reshape(4, 3, m.nq)})
    # no control steps: nothing runs, the arrays are empty
    empty = b.rollout(np.zeros((4, 0, m.nu)))
    assert empty["qpos"].shape == (4, 0, m.nq)


@pytest.mark.parametrize("call, message", [
    (lambda b, c: b.rollout(c[:, :, :1]), "ctrl must have shape"),
    (lambda b, c: b.rollout(c[:3]), "ctrl must have shape"),
    (lambda b, c: b.rollout(c.astype(np.int32)), "float64 or float32"),
    (lambda b, c: b.rollout(c[:, ::2]), "C-contiguous"),
    (lambda b, c: b.rollout(c, nstep=0), "nstep must be >= 1"),
    (lambda b, c: b.rollout(c, record=("qpos", "qpos")), "twice"),
    (lambda b, c: b.rollout(c, record=("body_mass",)), "body_mass"),
    (lambda b, c: b.rollout(c, record=("qpos",), out={"qpos": np.zeros((4, 5, 2))}),
     "qpos must be a C-contiguous CPU float64 array of shape"),
    # an out array for a name not recorded would be left untouched
    (lambda b, c: b.rollout(c, out={"sensordata": np.zeros((4, 5, 0))}),
     "out names sensordata, which record does not"),
    (lambda b, c: b.rollout(c, record=("state",), out={"qpos": np.zeros((4, 5, 8))}),
     "out names qpos, which record does not"),
])
def test_refused_arguments_change_nothing(call, message):
    m = gym_model("hopper")
    b, _ = started(m, 4)
    ctrl = controls(m, 4, 5)
    before = b.bind("state").copy()
    with pytest.raises((ValueError, KeyError), match=message):
        call(b, ctrl)
    assert same_bits(b.bind("state"), before)


def test_a_failing_simulation_keeps_its_rows_and_the_others_run():
    m = mujoco.MjModel.from_xml_string(BOX)
    n, k = 5, 4
    b = simloom.Batch(m, n, num_threads=2)
    qpos = b.bind("qpos")
    qpos[[1, 3], 2] = 0.1  # on the floor: collision detection overflows the arena
    before = b.bind("state").copy()
    with pytest.raises(simloom.SimulationError) as error:
        b.rollout(np.zeros((n, k, 0)), record=("state",))
    assert list(error.value.failed) == [1, 3]
    assert same_bits(b.bind("state")[[1, 3]], before[[1, 3]])
    reference = simloom.Batch(m, 3)
    reference.bind("state")[:] = before[[0, 2, 4]]
    reference.step(nstep=k)
    assert same_bits(b.bind("state")[[0, 2, 4]], reference.bind("state"))
