"""ids: which simulations a call runs, and the refusals of bad selections."""

import mujoco
import numpy as np
import pytest

import simloom
from simloom._rules import parse_ids
from conftest import SequentialMujoco, gym_model, on_device, random_states, same_bits

N = 10


@pytest.fixture(scope="module")
def model():
    return gym_model("hopper")


@pytest.fixture
def batch(model):
    b = simloom.Batch(model, N, num_threads=3)
    b.bind("state")[:] = random_states(model, N)
    return b


def read_only(a):
    a.flags.writeable = False
    return a


def mask(*true):
    m = np.zeros(N, dtype=bool)
    m[list(true)] = True
    return m


@pytest.mark.parametrize("ids, selected", [
    (None, list(range(N))),
    (np.array([0, 2], dtype=np.int32), [0, 2]),
    (np.array([0, 2], dtype=np.int64), [0, 2]),
    (np.array([1, 4, 9], dtype=np.int64), [1, 4, 9]),
    (mask(3, 5, 6), [3, 5, 6]),
    (mask(), []),
    (np.array([], dtype=np.int32), []),
    (np.array([], dtype=np.float64), []),
    (np.array([], dtype=np.uint8), []),
])
def test_only_selected_simulations_run(model, batch, ids, selected):
    before = batch.bind("state").copy()
    oracle = SequentialMujoco(model, before)
    history = np.full((len(selected), 2, batch.nstate), np.nan)

    batch.step(ids, nstep=2, history=history)

    # history slabs follow selection order, position k for the k-th selected
    assert same_bits(history, oracle.step(2, ids=selected))
    assert same_bits(batch.bind("state"), oracle.states())
    for method in (batch.forward, batch.reset):
        method(ids)
    after_reset = batch.bind("state")
    untouched = [i for i in range(N) if i not in selected]
    assert same_bits(after_reset[untouched], before[untouched])


def test_history_slab_belongs_to_position_not_index(model, batch):
    before = batch.bind("state").copy()
    history = np.full((2, 5, batch.nstate), np.nan)
    batch.step(np.array([3, 7], dtype=np.int32), nstep=5, history=history)
    rows = batch.bind("state")
    assert same_bits(history[0, 4], rows[3])
    assert same_bits(history[1, 4], rows[7])
    assert same_bits(SequentialMujoco(model, before).step(5, ids=[7])[0], history[1])


SORTED = "ids must be sorted, unique and in range"
DTYPE = "ids must be int32, int64 or a bool mask"
MASK = "a boolean ids mask must have num_sims entries"


BAD_IDS = [
    (np.array([2, 0], dtype=np.int32), SORTED),
    (np.array([1, 1], dtype=np.int32), SORTED),
    (np.array([-1], dtype=np.int64), SORTED),
    (np.array([N], dtype=np.int32), SORTED),
    (np.array([0, 2**32 + 1], dtype=np.int64), SORTED),
    (np.array([0, 1], dtype=np.uint32), DTYPE),
    (np.array([0.0]), DTYPE),
    (np.array([0, 1], dtype=np.int16), DTYPE),
    (np.array([0, 1], dtype=np.uint64), DTYPE),
    (np.ones(N + 1, dtype=bool), MASK),
    (np.ones(N - 1, dtype=bool), MASK),
    (np.array([], dtype=bool), MASK),
]


@pytest.mark.parametrize("ids, message", BAD_IDS)
@pytest.mark.parametrize("method", ["step", "forward", "reset", "set_const"])
def test_bad_ids_refused_before_anything_runs(batch, ids, message, method):
    before = batch.bind("state").copy()
    with pytest.raises(ValueError) as err:
        getattr(batch, method)(ids)
    assert str(err.value) == message
    assert same_bits(batch.bind("state"), before)


@pytest.mark.parametrize("ids, message", BAD_IDS + [(np.array([[0, 1]], np.int32), None)])
def test_python_ids_rules_refuse_as_the_batch_does(batch, ids, message):
    """The distributed layer checks global ids in Python before any shard runs: same verdicts."""
    with pytest.raises(Exception) as native:
        batch.step(ids)
    with pytest.raises(Exception) as ours:
        parse_ids(ids, N)
    assert type(ours.value) is type(native.value)
    if message is not None:
        assert str(ours.value) == str(native.value) == message


@pytest.mark.parametrize("ids", [np.array([], np.float64), np.array([0, N - 1], np.int32),
                                 mask(1, 3), None])
def test_python_ids_rules_accept_as_the_batch_does(batch, ids):
    batch.step(ids)
    got = parse_ids(ids, N)
    assert got is None if ids is None else got.tolist() == (
        np.flatnonzero(ids) if ids.dtype == np.bool_ else ids).tolist()


@pytest.mark.parametrize("ids", [
    [0, 1],                                       # a Python list
    (0, 1),
    np.array([[0, 1]], dtype=np.int32),           # two-dimensional
    np.arange(6, dtype=np.int32)[::2],            # strided view
    read_only(np.array([0, 1], dtype=np.int32)),
])
def test_non_arrays_and_non_contiguous_ids_are_type_errors(batch, ids):
    with pytest.raises(TypeError):
        batch.step(ids)


def test_ids_in_device_memory_are_refused_not_read(batch):
    ids = np.array([0, 1], dtype=np.int32)
    before = batch.bind("state").copy()
    with pytest.raises(ValueError, match="^ids must be a CPU array$"):
        batch.step(on_device(ids))
    assert same_bits(batch.bind("state"), before)
