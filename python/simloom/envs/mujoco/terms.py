"""Terms the v5 tasks compute over all environments at once (or over one environment's
row alone), bit for bit as Gymnasium's tasks compute them one environment at a time."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy._core import umath

from simloom.envs.floats import scalar_square  # noqa: F401  (the tasks import it from here)


def clip(x: Any, low: float, high: float) -> np.ndarray:
    """np.clip without its Python-level wrappers, for nonzero bounds.

    The same values, NaN included; at a bound of zero the two may differ in the sign
    of a zero result, so bounds that callers choose go through np.clip itself.
    """
    return np.minimum(np.maximum(x, low), high)


# np.clip's own ufunc (NumPy's type stubs do not name it)
CLIP: Any = vars(umath)["clip"]


def clip_to(x: Any, low: Any, high: Any) -> Any:
    """np.clip for any bounds, zero included: its own ufunc, without the Python-level
    wrappers around it (which cost more than the clip of one environment's numbers)."""
    return CLIP(x, low, high)


def column(x: np.ndarray, *index: int) -> Any:
    """x[..., *index]: a view of every environment's number, or for one environment's
    row its NumPy scalar, whose arithmetic costs a tenth of a 0-d array's (callers copy
    what they keep, as for the view)."""
    return x[(Ellipsis,) + index][()]


# np.all's reduction itself
ALL = np.logical_and.reduce


def all_finite(*arrays: np.ndarray) -> Any:
    """Per row, whether every element of the arrays is finite (np.isfinite(a).all(axis=-1)
    for each, and'ed). One environment's row counts its finite elements instead, which
    costs half the reduction."""
    if arrays[0].ndim == 1:
        every = True
        for a in arrays:
            every = every and np.count_nonzero(np.isfinite(a)) == a.size
        return np.bool_(every)
    finite = ALL(np.isfinite(arrays[0]), axis=-1)
    for a in arrays[1:]:
        finite = finite & ALL(np.isfinite(a), axis=-1)
    return finite


def position_info(qpos: np.ndarray) -> dict[str, np.ndarray]:
    """x, y and np.linalg.norm(qpos[0:2]) per row (the same dot product, so the same bits)."""
    xy = qpos[..., 0:2]
    # one environment's row takes norm's own dot, which costs half of vecdot's
    square = xy.dot(xy) if xy.ndim == 1 else np.vecdot(xy, xy)
    return {"x_position": column(qpos, 0).copy(), "y_position": column(qpos, 1).copy(),
            "distance_from_origin": np.sqrt(square)}


def flat_rows(x: np.ndarray, axes: int) -> np.ndarray:
    """Each row's last `axes` axes as one (the whole array where it is one row)."""
    return x.reshape(*x.shape[:x.ndim - axes], -1)


def norm3(v: np.ndarray) -> np.ndarray:
    return np.sqrt(np.vecdot(v, v))


def noisy_states(rngs: list[np.random.Generator], qpos: np.ndarray, qvel: np.ndarray,
                 scale: float, normal_qvel: bool) -> tuple[np.ndarray, np.ndarray]:
    """The v5 tasks' reset noise for k environments: each generator draws uniform
    noise on qpos, then uniform or normal noise on qvel, in that order.

    uniform(low, high, n) is low + (high - low) * random(n), and consecutive
    uniform draws are one longer draw, so only the draws loop over environments.
    """
    nq, nv = qpos.shape[1], qvel.shape[1]
    low, high = -scale, scale
    if normal_qvel:
        draws = [(rng.random(nq), rng.standard_normal(nv)) for rng in rngs]
        uniform = np.array([u for u, _ in draws]).reshape(len(rngs), nq)
        normal = np.array([n for _, n in draws]).reshape(len(rngs), nv)
        return qpos + (low + (high - low) * uniform), qvel + scale * normal
    uniform = low + (high - low) * np.array([rng.random(nq + nv) for rng in rngs]).reshape(
        len(rngs), nq + nv)
    return qpos + uniform[..., :nq], qvel + uniform[..., nq:]
