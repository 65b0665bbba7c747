"""Float operations that every task family needs bit for bit as NumPy's scalars do them."""

from __future__ import annotations

import numpy as np


def scalar_square(x: np.ndarray) -> np.ndarray:
    """x ** 2 as a NumPy float64 scalar computes it, for every element of x.

    A scalar power calls libm's pow, whose result can differ by one ulp from x * x
    (and from NumPy's vectorised power loop) where x * x lies near a rounding
    midpoint. With an error bound of 0.52 ulp that can only happen when the exact
    square is within 0.02 ulp of a midpoint, so x * x is pow's result elsewhere and
    the scalar power runs only for those elements (about 4% of them) and for
    non-finite or extreme magnitudes.
    """
    if np.ndim(x) == 0:   # one environment's number: the scalar's own power
        return np.asarray(x)[()] ** 2
    # non-finite and extreme values go to the scalar path, which warns as Gymnasium's does
    with np.errstate(all="ignore"):
        hi = x * x
        split = 134217729.0 * x  # Veltkamp split: hi + lo is the exact square
        xh = split - (split - x)
        xl = x - xh
        lo = ((xh * xh - hi) + 2 * xh * xl) + xl * xl
        magnitude = np.abs(x)
        hard = ~((np.abs(lo) < 0.48 * np.spacing(hi)) & (magnitude > 1e-140)
                 & (magnitude < 1e140) & (np.frexp(hi)[0] != 0.5))
    if hard.any():
        hi[hard] = [v**2 for v in x[hard]]
    return hi
