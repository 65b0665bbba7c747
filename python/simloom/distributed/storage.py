"""A RayBatch on disk: a short header, then every shard's pickled Batch.

The header is JSON, not pickle, and shard blobs are unpickled with an allowlist, so a
saved file can only ever rebuild Batches: a crafted file cannot run code on load, and
each Batch pickle is checked against its own model before a Batch is built from it.
"""

import glob
import io
import json
import os
import pickle
import re

MAGIC = b"simloom-raybatch 1\n"
NOT_A_FILE = "not a saved RayBatch (bad header)"
TRUNCATED = "saved RayBatch is truncated"
NOT_A_BATCH = "a saved shard is not a Batch"

# what a pickled Batch refers to; anything else in a blob is refused
ALLOWED = {("simloom._bindings", "Batch")}


class Snapshot:
    """What a pickled Batch carries, kept as bytes until the Batch is built from it."""

    def __setstate__(self, state):
        self.state = state


class BatchUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) not in ALLOWED:
            raise pickle.UnpicklingError(f"a saved Batch may not refer to {module}.{name}")
        return Snapshot


def snapshot_of(blob):
    """The state bytes of the Batch pickled in blob, building nothing.

    Anything but one pickled Batch (a bare number, a list of them) is refused with ValueError.
    """
    snapshot = BatchUnpickler(io.BytesIO(blob)).load()
    if type(snapshot) is not Snapshot or not isinstance(getattr(snapshot, "state", None), bytes):
        raise ValueError(NOT_A_BATCH)
    return snapshot.state


def loads_batch(blob, num_threads=0):
    """The Batch pickled in blob; num_threads > 0 replaces the worker count it was saved with."""
    from simloom import Batch

    batch = Batch.__new__(Batch)
    batch.__setstate__(snapshot_of(blob), int(num_threads))
    return batch


def remove_stale(path):
    """Deletes the PATH.tmpPID files of saves to path whose process is gone (killed midway)."""
    for tmp in glob.glob(glob.escape(os.fspath(path)) + ".tmp*"):
        match = re.fullmatch(r"\.tmp(\d+)", tmp[len(os.fspath(path)):])
        if match is None or int(match[1]) == os.getpid():
            continue
        try:
            os.kill(int(match[1]), 0)
        except ProcessLookupError:
            try:
                os.unlink(tmp)
            except FileNotFoundError:   # another save removed it first
                pass
        except PermissionError:         # a live process of another user
            pass


def write(path, header, blobs):
    """Writes header and blobs to path, atomically (a crash leaves the old file or none).

    The data goes to PATH.tmpPID first; a save killed midway leaves that file behind,
    and the next save to path removes it.
    """
    header = dict(header, sizes=[len(b) for b in blobs])
    remove_stale(path)
    tmp = f"{os.fspath(path)}.tmp{os.getpid()}"
    try:
        with open(tmp, "wb") as f:
            f.write(MAGIC)
            f.write(json.dumps(header).encode() + b"\n")
            for blob in blobs:
                f.write(blob)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def _count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def check_header(header):
    """header as write wrote it, or ValueError naming the first entry that is not."""
    if not isinstance(header, dict):
        raise ValueError(NOT_A_FILE)
    sizes, bounds, threads = header.get("sizes"), header.get("bounds"), header.get("threads")
    if not (isinstance(sizes, list) and sizes and all(map(_count, sizes))):
        raise ValueError(f"{NOT_A_FILE}: sizes must be a list of byte counts")
    if not (isinstance(bounds, list) and len(bounds) == len(sizes) + 1
            and all(map(_count, bounds)) and bounds[0] == 0
            and all(a < b for a, b in zip(bounds, bounds[1:]))):
        raise ValueError(f"{NOT_A_FILE}: bounds must rise from 0, one entry per shard and "
                         "the end")
    if not (isinstance(threads, list) and len(threads) == len(sizes)
            and all(_count(t) and t >= 1 for t in threads)):
        raise ValueError(f"{NOT_A_FILE}: threads must hold one count >= 1 per shard")
    if not (_count(header.get("nv"))):
        raise ValueError(f"{NOT_A_FILE}: nv must be a count")
    for flag in ("forward", "rne_post_constraint"):
        if not isinstance(header.get(flag), bool):
            raise ValueError(f"{NOT_A_FILE}: {flag} must be true or false")
    return header


def read(path):
    """(header, blobs) of a file written by write; the header checked in itself."""
    with open(path, "rb") as f:
        if f.read(len(MAGIC)) != MAGIC:
            raise ValueError(NOT_A_FILE)
        try:
            header = check_header(json.loads(f.readline()))
        except (ValueError, UnicodeDecodeError) as exc:
            raise ValueError(str(exc) if str(exc).startswith(NOT_A_FILE) else NOT_A_FILE) \
                from None
        blobs = [f.read(size) for size in header["sizes"]]
        if f.read(1):
            raise ValueError(f"{NOT_A_FILE}: data after the last shard")
    if any(len(b) != size for b, size in zip(blobs, header["sizes"])):
        raise ValueError(TRUNCATED)
    return header, blobs
