"""Global simulation ids (checked in simloom._rules) split over contiguous shards."""

import numpy as np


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
