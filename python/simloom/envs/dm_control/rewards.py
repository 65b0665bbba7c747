"""dm_control's reward shaping for arrays: the same operations in the same order, so
every element equals what its scalar form gives one environment, bit for bit."""

from __future__ import annotations

import warnings

import numpy as np

DEFAULT_VALUE_AT_MARGIN = 0.1


def sigmoids(x: np.ndarray, value_at_1: float, sigmoid: str) -> np.ndarray:
    """Maps distances (1 at the margin) to (0, 1]."""
    if sigmoid in ("cosine", "linear", "quadratic"):
        if not 0 <= value_at_1 < 1:
            raise ValueError(f"`value_at_1` must be nonnegative and smaller than 1, got {value_at_1}.")
    elif not 0 < value_at_1 < 1:
        raise ValueError(f"`value_at_1` must be strictly between 0 and 1, got {value_at_1}.")
    if sigmoid == "gaussian":
        scale = np.sqrt(-2 * np.log(value_at_1))
        return np.exp(-0.5 * (x * scale) ** 2)
    if sigmoid == "hyperbolic":
        scale = np.arccosh(1 / value_at_1)
        return 1 / np.cosh(x * scale)
    if sigmoid == "long_tail":
        scale = np.sqrt(1 / value_at_1 - 1)
        return 1 / ((x * scale) ** 2 + 1)
    if sigmoid == "reciprocal":
        scale = 1 / value_at_1 - 1
        return 1 / (abs(x) * scale + 1)
    if sigmoid == "cosine":
        scale = np.arccos(2 * value_at_1 - 1) / np.pi
        scaled_x = x * scale
        with warnings.catch_warnings():
            warnings.filterwarnings(action="ignore", message="invalid value encountered in cos")
            cos_pi_scaled_x = np.cos(np.pi * scaled_x)
        return np.where(abs(scaled_x) < 1, (1 + cos_pi_scaled_x) / 2, 0.0)
    if sigmoid == "linear":
        scale = 1 - value_at_1
        scaled_x = x * scale
        return np.where(abs(scaled_x) < 1, 1 - scaled_x, 0.0)
    if sigmoid == "quadratic":
        scale = np.sqrt(1 - value_at_1)
        scaled_x = x * scale
        return np.where(abs(scaled_x) < 1, 1 - scaled_x ** 2, 0.0)
    if sigmoid == "tanh_squared":
        scale = np.arctanh(np.sqrt(1 - value_at_1))
        return 1 - np.tanh(x * scale) ** 2
    raise ValueError(f"Unknown sigmoid type {sigmoid!r}.")


def tolerance(x: np.ndarray, bounds=(0.0, 0.0), margin=0.0, sigmoid: str = "gaussian",
              value_at_margin: float = DEFAULT_VALUE_AT_MARGIN) -> np.ndarray:
    """1 inside `bounds`, falling off with the distance to them over `margin`.

    `bounds` and `margin` may be arrays that broadcast against `x` (per-environment
    target sizes); the result is always an array."""
    lower, upper = bounds
    if np.any(np.asarray(lower) > np.asarray(upper)):
        raise ValueError("Lower bound must be <= upper bound.")
    if np.any(np.asarray(margin) < 0):
        raise ValueError("`margin` must be non-negative.")
    in_bounds = np.logical_and(lower <= x, x <= upper)
    if np.all(np.asarray(margin) == 0):
        return np.where(in_bounds, 1.0, 0.0)
    d = np.where(x < lower, lower - x, x - upper) / margin
    return np.where(in_bounds, 1.0, sigmoids(d, value_at_margin, sigmoid))
