"""What a RayBatch call raises when simulations fail or shards are lost."""

import re

import numpy as np

import simloom


def ranges(ids):
    """'0-49, 60' for the ascending ids 0..49 and 60."""
    ids = np.asarray(ids)
    if len(ids) == 0:
        return "none"
    breaks = np.flatnonzero(np.diff(ids) != 1)
    starts = np.concatenate([[ids[0]], ids[breaks + 1]])
    ends = np.concatenate([ids[breaks], [ids[-1]]])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in zip(starts, ends))


class ShardLostError(RuntimeError):
    """Shards whose actor or node died: their simulations are gone until recover().

    shards: the lost shard indices; sims: their global simulation ids (int64, ascending).
    The call's results on the other shards stand.

    Args:
      shards: the lost shards' indices.
      sims: their simulations' global ids, kept as an int64 array.
      has_checkpoint: bool, whether recover() can rebuild them from a checkpoint.
      simulation_error: the SimulationError the other shards raised in the same call,
        or None.
    """

    def __init__(self, shards, sims, has_checkpoint, simulation_error=None):
        self.shards = list(shards)
        self.sims = np.asarray(sims, dtype=np.int64)
        self.simulation_error = simulation_error
        then = ("recover() rebuilds them from the last checkpoint" if has_checkpoint
                else "no checkpoint was taken, so recover() cannot rebuild them")
        super().__init__(
            f"lost shard{'s' if len(self.shards) > 1 else ''} "
            f"{', '.join(map(str, self.shards))} (simulations {ranges(self.sims)}): "
            f"its actor or node died; {then}")

    def __reduce__(self):
        return _lost, (self.shards, self.sims, str(self), self.simulation_error)


def _lost(shards, sims, text, simulation_error):
    err = ShardLostError.__new__(ShardLostError)
    RuntimeError.__init__(err, text)
    err.shards, err.sims, err.simulation_error = shards, sims, simulation_error
    return err


def simulation_error(failed, messages):
    """The SimulationError of a call whose shards reported these failures (global ids)."""
    order = np.argsort(failed, kind="stable")
    failed = np.asarray(failed, dtype=np.int64)[order]
    messages = [messages[i] for i in order]
    return simloom.SimulationError(f"sim {failed[0]}: {messages[0]}", failed, messages)


_SIM = re.compile(r"\bsim (\d+)\b")


def with_global_ids(exc, first):
    """exc, its text naming simulation first + N wherever a shard's Batch said "sim N"."""
    text = exc.args[0] if len(exc.args) == 1 and isinstance(exc.args[0], str) else None
    if not first or text is None or not _SIM.search(text):
        return exc
    try:
        moved = type(exc)(_SIM.sub(lambda m: f"sim {int(m[1]) + first}", text))
    except Exception:  # noqa: BLE001  (a type that wants other arguments: as it was)
        return exc
    return moved
