"""simloom over a Ray cluster: a Batch sharded over actors (needs the ray extra)."""

from simloom.distributed.errors import ShardLostError
from simloom.distributed.ray_batch import RayBatch
from simloom.distributed.vector_env import RayVectorEnv

__all__ = ["RayBatch", "RayVectorEnv", "ShardLostError"]
