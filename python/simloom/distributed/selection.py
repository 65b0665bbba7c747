"""Global simulation ids: checked as a Batch checks them, then split over contiguous shards."""

import numpy as np

MASK_LENGTH = "a boolean ids mask must have num_sims entries"
IDS_DTYPE = "ids must be int32, int64 or a bool mask"
IDS_ORDER = "ids must be sorted, unique and in range"


def parse_ids(ids, num_sims):
    """None (every simulation) or the selected global ids as an ascending int64 array."""
    if ids is None:
        return None
    ids = np.asarray(ids)
    if ids.ndim != 1:
        raise ValueError(IDS_DTYPE)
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


def shard_bounds(num_sims, weights):
    """Start of each shard and the end: contiguous runs in proportion to weights, none empty."""
    weights = np.asarray(weights, dtype=np.float64)
    if num_sims < len(weights):
        raise ValueError(f"num_sims ({num_sims}) must be >= the number of shards ({len(weights)})")
    cuts = np.floor(np.cumsum(weights) / weights.sum() * num_sims + 0.5).astype(np.int64)
    bounds = np.concatenate([[0], cuts])
    bounds[-1] = num_sims
    # every shard keeps at least one simulation
    for s in range(1, len(bounds)):
        bounds[s] = max(bounds[s], bounds[s - 1] + 1)
    for s in range(len(bounds) - 2, 0, -1):
        bounds[s] = min(bounds[s], bounds[s + 1] - 1)
    return bounds


class Split:
    """A selection cut at the shard bounds: per shard, its local ids and its rows of the result."""

    def __init__(self, ids, bounds):
        self.ids, self.bounds = ids, bounds
        if ids is None:
            self.cuts = bounds
        else:
            self.cuts = np.searchsorted(ids, bounds)

    @property
    def count(self):
        return int(self.cuts[-1])

    def local(self, s):
        """Shard s's local ids (None for all of them)."""
        if self.ids is None:
            return None
        return self.ids[self.cuts[s]:self.cuts[s + 1]] - self.bounds[s]

    def rows(self, s):
        """The slice of a (count, ...) array that belongs to shard s."""
        return slice(int(self.cuts[s]), int(self.cuts[s + 1]))

    def size(self, s):
        return int(self.cuts[s + 1] - self.cuts[s])

    def sims(self, s):
        """Shard s's selected global ids."""
        if self.ids is None:
            return np.arange(self.bounds[s], self.bounds[s + 1], dtype=np.int64)
        return self.ids[self.cuts[s]:self.cuts[s + 1]]
