"""simloom over a Ray cluster: a Batch sharded over actors (needs the ray extra)."""

from simloom.distributed.errors import ShardLostError
from simloom.distributed.ray_batch import RayBatch

__all__ = ["RayBatch", "ShardLostError"]
