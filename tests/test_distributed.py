"""RayBatch on a local Ray: bit for bit one local Batch, global ids, failures and lost shards."""

import json
import os
import pathlib
import pickle
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import gymnasium as gym
import mujoco
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode

ray = pytest.importorskip("ray")
pytestmark = pytest.mark.no_tsan(
    "Ray's client runs in the test process, where ThreadSanitizer reports races in Ray's own threads")

import simloom  # noqa: E402
from conftest import (gym_model, loopback_only_network, random_states, same_bits,  # noqa: E402
                      service_environ)
import simloom.envs  # noqa: E402,F401  (registers simloom/<Task>-v5)
from simloom.distributed import RayBatch, RayVectorEnv, ShardLostError, storage  # noqa: E402
from simloom.distributed.ray_batch import free_cpus  # noqa: E402
from test_envs import assert_same  # noqa: E402
from test_trap import FLYING, GROUNDED, box_model, box_states  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def local_ray(ray_timeouts):
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    folder = tempfile.mkdtemp(prefix="simloom-ray-")
    # "local": a Ray of our own, never one that another process started on this machine; its
    # servers and workers take their environment from here, and its network too: loopback
    with loopback_only_network():
        with service_environ():
            ray.init(address="local", num_cpus=4, include_dashboard=False, _temp_dir=folder,
                     log_to_driver=False)
        try:
            yield
        finally:
            ray.shutdown()
            shutil.rmtree(folder, ignore_errors=True)


def test_ray_sees_only_loopback():
    def interfaces():   # local: Ray's workers cannot import this test module
        return sorted(name for _, name in socket.if_nameindex())

    assert interfaces() == ["lo"]
    assert {n["NodeManagerAddress"] for n in ray.nodes()} == {"127.0.0.1"}
    # a worker process, started by Ray's own servers
    assert ray.get(ray.remote(interfaces).remote()) == ["lo"]


@pytest.fixture(scope="module")
def ant():
    return gym_model("ant")


@pytest.fixture(autouse=True)
def closing(monkeypatch):
    """Every RayBatch a test makes ends its actors after the test, so the next one has CPUs."""
    made = []

    def track(self, *args):
        made.append(self)
        start(self, *args)
    start = RayBatch._start
    monkeypatch.setattr(RayBatch, "_start", track)
    yield
    for remote in made:
        remote.close()


def twins(m, states, num_shards, threads=1, **flags):
    """A local Batch and a RayBatch, both holding states."""
    local = simloom.Batch(m, len(states), 2, **flags)
    local.bind("state")[:] = states
    remote = RayBatch(m, len(states), num_shards=num_shards, threads_per_shard=threads, **flags)
    remote.set("state", states)
    return local, remote


@pytest.mark.parametrize("num_shards, threads, flags", [
    (1, 2, {}),
    (3, 1, {}),
    (4, 1, {"forward": True, "rne_post_constraint": True}),   # cfrc_ext filled, then current
])
def test_matches_one_local_batch(ant, num_shards, threads, flags):
    n = 11  # shards of 3 or 2 simulations: uneven
    rng = np.random.default_rng(num_shards)
    local, remote = twins(ant, random_states(ant, n, seed=num_shards), num_shards, threads,
                          **flags)
    assert remote.num_shards == num_shards and remote.nstate == local.nstate
    xpos, cfrc = local.bind("xpos"), local.bind("cfrc_ext")
    remote.get("xpos"), remote.get("cfrc_ext")   # bound from here on, as with bind

    ctrl = rng.uniform(-1, 1, (n, ant.nu))
    local.bind("ctrl")[:] = ctrl
    remote.set("ctrl", ctrl)
    history, got = np.empty((n, 4, local.nstate)), np.empty((n, 4, local.nstate))
    local.step(None, 4, history)
    assert remote.step(None, 4, got) is None and same_bits(got, history)

    ids = np.array([0, 2, 3, 7, 10])
    mask = np.zeros(n, bool)
    mask[ids] = True
    mass = local.expand("body_mass")
    mass[ids] *= 1.3
    remote.set_model("body_mass", mass[ids], ids=ids)
    local.set_const(ids)
    remote.set_const(mask)
    local.step(ids, 3)
    remote.step(mask, 3)
    local.bind("qvel")[ids, :2] = 0.5
    qvel = remote.get("qvel", ids)
    qvel[:, :2] = 0.5
    remote.set("qvel", qvel, ids)
    local.forward(ids)
    remote.forward(ids.astype(np.int32))
    local.reset(ids[:2])
    remote.reset(ids[:2])
    local.step(None, 2)
    remote.step(nstep=2)

    assert np.any(cfrc) == bool(flags)   # filled only with rne_post_constraint
    for name, want in [("state", local.bind("state")), ("xpos", xpos), ("cfrc_ext", cfrc)]:
        assert same_bits(remote.get(name), want), name
        assert same_bits(remote.get(name, ids), want[ids]), name
    assert same_bits(remote.get_model("body_subtreemass"), local.expand("body_subtreemass"))

    # queries fill the caller's arrays as Batch does: rows outside ids keep what they held
    pnt = rng.standard_normal((n, 5, 3))
    vec = rng.standard_normal((n, 5, 3))

    def outputs():
        return np.full((n, 5), 7.0), np.full((n, 5), 7, np.int32), np.full((n, 5, 3), 7.0)
    want, got = outputs(), outputs()
    local.rays(pnt, vec, *want, ids=ids)
    assert remote.rays(pnt, vec, *got, ids=ids) is None
    assert all(same_bits(a, b) for a, b in zip(got, want))
    body = rng.integers(1, ant.nbody, n).astype(np.int32)
    want = np.full((n, 3, ant.nv), 7.0), np.full((n, 3, ant.nv), 7.0)
    got = np.full((n, 3, ant.nv), 7.0), np.full((n, 3, ant.nv), 7.0)
    point = pnt[:, 0].copy()
    local.jac(*want, point, body, mask)
    remote.jac(*got, point, body, mask)
    assert same_bits(got[0], want[0]) and same_bits(got[1], want[1])
    remote.jac(None, got[1], point, body)
    local.jac(None, want[1], point, body)
    assert same_bits(got[1], want[1])


@pytest.mark.parametrize("ids, message", [
    (np.array([3, 1]), "ids must be sorted, unique and in range"),
    (np.array([0, 9]), "ids must be sorted, unique and in range"),
    (np.array([-1]), "ids must be sorted, unique and in range"),
    (np.array([1.0]), "ids must be int32, int64 or a bool mask"),
    (np.ones(8, bool), "a boolean ids mask must have num_sims entries"),
])
def test_bad_ids_change_nothing(ids, message):
    m = box_model()
    remote = RayBatch(m, 9, num_shards=2, threads_per_shard=1)
    before = remote.get("state")
    with pytest.raises(ValueError, match=message):
        remote.step(ids=ids)
    assert same_bits(remote.get("state"), before)


def test_failures_name_global_ids_after_every_shard():
    m = box_model()
    n, failing = 9, [1, 4, 5, 8]   # in each of the three shards
    states = box_states(m, [GROUNDED if i in failing else FLYING for i in range(n)])
    local, remote = twins(m, states, 3)
    ok = np.array([i for i in range(n) if i not in failing])
    local.step(ok, 2)

    with pytest.raises(simloom.SimulationError) as err:
        remote.step(nstep=2)
    assert err.value.failed.tolist() == failing and len(err.value.messages) == 4
    assert str(err.value).startswith("sim 1: mj_stackAlloc: out of memory")
    # the other simulations stepped, the failing ones kept their state
    assert same_bits(remote.get("state"), local.bind("state"))


def test_step_async_returns_before_the_shards_finish(ant):
    local, remote = twins(ant, random_states(ant, 8, seed=3), 2)
    got = np.empty((6, 200, local.nstate))
    handle = remote.step_async(np.arange(2, 8), 200, history=got)
    assert not handle.done()       # 200 ant steps take far longer than a submit
    history = np.empty((6, 200, local.nstate))
    local.step(np.arange(2, 8), 200, history)
    assert handle.wait() is None and handle.done() and same_bits(got, history)
    assert same_bits(remote.get("state"), local.bind("state"))


def test_killed_shard_is_named_and_recovered_from_the_checkpoint(ant):
    local, remote = twins(ant, random_states(ant, 9, seed=4), 3)
    local.step(None, 5)
    remote.step(nstep=5)
    remote.checkpoint()
    saved = local.bind("state").copy()

    handle = remote.step_async(nstep=2000)  # about a second of work per shard
    ray.kill(remote.actors[1])               # in the middle of the run
    with pytest.raises(ShardLostError, match=r"lost shard 1 \(simulations 3-5\)") as err:
        handle.wait()
    assert err.value.shards == [1] and err.value.sims.tolist() == [3, 4, 5]
    with pytest.raises(ShardLostError):     # nothing runs until the shard is back
        remote.get("state")

    assert remote.recover() == [1]
    # shards 0 and 2 kept the lost call's work; shard 1 is back at the checkpoint
    local.step(np.array([0, 1, 2, 6, 7, 8]), 2000)
    assert same_bits(remote.get("state"), local.bind("state"))
    assert same_bits(remote.get("state", np.arange(3, 6)), saved[3:6])
    local.step(None, 3)
    remote.step(nstep=3)
    assert same_bits(remote.get("state"), local.bind("state"))


def killed(actor):
    """ray.kill, then wait until the actor is gone: the kill lands asynchronously."""
    ray.kill(actor)
    for _ in range(200):
        try:
            ray.get(actor.info.remote())
        except ray.exceptions.RayActorError:
            return
    raise AssertionError("the killed actor still answers")


def test_lost_shard_without_checkpoint_cannot_recover():
    remote = RayBatch(box_model(), 4, num_shards=2, threads_per_shard=1)
    killed(remote.actors[0])
    with pytest.raises(ShardLostError, match="no checkpoint was taken"):
        remote.forward()
    with pytest.raises(RuntimeError, match="no checkpoint to recover from"):
        remote.recover()


SLEEPING = """
<mujoco>
  <option><flag sleep="enable"/></option>
  <worldbody><body><freejoint/><geom size=".1"/></body></worldbody>
</mujoco>
"""


@pytest.mark.parametrize("make, error, message", [
    # raised by the shards' Batch, re-raised as it is
    (lambda: RayBatch(mujoco.MjModel.from_xml_string(SLEEPING), 2, num_shards=2),
     ValueError, "sleep is not supported"),
    (lambda: RayBatch(box_model(), 2, num_shards=3), ValueError, r"num_sims \(2\) must be >= "),
    (lambda: RayBatch(gym_model("ant"), 0), ValueError, "num_sims must be >= 1"),
])
def test_construction_errors(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_save_and_load_carry_on_bit_for_bit(ant, tmp_path):
    local, remote = twins(ant, random_states(ant, 7, seed=5), 3)
    xpos = local.bind("xpos")
    remote.get("xpos")
    mass = local.expand("body_mass")
    mass *= np.linspace(0.8, 1.2, 7)[:, None]
    remote.set_model("body_mass", mass)
    local.step(None, 2)
    remote.step(nstep=2)
    remote.save(tmp_path / "run.rb")
    remote.close()

    loaded = RayBatch.load(tmp_path / "run.rb")
    assert loaded.num_shards == 3 and loaded.num_sims == 7
    local.step(None, 5)
    loaded.step(nstep=5)
    assert same_bits(loaded.get("state"), local.bind("state"))
    assert same_bits(loaded.get("xpos"), xpos)     # bound before the save: still kept current
    assert same_bits(loaded.get_model("body_mass"), mass)


def test_height_fields_per_simulation_as_a_local_batch():
    from test_expand_hfield import TERRAIN_XML, terrains
    m = mujoco.MjModel.from_xml_string(TERRAIN_XML)
    rows = terrains(m, 5)
    local = simloom.Batch(m, 5, 2)
    local.expand("hfield_data", asset=True)[:] = rows
    remote = RayBatch(m, 5, num_shards=2, threads_per_shard=1)
    with pytest.raises(ValueError, match="^hfield_data is asset data$"):
        remote.set_model("hfield_data", rows)
    remote.set_model("hfield_data", rows[1:4], ids=np.array([1, 2, 3]), asset=True)
    remote.set_model("hfield_data", rows[[0, 4]], ids=np.array([0, 4]), asset=True)
    local.step(None, 300)
    remote.step(nstep=300)
    assert same_bits(remote.get("state"), local.bind("state"))
    assert same_bits(remote.get_model("hfield_data", asset=True), rows)


class Planted:
    def __reduce__(self):
        return (os.mkdir, (self.path,))


@pytest.mark.parametrize("damage, error, message", [
    ("truncate", ValueError, "truncated"),
    ("plant", pickle.UnpicklingError, "may not refer to posix.mkdir"),
])
def test_damaged_save_file_is_refused(tmp_path, damage, error, message):
    remote = RayBatch(box_model(), 4, num_shards=2, threads_per_shard=1)
    path = tmp_path / "run.rb"
    remote.save(path)
    header, blobs = storage.read(path)
    if damage == "truncate":
        path.write_bytes(path.read_bytes()[:-10])
    else:
        planted = Planted()
        planted.path = str(tmp_path / "planted")
        storage.write(path, header, [blobs[0], pickle.dumps(planted)])
    with pytest.raises(error, match=message):
        RayBatch.load(path)
    assert not (tmp_path / "planted").exists()


def header_file(path, header, blobs):
    """A save file of this header and blobs, written as they are (no entry added)."""
    path.write_bytes(storage.MAGIC + json.dumps(header).encode() + b"\n" + b"".join(blobs))


@pytest.mark.parametrize("edit, message", [
    # a header that claims 9 simulations of 6 would read rows of one shard as another's
    (lambda h, b: h.update(bounds=[0, 2, 9]),
     "does not match its shards: shard 0 should hold 2 simulations with nv 6 and holds 3"),
    (lambda h, b: h.update(nv=h["nv"] + 1), "does not match its shards"),
    (lambda h, b: h.pop("bounds"), "bounds must rise from 0"),
    (lambda h, b: h.update(bounds="0, 3, 6"), "bounds must rise from 0"),
    (lambda h, b: h.update(threads=[1]), "threads must hold one count"),
    (lambda h, b: h.update(forward=None), "forward must be true or false"),
    (lambda h, b: h.update(sizes={}), "sizes must be a list"),
    (lambda h, b: b.__setitem__(1, pickle.dumps([1, 2])), "a saved shard is not a Batch"),
])
def test_save_file_header_is_checked_against_the_shards(tmp_path, edit, message):
    remote = RayBatch(box_model(), 6, num_shards=2, threads_per_shard=1)
    path = tmp_path / "run.rb"
    remote.save(path)
    remote.close()
    header, blobs = storage.read(path)
    edit(header, blobs)
    if isinstance(header.get("sizes"), list):
        header["sizes"] = [len(b) for b in blobs]
    header_file(path, header, blobs)
    with pytest.raises(ValueError, match=message):
        RayBatch.load(path)
    settled()   # no shard of the refused file lives on


def settled(free=4, timeout=30):
    """Waits until free CPUs of the local Ray are free: killed actors free theirs late."""
    end = time.monotonic() + timeout
    while ray.available_resources().get("CPU", 0) < free:
        assert time.monotonic() < end, f"CPUs still held: {ray.available_resources()}"
        time.sleep(0.1)


def test_save_removes_what_a_killed_save_left(tmp_path):
    path = tmp_path / "run.rb"
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True).stdout.strip()
    (tmp_path / f"run.rb.tmp{dead}").write_bytes(b"half a save")
    (tmp_path / "run.rb.tmpx").write_bytes(b"not ours")
    RayBatch(box_model(), 2, num_shards=1, threads_per_shard=1).save(path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.rb", "run.rb.tmpx"]


def held(cpus):
    """An actor that holds cpus of the cluster until killed; returned once it holds them."""
    class Busy:   # local: Ray's workers cannot import this test module
        def ping(self):
            return True

    settled(cpus)
    actor = ray.remote(Busy).options(num_cpus=cpus).remote()
    ray.get(actor.ping.remote())
    # the cluster's views of free CPUs (RayBatch's placement reads them) learn of the actor a
    # report later than its first answer
    most = ray.cluster_resources()["CPU"] - cpus
    end = time.monotonic() + 30
    while ray.available_resources().get("CPU", 0) > most or sum(free_cpus().values()) > most:
        assert time.monotonic() < end, f"the hold never showed: {free_cpus()}"
        time.sleep(0.02)
    return actor


def test_construction_takes_what_the_cluster_has_and_never_waits_for_ever():
    settled()
    other = held(1)
    try:
        # by default, every free CPU of the node: 3 of its 4
        remote = RayBatch(box_model(), 6, timeout=60)
        assert remote.threads == [3]
        remote.close()
        with pytest.raises(TimeoutError, match=r"shard 0 not placed and started within 1 s: "
                           r"each asks for 4 CPUs .* the cluster has 4 CPUs, 3 of them free"):
            RayBatch(box_model(), 6, num_shards=1, threads_per_shard=4, timeout=1)
        rest = held(3)
        try:
            with pytest.raises(TimeoutError, match="shard 0 not placed and started within 1 s"):
                RayVectorEnv("simloom/HalfCheetah-v5", 2, num_shards=1, timeout=1)
        finally:
            ray.kill(rest)
    finally:
        ray.kill(other)


def test_load_and_recover_take_other_threads_and_time_out(tmp_path):
    m = box_model()
    states = box_states(m, [FLYING] * 6)
    remote = RayBatch(m, 6, num_shards=2, threads_per_shard=2)
    remote.set("state", states)
    remote.save(tmp_path / "run.rb")
    remote.close()
    settled()
    other = held(1)      # 3 free: two shards of 2 do not fit
    try:
        # one of them may start; either way the error says who did not, and why
        with pytest.raises(TimeoutError, match=r"shards? [-0-9]+ not placed and started within "
                           "3 s: each asks for 2 CPUs"):
            RayBatch.load(tmp_path / "run.rb", timeout=3)
        loaded = RayBatch.load(tmp_path / "run.rb", threads_per_shard=1, timeout=60)
        assert loaded.threads == [1, 1] and [i["num_threads"] for i in loaded.info.values()] \
            == [1, 1]
        assert same_bits(loaded.get("state"), states)
        killed(loaded.actors[0])
        with pytest.raises(ShardLostError):
            loaded.forward()     # leaves the states as they are
        with pytest.raises(TimeoutError, match="shard 0 not placed and started within 1 s"):
            loaded.recover(threads_per_shard=3, timeout=1)
        assert loaded.recover(threads_per_shard=2, timeout=60) == [0]   # still lost: again
        assert loaded.threads == [2, 1]
        assert same_bits(loaded.get("state"), states)
    finally:
        ray.kill(other)


# (on a local Batch of 4, on a RayBatch of 4)
CALLS = {
    "step": (lambda b: b.step(None, 2), lambda r: r.step(None, 2)),
    "step_async": (lambda b: b.step(None, 2), lambda r: r.step_async(None, 2).wait()),
    "forward": (lambda b: b.forward(), lambda r: r.forward()),
    "reset": (lambda b: b.reset(), lambda r: r.reset()),
    "set_const": (lambda b: b.set_const(), lambda r: r.set_const()),
    "jac": (lambda b: b.jac(np.zeros((4, 3, b.bind("qvel").shape[1])), None, np.zeros((4, 3)),
                            np.ones(4, np.int32)),
            lambda r: r.jac(np.zeros((4, 3, 6)), None, np.zeros((4, 3)), np.ones(4, np.int32))),
}


@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_refused_call_runs_on_no_shard_and_names_global_ids(call):
    m = box_model()
    states = box_states(m, [FLYING] * 4)
    local = simloom.Batch(m, 4, 1)
    local.bind("state")[:] = states
    local.expand("integrator")[3] = 9
    with pytest.raises(ValueError) as want:
        CALLS[call][0](local)
    remote = RayBatch(m, 4, num_shards=2, threads_per_shard=1)
    remote.set("state", states)
    remote.set_model("integrator", 9, ids=np.array([3]))
    with pytest.raises(ValueError) as got:
        CALLS[call][1](remote)
    assert str(got.value) == str(want.value) == \
        "sim 3: expanded integrator is 9, not an mjtIntegrator (0 to 4)"
    assert same_bits(remote.get("state"), states)    # shard 0 did not run the call either


CLOSED_CALLS = {
    "step": lambda r: r.step(),
    "step_async": lambda r: r.step_async(nstep=2).wait(),
    "forward": lambda r: r.forward(np.array([1])),
    "reset": lambda r: r.reset(),
    "set_const": lambda r: r.set_const(),
    "get": lambda r: r.get("qpos"),
    "set": lambda r: r.set("qpos", 0.0, np.array([0, 2])),
    "get_model": lambda r: r.get_model("body_mass"),
    "set_model": lambda r: r.set_model("body_mass", 1.0),
    "rays": lambda r: r.rays(np.zeros((4, 1, 3)), np.ones((4, 1, 3)), np.zeros((4, 1))),
    "jac": lambda r: r.jac(None, None, np.zeros((4, 3)), np.ones(4, np.int32)),
    "checkpoint": lambda r: r.checkpoint(),
    "recover": lambda r: r.recover(),
    "save": lambda r: r.save(pathlib.Path(tempfile.mkdtemp()) / "x.rb"),
}


def test_every_call_on_a_closed_batch_says_it_is_closed():
    remote = RayBatch(box_model(), 4, num_shards=2, threads_per_shard=1)
    remote.close()
    remote.close()   # twice is fine
    for name, call in CLOSED_CALLS.items():
        with pytest.raises(RuntimeError, match="this RayBatch is closed") as err:
            call(remote)
        assert type(err.value) is RuntimeError, name


def test_a_closed_vector_env_says_it_is_closed():
    env = RayVectorEnv("simloom/HalfCheetah-v5", 2, num_shards=1)
    env.reset(seed=0)
    env.close()
    for call in (lambda: env.reset(seed=1), lambda: env.step(np.zeros((2, 6)))):
        with pytest.raises(RuntimeError, match="this RayVectorEnv is closed"):
            call()


def test_import_without_ray_names_the_extra():
    code = ("import sys; sys.modules['ray'] = None\n"
            "try:\n    import simloom.distributed\n"
            "except ModuleNotFoundError as e:\n    print(e.name, '|', e)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.strip()
    assert out.startswith("ray | simloom.distributed needs Ray: install the ray extra"), out
    assert "pip install 'simloom[ray]'" in out


def test_ctrl_c_in_wait_leaves_the_handle_usable(ant, monkeypatch):
    local, remote = twins(ant, random_states(ant, 4, seed=8), 2)
    get = ray.get
    calls = []

    def interrupted(*args, **kwargs):
        calls.append(1)
        if len(calls) == 1:
            raise KeyboardInterrupt
        return get(*args, **kwargs)

    got = np.empty((4, 50, local.nstate))
    handle = remote.step_async(nstep=50, history=got)
    monkeypatch.setattr(ray, "get", interrupted)
    with pytest.raises(KeyboardInterrupt):
        handle.wait()
    history = np.empty((4, 50, local.nstate))
    local.step(None, 50, history)
    handle.wait()
    assert same_bits(got, history)     # the shards ran on; waiting again collects
    assert same_bits(remote.get("state"), local.bind("state"))


# environments end at different steps, in one shard and not the others: infos whose keys
# only some shards have
ANT = {"healthy_z_range": (0.65, 1.0), "max_episode_steps": 15}


@pytest.mark.parametrize("task, kwargs, mode", [
    ("Ant", ANT, AutoresetMode.NEXT_STEP),
    ("Ant", ANT, AutoresetMode.SAME_STEP),
    ("Ant", ANT, AutoresetMode.DISABLED),
    ("HalfCheetah", {"max_episode_steps": 9}, AutoresetMode.NEXT_STEP),
])
def test_vector_env_is_the_local_one_bit_for_bit(task, kwargs, mode):
    env_id, n = f"simloom/{task}-v5", 7
    local = gym.make_vec(env_id, num_envs=n, num_threads=2, autoreset_mode=mode, **kwargs)
    remote = RayVectorEnv(env_id, n, num_shards=3, autoreset_mode=mode, **kwargs)
    assert remote.num_shards == 3
    for name in ("single_observation_space", "single_action_space", "observation_space",
                 "action_space"):
        assert getattr(remote, name) == getattr(local, name), name
    assert remote.metadata["autoreset_mode"] == local.metadata["autoreset_mode"]

    assert_same(remote.reset(seed=11), local.reset(seed=11), "reset")
    rng = np.random.default_rng(0)
    for t in range(20):
        actions = rng.uniform(-1, 1, local.action_space.shape).astype(np.float32)
        got, want = remote.step(actions), local.step(actions)
        assert_same(got, want, f"step {t}")
        done = want[2] | want[3]
        if mode == AutoresetMode.DISABLED and done.any():
            options = {"reset_mask": done}
            assert_same(remote.reset(options=dict(options)), local.reset(options=options),
                         f"reset {t}")
    remote.close()
    local.close()


def test_vector_env_refuses_a_step_as_the_local_one_before_any_shard_runs():
    env_id, n, kwargs = "simloom/HalfCheetah-v5", 4, dict(
        autoreset_mode=AutoresetMode.DISABLED, max_episode_steps=2)
    local = gym.make_vec(env_id, num_envs=n, num_threads=1, **kwargs)
    remote = RayVectorEnv(env_id, n, num_shards=2, **kwargs)
    good = np.zeros(local.action_space.shape, np.float32)

    def refused(actions, error):
        with pytest.raises(error) as want:
            local.step(actions)
        with pytest.raises(error) as got:
            remote.step(actions)
        assert str(got.value) == str(want.value)

    refused(good, RuntimeError)                      # no reset yet
    assert_same(remote.reset(seed=1), local.reset(seed=1), "reset")
    for actions in (np.zeros((n + 1, good.shape[1])), good[:3], good[:, :2]):
        refused(actions, ValueError)
    for t in range(2):                               # no shard stepped before: still alike
        assert_same(remote.step(good), local.step(good), f"step {t}")
    mask = np.array([True, True, False, False])      # shard 1's environments still ended
    assert_same(remote.reset(options={"reset_mask": mask}),
                local.reset(options={"reset_mask": mask}), "reset")
    refused(good, RuntimeError)                      # names environments 2 and 3
    remote.close()
    local.close()


def test_the_guides_first_example_runs(capsys):
    guide = (pathlib.Path(__file__).resolve().parent.parent / "docs" / "distributed.md").read_text()
    code = guide.split("```python\n", 1)[1].split("```", 1)[0]
    assert "n = 65536\n" in code and "ray.init()" in code
    # smaller, and on the Ray this module started
    code = code.replace("n = 65536\n", "n = 64\n").replace("ray.init()", "pass")
    exec(compile(code, "docs/distributed.md", "exec"), {})
    heights = np.array(capsys.readouterr().out.strip(" []\n").split(), float)
    assert heights.shape == (4,) and np.isfinite(heights).all()


def test_vector_env_refuses_resets_as_the_local_one_does():
    env_id, n = "simloom/InvertedPendulum-v5", 3
    local = gym.make_vec(env_id, num_envs=n, num_threads=1)
    remote = RayVectorEnv(env_id, n, num_shards=2)
    for seed, mask in [([1, 2], None), (None, np.zeros(n, bool)), (None, np.ones(n + 1, bool)),
                       (None, np.ones(n, int)), (None, [True] * n)]:
        options = None if mask is None else {"reset_mask": mask}
        raised = []
        for env in (local, remote):
            with pytest.raises((TypeError, ValueError)) as err:
                env.reset(seed=seed, options=None if options is None else dict(options))
            raised.append((type(err.value), str(err.value)))
        assert raised[0] == raised[1], (seed, mask)
    remote.close()
    local.close()


@ray.remote
def threads_of_an_env_made_in_a_worker():
    import gymnasium
    import simloom.envs  # noqa: F401

    return gymnasium.make_vec("simloom/Hopper-v5", num_envs=2).unwrapped.batch.num_threads


@pytest.mark.parametrize("cpus", [1, 2])
def test_env_in_a_ray_worker_uses_the_cpus_ray_gave_it(cpus):
    # num_threads=0 (the default) there would be every CPU of the machine, per runner
    task = threads_of_an_env_made_in_a_worker.options(num_cpus=cpus)
    assert ray.get(task.remote()) == cpus
