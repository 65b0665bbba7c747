"""simloom over a Ray cluster: a Batch sharded over actors (needs the ray extra)."""

try:
    import ray  # noqa: F401
except ModuleNotFoundError as exc:
    if exc.name != "ray":
        raise
    raise ModuleNotFoundError(
        "simloom.distributed needs Ray: install the ray extra "
        "(pip install 'simloom[ray]', or '.[ray]' in a clone)",
        name="ray") from None

from simloom.distributed.errors import ShardLostError  # noqa: E402
from simloom.distributed.ray_batch import Pending, RayBatch  # noqa: E402
from simloom.distributed.vector_env import RayVectorEnv  # noqa: E402

__all__ = ["Pending", "RayBatch", "RayVectorEnv", "ShardLostError"]
