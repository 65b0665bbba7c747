"""How many threads an env's Batch gets when the caller leaves it to us (num_threads=0).

A Batch's 0 means every CPU the process may run on. Inside a Ray worker (an RLlib env
runner, a RayVectorEnv shard) that is every CPU of the machine, while Ray scheduled
the worker for a few: several runners on one machine would each start a thread per
CPU and oversubscribe it. There 0 means the CPUs Ray assigned the worker.
"""

from __future__ import annotations

import sys


def ray_worker_cpus() -> int | None:
    """The CPUs Ray assigned this worker process (at least 1), or None outside a Ray worker."""
    ray = sys.modules.get("ray")   # a process that never imported Ray is no Ray worker
    if ray is None or not ray.is_initialized():
        return None
    context = ray.get_runtime_context()
    if context.worker.mode != ray.WORKER_MODE:
        return None   # the driver: the machine is its own
    return max(1, int(context.get_assigned_resources().get("CPU", 0)))


def resolve_threads(num_threads: int) -> int:
    if num_threads != 0:
        return num_threads
    cpus = ray_worker_cpus()
    return 0 if cpus is None else cpus
