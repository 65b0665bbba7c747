"""The timed loop that every vector environment of bench/envs.py runs, in this
process or in EnvPool's own (bench/envpool_worker.py): plain Python and NumPy,
so both interpreters run the very same code."""

import time

import numpy as np

# actions are drawn once per cell and cycled: drawing them inside the loop
# would time NumPy's generator as part of every system
ACTION_POOL = 8


def random_actions(space, num_envs, seed=0):
    """Uniform actions of a Box space, in the space's own dtype."""
    rng = np.random.default_rng(seed)
    low, high = np.asarray(space.low, dtype=np.float64), np.asarray(space.high, dtype=np.float64)
    return [rng.uniform(low, high, size=(num_envs,) + low.shape).astype(space.dtype)
            for _ in range(ACTION_POOL)]


def spin(seconds):
    """Busy Python work, as a policy's inference on the calling thread would be."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def timed_steps(step, actions, calls, busy, start=0):
    """Seconds spent inside `calls` step(action) calls. With busy > 0 every call
    is followed by that many seconds of busy work, which is not counted: what
    is measured is the step itself, after the workers sat idle."""
    if busy <= 0:
        t0 = time.perf_counter()
        for i in range(start, start + calls):
            step(actions[i % len(actions)])
        return time.perf_counter() - t0
    total = 0.0
    for i in range(start, start + calls):
        t0 = time.perf_counter()
        step(actions[i % len(actions)])
        total += time.perf_counter() - t0
        spin(busy)
    return total


def wall_steps(step, actions, calls, busy, start=0):
    """Wall seconds of `calls` rounds of step(action) then `busy` seconds of
    policy: the throughput a training loop sees, policy included."""
    t0 = time.perf_counter()
    for i in range(start, start + calls):
        step(actions[i % len(actions)])
        spin(busy)
    return time.perf_counter() - t0


def wall_async(recv, send, actions, calls, busy, start=0):
    """Wall seconds of `calls` rounds of EnvPool's asynchronous loop: receive a
    batch, `busy` seconds of policy on it, send its actions back; the other
    batches step meanwhile. The caller has sent every environment once."""
    t0 = time.perf_counter()
    for i in range(start, start + calls):
        info = recv()[4]
        env_id = info["env_id"]
        spin(busy)
        send(actions[i % len(actions)][:len(env_id)], env_id)
    return time.perf_counter() - t0

