"""dm_control's reward shaping for arrays: the same operations in the same order, so
every element equals what dm_control computes for one environment, bit for bit.

One operation differs between NumPy's scalars and arrays: `x ** 2` of a float64
scalar calls the C library's pow, of an array it squares (x * x), and the two
differ in the last bit for about one value in a thousand. Where dm_control shapes
one number per environment (a speed, a height, a distance), `scalar=True` (the
default) squares with pow as its scalar does; where it shapes an array per
environment (the controls, joint velocities), `scalar=False` squares as its array
does.
"""

from __future__ import annotations

import warnings

import numpy as np

from simloom.envs.floats import scalar_square

DEFAULT_VALUE_AT_MARGIN = 0.1
# the types of one number, as bounds and margins come
NUMBERS = frozenset((float, int, np.float64, np.int64))


def sigmoids(x: np.ndarray, value_at_1: float, sigmoid: str, scalar: bool = True) -> np.ndarray:
    """Maps distances (1 at the margin) to (0, 1]."""
    square = squarer(scalar)
    if sigmoid in ("cosine", "linear", "quadratic"):
        if not 0 <= value_at_1 < 1:
            raise ValueError("`value_at_1` must be nonnegative and smaller than 1, "
                             f"got {value_at_1}.")
    elif not 0 < value_at_1 < 1:
        raise ValueError(f"`value_at_1` must be strictly between 0 and 1, got {value_at_1}.")
    if sigmoid == "gaussian":
        scale = np.sqrt(-2 * np.log(value_at_1))
        return np.exp(-0.5 * square(x * scale))
    if sigmoid == "hyperbolic":
        scale = np.arccosh(1 / value_at_1)
        return 1 / np.cosh(x * scale)
    if sigmoid == "long_tail":
        scale = np.sqrt(1 / value_at_1 - 1)
        return 1 / (square(x * scale) + 1)
    if sigmoid == "reciprocal":
        scale = 1 / value_at_1 - 1
        return 1 / (abs(x) * scale + 1)
    if sigmoid == "cosine":
        scale = np.arccos(2 * value_at_1 - 1) / np.pi
        scaled_x = x * scale
        with warnings.catch_warnings():
            warnings.filterwarnings(action="ignore", message="invalid value encountered in cos")
            cos_pi_scaled_x = np.cos(np.pi * scaled_x)
        return where(abs(scaled_x) < 1, (1 + cos_pi_scaled_x) / 2, 0.0)
    if sigmoid == "linear":
        scale = 1 - value_at_1
        scaled_x = x * scale
        return where(abs(scaled_x) < 1, 1 - scaled_x, 0.0)
    if sigmoid == "quadratic":
        scale = np.sqrt(1 - value_at_1)
        scaled_x = x * scale
        return where(abs(scaled_x) < 1, 1 - square(scaled_x), 0.0)
    if sigmoid == "tanh_squared":
        scale = np.arctanh(np.sqrt(1 - value_at_1))
        return 1 - square(np.tanh(x * scale))
    raise ValueError(f"Unknown sigmoid type {sigmoid!r}.")


def squarer(scalar: bool):
    """x ** 2 as a float64 scalar computes it (pow), or as an array does (x * x)."""
    return scalar_square if scalar else np.square


def where(condition, if_true, if_false):
    """np.where, and for one number the plain choice (np.where of scalars costs more than
    the arithmetic around it)."""
    if type(condition) is np.bool_ or type(condition) is bool:
        return if_true if condition else if_false
    return np.where(condition, if_true, if_false)


def anywhere(condition) -> bool:
    """True if the condition holds anywhere: plain bool for scalars (NumPy's any costs
    more than the rest of a small tolerance)."""
    if type(condition) is bool or type(condition) is np.bool_:
        return bool(condition)
    return bool(condition) if np.ndim(condition) == 0 else bool(condition.any())


def tolerance(x: np.ndarray, bounds=(0.0, 0.0), margin=0.0, sigmoid: str = "gaussian",
              value_at_margin: float = DEFAULT_VALUE_AT_MARGIN, scalar: bool = True) -> np.ndarray:
    """1 inside `bounds`, falling off with the distance to them over `margin`.

    `bounds` and `margin` may be arrays that broadcast against `x` (per-environment
    target sizes); the result is an array for an array `x`, a number for a number."""
    lower, upper = bounds
    if (type(x) is np.ndarray and x.size == 1 and x.dtype == np.float64
            and type(lower) in NUMBERS and type(upper) in NUMBERS and type(margin) in NUMBERS):
        # one environment's number (a single env's step): computed on NumPy's scalars, as
        # dm_control computes it, and as an array again
        one = tolerance(x.reshape(())[()], bounds, margin, sigmoid, value_at_margin, scalar)
        return np.array([one], dtype=np.float64).reshape(x.shape)
    if anywhere(upper < lower):
        raise ValueError("Lower bound must be <= upper bound.")
    if anywhere(margin < 0):
        raise ValueError("`margin` must be non-negative.")
    in_bounds = (lower <= x) & (x <= upper)
    if not anywhere(margin != 0):
        return where(in_bounds, 1.0, 0.0)
    d = where(x < lower, lower - x, x - upper) / margin
    return where(in_bounds, 1.0, sigmoids(d, value_at_margin, sigmoid, scalar))


# np.mean and np.linalg.norm over each row, without their Python-level wrappers: the
# same reductions (a sum, then a division by the count; the square root of the sum of
# the squares), so the same bits
def mean_rows(x: np.ndarray) -> np.ndarray:
    return np.add.reduce(x, axis=-1) / x.shape[-1]


def norm_rows(x: np.ndarray) -> np.ndarray:
    return np.sqrt(np.add.reduce(x * x, axis=-1))
