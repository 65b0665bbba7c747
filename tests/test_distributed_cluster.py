"""RayBatch on a cluster of two nodes on this machine: one shard per node, a node that dies."""

import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

ray = pytest.importorskip("ray")
pytestmark = pytest.mark.no_tsan(
    "Ray's client runs in the test process, where ThreadSanitizer reports races in Ray's own threads")

import simloom  # noqa: E402
from conftest import (gym_model, inside_loopback_namespace, random_states,  # noqa: E402
                      rerun_in_loopback_namespace, same_bits, service_env)
from simloom.distributed import RayBatch, ShardLostError  # noqa: E402

RAY = str(pathlib.Path(sys.executable).parent / "ray")


# Ray binds every interface whatever --node-ip-address says, and takes the address it would
# reach the outside with: the cluster runs in a network namespace that has only loopback
def test_two_node_cluster_in_a_loopback_only_namespace():
    rerun_in_loopback_namespace(__file__, "one_shard_per_node", timeout=240)


def start_node(args, env, log):
    """`ray start --block` as a child in its own process group."""
    command = [RAY, "start", "--block", "--node-ip-address=127.0.0.1", "--num-cpus=2", *args]
    return subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)


def stop_node(node):
    """Ends the node's processes: its process group, which only this test started."""
    if node.poll() is None:
        os.killpg(node.pid, signal.SIGTERM)
        try:
            node.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(node.pid, signal.SIGKILL)
            node.wait(20)
    try:  # the raylet and workers it left behind, in the same group
        os.killpg(node.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


@pytest.fixture(scope="module")
def cluster(ray_timeouts):
    inside_loopback_namespace()
    folder = tempfile.mkdtemp(prefix="simloom-ray-")
    token = pathlib.Path(folder) / "token"
    token.touch(mode=0o600)
    token.write_text(secrets.token_hex(32))
    env = dict(service_env(), RAY_AUTH_TOKEN_PATH=str(token), RAY_USAGE_STATS_ENABLED="0",
               # a dead node is noticed in about a second, not the default half minute
               RAY_health_check_period_ms="300", RAY_health_check_timeout_ms="300",
               RAY_health_check_failure_threshold="3", RAY_health_check_initial_delay_ms="0")
    log = open(pathlib.Path(folder) / "nodes.log", "wb")
    nodes = []
    saved_env = {k: os.environ.get(k) for k in ("RAY_AUTH_TOKEN_PATH", "RAY_USAGE_STATS_ENABLED")}
    try:
        address = "127.0.0.1:6379"
        head = start_node(["--head", "--port=6379", "--include-dashboard=false",
                           f"--temp-dir={folder}"], env, log)
        nodes.append(head)
        wait_for(lambda: subprocess.run([RAY, "status", f"--address={address}"], env=env,
                                        capture_output=True, timeout=60).returncode == 0, head)
        nodes.append(start_node([f"--address={address}"], env, log))
        os.environ.update(RAY_AUTH_TOKEN_PATH=str(token), RAY_USAGE_STATS_ENABLED="0")
        ray.init(address=address, _node_ip_address="127.0.0.1", log_to_driver=False)
        wait_for(lambda: sum(n["Alive"] for n in ray.nodes()) == 2, nodes[1])
        yield nodes
    finally:
        if ray.is_initialized():
            ray.shutdown()
        for node in reversed(nodes):
            stop_node(node)
        log.close()
        for key, value in saved_env.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        shutil.rmtree(folder, ignore_errors=True)


def wait_for(ready, node, timeout=60):
    end = time.monotonic() + timeout
    while not ready():
        if node.poll() is not None or time.monotonic() > end:
            raise RuntimeError("the Ray node did not start")
        time.sleep(0.3)


def test_one_shard_per_node_and_a_dead_node(cluster):
    m = gym_model("hopper")
    n = 10
    states = random_states(m, n, seed=7)
    local = simloom.Batch(m, n, 2)
    local.bind("state")[:] = states
    remote = RayBatch(m, n, threads_per_shard=1)   # default placement: one shard per node
    assert remote.num_shards == 2
    where = ray.get([a.__ray_call__.remote(lambda self: ray.get_runtime_context().get_node_id())
                     for a in remote.actors])
    assert len(set(where)) == 2

    remote.set("state", states)
    local.step(None, 20)
    remote.step(nstep=20)
    assert same_bits(remote.get("state"), local.bind("state"))
    remote.checkpoint()

    stop_node(cluster[1])                      # the worker node dies with its shard
    with pytest.raises(ShardLostError) as err:
        remote.step(nstep=20)
    lost = err.value.shards
    assert len(lost) == 1 and err.value.sims.tolist() == list(
        range(remote.bounds[lost[0]], remote.bounds[lost[0] + 1]))

    # the lost shard comes back on the surviving node, from the checkpoint
    assert remote.recover() == lost
    kept = np.setdiff1d(np.arange(n), err.value.sims)
    local.step(kept, 20)
    assert same_bits(remote.get("state"), local.bind("state"))
