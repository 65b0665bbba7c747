"""The shared check of caller-allocated query arrays, seen through rays."""

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import simloom
from conftest import gym_model

N, NRAY = 4, 10


@pytest.fixture(scope="module")
def batch():
    b = simloom.Batch(gym_model("ant"), N, num_threads=2)
    b.forward()
    return b


def ray_arrays(dtype=np.float64, nray=NRAY):
    rng = np.random.default_rng(0)
    pnt = np.zeros((N, nray, 3), dtype=dtype)
    pnt[..., 2] = 2.0
    vec = rng.standard_normal((N, nray, 3)).astype(dtype)
    vec[..., 2] = -1.0
    return dict(pnt=pnt, vec=vec, dist=np.zeros((N, nray), dtype=dtype))


def shaped(name, dtype, *shape):
    return f"{name} must be a C-contiguous CPU {dtype} array of shape ({', '.join(map(str, shape))})"


@pytest.mark.parametrize("change, message", [
    # every float array follows the first float input's type
    (dict(dist=np.zeros((N, NRAY))), shaped("dist", "float32", N, NRAY)),
    (dict(pnt=np.zeros((N, NRAY, 3), dtype=np.float16)), shaped("pnt", "float64", N, NRAY, 3)),
    (dict(vec=np.zeros((N, NRAY, 3), dtype=np.float32, order="F")),
     shaped("vec", "float32", N, NRAY, 3)),
    (dict(vec=np.zeros((N, NRAY, 2), dtype=np.float32)), shaped("vec", "float32", N, NRAY, 3)),
    (dict(dist=np.zeros((N, NRAY, 1), dtype=np.float32)), shaped("dist", "float32", N, NRAY)),
    (dict(geomid=np.zeros((N, NRAY), dtype=np.int64)), shaped("geomid", "int32", N, NRAY)),
    (dict(normal=np.zeros((N, NRAY, 6), dtype=np.float32)[..., ::2]),
     shaped("normal", "float32", N, NRAY, 3)),
])
def test_refusals_state_the_whole_expectation(batch, change, message):
    args = ray_arrays(np.float32)
    args.update(change)
    with pytest.raises(ValueError) as err:
        batch.rays(**args)
    assert str(err.value) == message


def test_extent_one_strides_and_empty_arrays_pass(batch):
    plain = ray_arrays(nray=1)
    batch.rays(**plain)
    # the same data with a wild stride in the extent-1 ray dimension
    odd = {k: as_strided(v.copy(), v.shape, (v.strides[0], 9999 * 8) + v.strides[2:])
           for k, v in plain.items()}
    odd["dist"][:] = np.nan
    batch.rays(**odd)
    assert np.array_equal(odd["dist"], plain["dist"])
    assert (plain["dist"] > 0).any()

    empty = {k: np.zeros(v.shape[:1] + (0,) + v.shape[2:])[:, ::-1] for k, v in plain.items()}
    batch.rays(**empty)
