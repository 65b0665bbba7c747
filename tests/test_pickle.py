"""A pickled Batch carries everything the user wrote, and steps on bit for bit."""

import copy
import multiprocessing
import pickle

import numpy as np
import pytest

import simloom
from conftest import gym_model, random_states, same_bits


def written_batch(threads=2):
    """An ant batch with expansions, set_const, and pending writes of every kind."""
    m = gym_model("ant")
    b = simloom.Batch(m, 5, num_threads=threads, forward=True, rne_post_constraint=True)
    b.bind("state")[:] = random_states(m, 5)
    b.expand("body_mass")[:] *= np.linspace(0.8, 1.2, 5)[:, None]
    b.expand("gravity", dtype="float32")[:, 2] = -9.0
    b.set_const()                       # expands what it derives, e.g. body_subtreemass
    cfrc = b.bind("cfrc_ext")
    b.step(nstep=3)
    b.bind("qfrc_applied", dtype="float32")[1, 0] = 0.5  # pending input copy
    b.bind("eq_active")                 # bound, nothing pending
    b.bind("qvel")[2, 0] += 1.0         # an edit of the state rows
    return m, b, cfrc


def restored_with_threads(b, num_threads):
    """b rebuilt from its pickled state with another worker count (as a RayBatch shard
    loaded on a smaller reservation)."""
    c = simloom.Batch.__new__(simloom.Batch)
    c.__setstate__(b.__getstate__(), num_threads)
    return c


@pytest.mark.parametrize("threads", [None, 1])
def test_round_trip_keeps_everything_and_steps_on_bit_for_bit(threads):
    m, b, _ = written_batch()
    c = pickle.loads(pickle.dumps(b)) if threads is None else restored_with_threads(b, threads)
    assert (c.num_sims, c.nstate) == (b.num_sims, b.nstate)
    assert b.num_threads == 2 and c.num_threads == (2 if threads is None else threads)
    assert c.rne_post_constraint
    for name in ("body_mass", "body_subtreemass"):
        assert same_bits(c.expand(name), b.expand(name)), name
    assert np.array_equal(c.expand("gravity", dtype="float32"), b.expand("gravity", dtype="float32"))
    assert same_bits(c.bind("cfrc_ext"), b.bind("cfrc_ext"))  # derived values as last copied
    # bindings keep their dtype choice, and the pending write is still pending
    with pytest.raises(ValueError, match="already bound with another dtype"):
        c.bind("qfrc_applied")
    assert c.bind("qfrc_applied", dtype="float32")[1, 0] == np.float32(0.5)
    _, without, _ = written_batch()
    without.bind("qfrc_applied", dtype="float32")[1, 0] = 0.0  # withdrawn before any call
    for x in (b, c, without):
        x.step(nstep=4)
        x.reset(ids=np.array([3]))
        x.step(nstep=2)
    assert same_bits(c.bind("state"), b.bind("state"))
    assert same_bits(c.bind("cfrc_ext"), b.bind("cfrc_ext"))
    assert same_bits(c.bind("qfrc_applied", dtype="float32"), b.bind("qfrc_applied", dtype="float32"))
    others = [0, 2, 3, 4]
    assert same_bits(c.bind("state")[others], without.bind("state")[others])
    assert not same_bits(c.bind("state")[1], without.bind("state")[1])


def test_copy_is_independent_and_deepcopy_works():
    _, b, _ = written_batch()
    c = copy.deepcopy(b)
    before = b.bind("state").copy()
    c.step(nstep=2)
    assert same_bits(b.bind("state"), before)
    assert not same_bits(c.bind("state"), before)


def _step_pickled(payload):
    b = pickle.loads(payload)
    b.step(nstep=5)
    return b.bind("state").copy()


def test_spawn_pool_receives_a_batch():
    _, b, _ = written_batch()
    payload = pickle.dumps(b)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        remote = pool.map(_step_pickled, [payload, payload])
    b.step(nstep=5)
    assert all(same_bits(r, b.bind("state")) for r in remote)


@pytest.mark.parametrize("damage", ["truncate_pickle", "truncate_state", "flip_model",
                                    "flip_rows", "flip_checksum", "empty", "garbage"])
def test_damaged_pickle_gives_a_clear_error(damage):
    _, b, _ = written_batch(threads=1)
    raw = pickle.dumps(b)
    state = b.__getstate__()
    if damage == "truncate_pickle":
        bad = lambda: pickle.loads(raw[: len(raw) // 2])
        errors = (pickle.UnpicklingError, EOFError, ValueError)
    else:
        blob = bytearray(state)
        if damage == "truncate_state":
            blob = blob[: len(blob) - 1000]
        elif damage == "flip_model":
            blob[200] ^= 0xFF
        elif damage == "flip_rows":
            blob[len(blob) // 2] ^= 0x01
        elif damage == "flip_checksum":
            blob[-1] ^= 0x01
        elif damage == "empty":
            blob = bytearray()
        else:
            blob = bytearray(b"x" * 4096)
        fresh = simloom.Batch.__new__(simloom.Batch)
        bad = lambda: fresh.__setstate__(bytes(blob))
        errors = ValueError
    with pytest.raises(errors) as err:
        bad()
    if errors is ValueError:
        assert "simloom Batch pickle" in str(err.value)
