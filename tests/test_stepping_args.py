"""Argument checks of step and reset: messages, their order, and that a refused call changes nothing."""

import mujoco
import numpy as np
import pytest

import simloom
from conftest import SequentialMujoco, gym_model, on_device, random_states, same_bits

N = 6
NSTEP = 3
BAD_IDS = np.array([1, 0], dtype=np.int32)

SHAPE = "history must have shape (sims, nstep, nstate)"
DTYPE = "history must be float64"
LAYOUT = "history must be a C-contiguous CPU array"


@pytest.fixture(scope="module")
def model():
    return gym_model("half_cheetah")


@pytest.fixture
def batch(model):
    b = simloom.Batch(model, N, num_threads=2)
    b.bind("state")[:] = random_states(model, N)
    return b


def refused(batch, call, error, message):
    before = batch.bind("state").copy()
    with pytest.raises(error) as err:
        call()
    assert str(err.value) == message
    assert same_bits(batch.bind("state"), before)


def fortran(shape, dtype=np.float64):
    return np.asfortranarray(np.zeros(shape, dtype=dtype))


@pytest.mark.parametrize("make_history, ids, message", [
    # shape first, then dtype, then device and layout
    (lambda s: np.zeros((N, NSTEP, s)), np.array([0, 2], dtype=np.int32), SHAPE),
    (lambda s: np.zeros((N, NSTEP + 1, s)), None, SHAPE),
    (lambda s: np.zeros((N, NSTEP * s)), None, SHAPE),
    (lambda s: np.zeros((N, NSTEP, s + 1), dtype=np.float32), None, SHAPE),
    (lambda s: np.zeros((N, NSTEP, s), dtype=np.float32), None, DTYPE),
    (lambda s: np.zeros((N, NSTEP, s), dtype=np.int64), None, DTYPE),
    (lambda s: fortran((N, NSTEP, s), np.float32), None, DTYPE),
    (lambda s: fortran((N, NSTEP, s)), None, LAYOUT),
    (lambda s: np.zeros((N, 2 * NSTEP, s))[:, ::2], None, LAYOUT),
    (lambda s: on_device(np.zeros((N, NSTEP, s))), None, LAYOUT),
])
def test_history_checks(batch, make_history, ids, message):
    history = make_history(batch.nstate)
    refused(batch, lambda: batch.step(ids, nstep=NSTEP, history=history), ValueError, message)


def test_history_layouts_that_pass(model, batch):
    before = batch.bind("state").copy()
    # a dimension of extent 1 may have any stride
    wide = np.full((3, NSTEP, batch.nstate), np.nan)
    one = wide[::3]
    assert one.shape[0] == 1 and one.strides[0] == 3 * one[0].nbytes
    batch.step(np.array([4], dtype=np.int64), nstep=NSTEP, history=one)
    assert same_bits(one, SequentialMujoco(model, before).step(NSTEP, ids=[4]))
    # an empty selection takes an empty history and runs nothing
    batch.step(np.array([], dtype=np.int32), nstep=NSTEP,
               history=np.zeros((0, NSTEP, batch.nstate)))
    assert same_bits(np.delete(batch.bind("state"), 4, 0), np.delete(before, 4, 0))


def test_read_only_history_is_a_type_error(batch):
    history = np.zeros((N, 1, batch.nstate))
    history.flags.writeable = False
    with pytest.raises(TypeError):
        batch.step(history=history)


@pytest.mark.parametrize("call, message", [
    # nstep before ids, ids before history, keyframe before ids
    (lambda b: b.step(nstep=0), "nstep must be >= 1"),
    (lambda b: b.step(BAD_IDS, nstep=-3), "nstep must be >= 1"),
    (lambda b: b.step(BAD_IDS, nstep=0, history=np.zeros(1)), "nstep must be >= 1"),
    (lambda b: b.step(BAD_IDS, history=np.zeros(1)), "ids must be sorted, unique and in range"),
    (lambda b: b.reset(keyframe=-2), "keyframe out of range"),
    (lambda b: b.reset(keyframe=0), "keyframe out of range"),
    (lambda b: b.reset(BAD_IDS, keyframe=5), "keyframe out of range"),
])
def test_check_order(batch, call, message):
    refused(batch, lambda: call(batch), ValueError, message)


@pytest.mark.parametrize("call", [
    lambda b: b.step(nstep=1.0),
    lambda b: b.step(nstep=2**31),
    lambda b: b.reset(keyframe=-2**31 - 1),
])
def test_integer_arguments_are_not_converted(batch, call):
    with pytest.raises(TypeError):
        call(batch)


def test_step_defaults_and_numpy_integers(model, batch):
    before = batch.bind("state").copy()
    oracle = SequentialMujoco(model, before)
    batch.step()
    batch.step(nstep=np.int64(2))
    oracle.step(3)
    assert same_bits(batch.bind("state"), oracle.states())


def test_last_keyframe_is_accepted_and_nkey_is_not():
    m = mujoco.MjModel.from_xml_string("""
    <mujoco>
      <worldbody><body><joint type="slide"/><geom size=".1"/></body></worldbody>
      <keyframe><key qpos="0.1"/><key qpos="0.2"/></keyframe>
    </mujoco>""")
    b = simloom.Batch(m, 2)
    b.reset(keyframe=1)
    assert (b.bind("qpos") == 0.2).all()
    refused(b, lambda: b.reset(keyframe=2), ValueError, "keyframe out of range")
