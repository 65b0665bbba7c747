"""A RayBatch on disk: a short header, then every shard's pickled Batch.

The header is JSON, not pickle, and shard blobs are unpickled with an allowlist, so a
saved file can only ever rebuild Batches: a crafted file cannot run code on load, and
each Batch pickle is checked against its own model before a Batch is built from it.
"""

import io
import json
import os
import pickle

MAGIC = b"simloom-raybatch 1\n"
NOT_A_FILE = "not a saved RayBatch (bad header)"
TRUNCATED = "saved RayBatch is truncated"

# what a pickled Batch refers to; anything else in a blob is refused
ALLOWED = {("simloom._bindings", "Batch")}


class BatchUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) not in ALLOWED:
            raise pickle.UnpicklingError(f"a saved Batch may not refer to {module}.{name}")
        return super().find_class(module, name)


def loads_batch(blob):
    return BatchUnpickler(io.BytesIO(blob)).load()


def write(path, header, blobs):
    """Writes header and blobs to path, atomically (a crash leaves the old file or none)."""
    header = dict(header, sizes=[len(b) for b in blobs])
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


def read(path):
    """(header, blobs) of a file written by write."""
    with open(path, "rb") as f:
        if f.read(len(MAGIC)) != MAGIC:
            raise ValueError(NOT_A_FILE)
        try:
            header = json.loads(f.readline())
        except ValueError:
            raise ValueError(NOT_A_FILE) from None
        blobs = [f.read(size) for size in header["sizes"]]
    if any(len(b) != size for b, size in zip(blobs, header["sizes"])):
        raise ValueError(TRUNCATED)
    return header, blobs
