"""The arguments that several front doors take: simulation ids, env seeds and reset masks.

The local vector env, the Ray vector env and RayBatch all check them here, so that one mistake
gets one exception type and one text wherever it is made. The ids texts are those of the native
Batch, which checks its own ids without coming through Python.
"""

from typing import Any

import numpy as np

MASK_LENGTH = "a boolean ids mask must have num_sims entries"
IDS_DTYPE = "ids must be int32, int64 or a bool mask"
IDS_ORDER = "ids must be sorted, unique and in range"
IDS_NDIM = "ids must be a one-dimensional array"


def parse_ids(ids: Any, num_sims: int) -> np.ndarray | None:
    """None (every simulation) or the selected ids as an ascending int64 array."""
    if ids is None:
        return None
    ids = np.asarray(ids)
    if ids.ndim != 1:
        # the native Batch refuses such an array at its signature, as a TypeError
        raise TypeError(IDS_NDIM)
    if ids.dtype == np.bool_:
        if len(ids) != num_sims:
            raise ValueError(MASK_LENGTH)
        return np.flatnonzero(ids).astype(np.int64)
    if len(ids) == 0:
        return np.empty(0, np.int64)
    if ids.dtype not in (np.int32, np.int64):
        raise ValueError(IDS_DTYPE)
    ids = ids.astype(np.int64)
    if ids[0] < 0 or ids[-1] >= num_sims or np.any(ids[1:] <= ids[:-1]):
        raise ValueError(IDS_ORDER)
    return ids


def env_seeds(seed: int | list[int | None] | None, num_envs: int) -> list[int | None]:
    """Environment i's seed: seed + i for an int, a list's i-th entry, or None for each."""
    if seed is None:
        return [None] * num_envs
    if isinstance(seed, (int, np.integer)):
        return [int(seed) + i for i in range(num_envs)]
    seeds = list(seed)
    if len(seeds) != num_envs:
        raise ValueError(
            f"If seeds are passed as a list the length must match num_envs={num_envs} "
            f"but got length={len(seeds)}.")
    return seeds


def pop_reset_mask(options: dict[str, Any] | None, num_envs: int) -> np.ndarray | None:
    """Takes `reset_mask` out of `options`: a checked copy of it, or None when there is none.

    It leaves `options` so that what remains can be handed on to the environments."""
    if options is None or "reset_mask" not in options:
        return None
    mask = options.pop("reset_mask")
    if not isinstance(mask, np.ndarray):
        raise TypeError(f"`options['reset_mask']` must be a numpy array, got {type(mask)}")
    if mask.shape != (num_envs,):
        raise ValueError(
            f"`options['reset_mask']` must have shape `({num_envs},)`, got {mask.shape}")
    if mask.dtype != np.bool_:
        raise TypeError(f"`options['reset_mask']` must have `dtype=np.bool_`, got {mask.dtype}")
    if not mask.any():
        raise ValueError("`options['reset_mask']` must contain at least one True value")
    return mask.copy()
