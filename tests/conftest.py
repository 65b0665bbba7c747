"""Shared fixtures: real models nobody here wrote, and plain MuJoCo as the oracle."""

import contextlib
import ctypes
import faulthandler
import fcntl
import importlib
import os
import pathlib
import re
import signal
import socket
import struct
import sys
import sysconfig

import mujoco
import numpy as np
import pytest

import simloom  # noqa: F401  (imports mujoco first, then the extension)
from pytest_timeout import _get_item_settings

STATE = mujoco.mjtState.mjSTATE_INTEGRATION

GYM_ASSETS = pathlib.Path(
    __import__("importlib.util").util.find_spec("gymnasium").submodule_search_locations[0]
) / "envs" / "mujoco" / "assets"
MUJOCO_TESTDATA = pathlib.Path(mujoco.__file__).parent / "testdata"
ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_testing_module():
    """The test-only extension, from the build tree (the wheel never holds it).

    SIMLOOM_TESTING_DIR names the folder; else the newest build of this interpreter.
    """
    name = "_testing" + sysconfig.get_config_var("EXT_SUFFIX")
    folder = os.environ.get("SIMLOOM_TESTING_DIR")
    found = [pathlib.Path(folder) / name] if folder else sorted(
        ROOT.glob(f"build/*/{name}"), key=lambda p: p.stat().st_mtime)
    if not found or not found[-1].is_file():
        raise RuntimeError(f"no {name} in the build tree: run make install first")
    # a top-level module of the build folder, imported from there alone
    sys.path.insert(0, str(found[-1].parent))
    try:
        return importlib.import_module("_testing")
    finally:
        sys.path.pop(0)


# pytest-timeout's SIGALRM fails a test that hangs in Python, with every thread's stack; a test
# stuck in native code never runs that handler, so a minute later faulthandler's own thread dumps
# every thread and ends the run: a hang costs minutes, never the whole CI budget
HARD_STOP_AFTER = 60
_terminal = None


def pytest_collection_finish(session):
    """Importing dm_control (the Control Suite tests do, at collection) sends MuJoCo's
    warnings to Python logging, process-wide; the other tests read MuJoCo's own
    printing and MUJOCO_LOG.TXT, so its default handler comes back for them."""
    if "dm_control" in sys.modules:
        mujoco.set_mju_user_warning(None)


def pytest_configure(config):
    global _terminal
    _terminal = os.dup(2)   # still the terminal here; capture takes fd 2 over per test
    # a shell without job control starts its background commands with SIGINT ignored, and an
    # ignored signal stays ignored across exec: the Ctrl-C tests and the children they start
    # need it delivered (a handler, unlike SIG_IGN, goes back to the default in a child)
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item):
    limit = _get_item_settings(item).timeout
    if limit:
        faulthandler.dump_traceback_later(limit + HARD_STOP_AFTER, exit=True, file=_terminal)
    try:
        yield
    finally:
        if limit:
            faulthandler.cancel_dump_traceback_later()


# what make sanitize / make tsan set for the code under test: the runtime's preload and options,
# and a PYTHONPATH to the sanitizer build, which imports only with that runtime preloaded
SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONPATH",
                 "SIMLOOM_SANITIZER", "SIMLOOM_TESTING_DIR")


def service_env(env=None):
    """env (default os.environ) for a service a test starts: Ray's servers and workers, tools.

    Under a sanitizer run they get none of SANITIZER_ENV (Ray's workers die under the ASan
    preload, in code of their own) and import the installed simloom; otherwise env as it is.
    """
    env = dict(os.environ if env is None else env)
    if env.get("SIMLOOM_SANITIZER"):
        for key in SANITIZER_ENV:
            env.pop(key, None)
    return env


@contextlib.contextmanager
def service_environ():
    """os.environ as service_env() gives it while the block starts services (ray.init)."""
    saved = {key: os.environ[key] for key in SANITIZER_ENV if key in os.environ}
    for key in saved.keys() - service_env().keys():
        del os.environ[key]
    try:
        yield
    finally:
        os.environ.update(saved)


# a Ray call that never answers fails its test in minutes, with the call in the traceback
RAY_TIMEOUT = 180
CLONE_NEWNET = 0x40000000


def loopback_up():
    """Brings up lo, down in a new network namespace (SIOCGIFFLAGS, then SIOCSIFFLAGS)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, 0x8913, request))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH22x", b"lo", flags | 1))


# set in the pytest run that rerun_in_loopback_namespace starts inside the namespace
INSIDE_NAMESPACE = "SIMLOOM_TEST_NETNS"


def inside_loopback_namespace():
    """For the tests that rerun_in_loopback_namespace reruns: skips outside that run, else
    brings up its loopback."""
    if not os.environ.get(INSIDE_NAMESPACE):
        pytest.skip("runs only inside the loopback-only namespace")
    loopback_up()


def rerun_in_loopback_namespace(test_file, keyword, timeout):
    """Runs `pytest test_file -k keyword` as a child in a network namespace of its own that has
    only loopback (for servers started as separate processes: `ray start`, Ray's workers) and
    asserts that one test passed; skips in that child run itself and without the right."""
    if os.environ.get(INSIDE_NAMESPACE):
        pytest.skip("this is the run inside the namespace")
    import shutil
    import subprocess

    if not shutil.which("unshare") or subprocess.run(
            ["unshare", "--net", "true"], env=service_env(), capture_output=True,
            timeout=60).returncode != 0:
        pytest.skip("no network namespace (unshare --net needs root): Ray would bind the "
                    "machine's external address")
    run = subprocess.run(
        ["unshare", "--net", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         str(test_file), "-k", keyword],
        env=dict(os.environ, **{INSIDE_NAMESPACE: "1"}), capture_output=True, text=True,
        timeout=timeout, cwd=pathlib.Path(test_file).parent)
    assert run.returncode == 0 and "1 passed" in run.stdout, run.stdout[-4000:] + run.stderr[-4000:]


@contextlib.contextmanager
def loopback_only_network():
    """The calling thread, and every process and thread it starts, in a network namespace of
    its own that has only loopback: Ray binds every interface and announces the address it
    would reach the outside with, and in here that is 127.0.0.1. Skips without the right.

    The namespace is per thread: servers started from this thread stay in it after the block,
    which puts this thread back where it was.
    """
    libc = ctypes.CDLL(None, use_errno=True)
    before = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        if libc.unshare(CLONE_NEWNET) != 0:
            pytest.skip(f"no network namespace ({os.strerror(ctypes.get_errno())}: unshare "
                        "needs root): Ray would bind the machine's external address")
        try:
            loopback_up()
            yield
        finally:
            if libc.setns(before, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "cannot return to the network namespace")
    finally:
        os.close(before)


@pytest.fixture(scope="module")
def ray_timeouts():
    """ray.get waits RAY_TIMEOUT seconds at most unless the caller says otherwise."""
    import ray

    get = ray.get

    def limited(refs, *, timeout=None, **kwargs):
        return get(refs, timeout=RAY_TIMEOUT if timeout is None else timeout, **kwargs)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(ray, "get", limited)
        yield


FAULT_PLUGIN = "simloom.testing.fault"


def with_fault_plugin(xml):
    """xml with the test module's fault plugin on its first body.

    The plugin reads the model's numeric_data, which a Batch can expand per
    simulation: [t, 0] raises in mj_passive once time >= t (t < 0: always), [0, 1]
    raises in mj_resetData. All zero, it changes nothing.
    """
    load_testing_module()  # registers the plugin
    head = re.search(r"<mujoco[^>]*>", xml).end()
    xml = (xml[:head] + f'<extension><plugin plugin="{FAULT_PLUGIN}"/></extension>'
           '<custom><numeric name="fault" data="0 0"/></custom>' + xml[head:])
    body = re.search(r"<worldbody>.*?<body[^>]*?(/?)>", xml, re.S)
    if body.group(1):
        raise ValueError("the first body must have children")
    at = body.end()
    return xml[:at] + f'<plugin plugin="{FAULT_PLUGIN}"/>' + xml[at:]


def gym_model_with_faults(name):
    return mujoco.MjModel.from_xml_string(with_fault_plugin((GYM_ASSETS / f"{name}.xml").read_text()))


def proc_status(key):
    """A number from /proc/self/status: "Threads", "VmRSS" (KB), ..."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def own_threads():
    """The threads of this process that carry its main thread's name: the interpreter's and the
    pools' (a thread inherits its creator's name). Libraries name their service threads, and
    those that an earlier test's Ray left behind (gRPC's event engine) come and go at their own
    pace: counted, they would make a thread count drift in a later test."""
    tasks = pathlib.Path("/proc/self/task")
    name = (tasks / str(os.getpid()) / "comm").read_text()
    count = 0
    for task in tasks.iterdir():
        try:
            count += (task / "comm").read_text() == name
        except OSError:  # ended since the listing
            pass
    return count


def threads_back_to(count, timeout=2.0):
    """own_threads(), polled until it is `count` or `timeout` seconds pass. pthread_join returns
    when the kernel clears the thread's id word, a moment before it takes the thread out of
    /proc/self/task: a count just after a join may still hold a thread that has ended."""
    import time
    deadline = time.monotonic() + timeout
    now = own_threads()
    while now != count and time.monotonic() < deadline:
        time.sleep(0.005)
        now = own_threads()
    return now


RENDER_CHECK = """
frames = envs.render()
assert len(frames) == 2, len(frames)
for f in frames:
    assert f.shape == SHAPE and f.dtype == np.uint8, (f.shape, f.dtype)
    assert f.std() > 1.0, "a blank frame"
envs.close()
print("ok")
"""


def check_render(make_envs, shape):
    """Runs `make_envs` (code that makes `envs` with render_mode="rgb_array" and two
    render envs, and resets it) in a process rendering through OSMesa, and checks
    render() gives two frames of `shape` that are not blank."""
    import ctypes.util
    import subprocess

    if ctypes.util.find_library("OSMesa") is None:
        pytest.skip("libOSMesa is not installed (make osmesa installs it)")
    script = ("import gymnasium as gym, numpy as np, simloom.envs\n" + make_envs
              + f"\nSHAPE = {tuple(shape)!r}\n" + RENDER_CHECK)
    env = {**os.environ, "MUJOCO_GL": "osmesa", "PYOPENGL_PLATFORM": "osmesa"}
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.strip().endswith("ok"), run.stderr


def gym_model(name):
    return mujoco.MjModel.from_xml_path(str(GYM_ASSETS / f"{name}.xml"))


def mujoco_test_model():
    return mujoco.MjModel.from_xml_path(str(MUJOCO_TESTDATA / "model.xml"))


def get_state(m, d):
    s = np.empty(mujoco.mj_stateSize(m, STATE))
    mujoco.mj_getState(m, d, s, STATE)
    return s


def set_state(m, d, s):
    mujoco.mj_setState(m, d, np.ascontiguousarray(s, dtype=np.float64), STATE)


def random_states(m, n, seed=0, scale=0.1):
    """n integration states near qpos0 with random velocities and controls."""
    rng = np.random.default_rng(seed)
    d = mujoco.MjData(m)
    rows = []
    for _ in range(n):
        mujoco.mj_resetData(m, d)
        d.qpos[:] = m.qpos0 + scale * rng.standard_normal(m.nq)
        d.qvel[:] = scale * rng.standard_normal(m.nv)
        if m.nu:
            d.ctrl[:] = rng.uniform(-1, 1, m.nu)
        mujoco.mj_normalizeQuat(m, d.qpos)
        rows.append(get_state(m, d))
    return np.array(rows)


REAL_MODELS = ["ant", "humanoid", "hopper", "half_cheetah", "walker2d", "swimmer"]


@pytest.fixture(params=["ant", "humanoid", "hopper", "half_cheetah"])
def real_model(request):
    return gym_model(request.param)


@pytest.fixture
def nthreads():
    return min(4, os.cpu_count() or 1)


def same_bits(a, b):
    """Equal shapes and equal bit patterns (tells -0.0 from 0.0, matches NaNs)."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


class SequentialMujoco:
    """The oracle: one MjData per simulation, run one after the other."""

    def __init__(self, m, states, forward=False):
        self.m, self.forward = m, forward
        self.data = [mujoco.MjData(m) for _ in states]
        for d, s in zip(self.data, states):
            set_state(m, d, s)

    def states(self, ids=None):
        ids = range(len(self.data)) if ids is None else ids
        return np.array([get_state(self.m, self.data[i]) for i in ids])

    def step(self, nstep=1, ids=None):
        """Runs nstep mj_step per simulation; returns the (sims, nstep, nstate) history."""
        ids = range(len(self.data)) if ids is None else ids
        history = []
        for i in ids:
            d, rows = self.data[i], []
            for _ in range(nstep):
                mujoco.mj_step(self.m, d)
                rows.append(get_state(self.m, d))
            if self.forward:
                mujoco.mj_forward(self.m, d)
            history.append(rows)
        return np.array(history).reshape(len(ids), nstep, mujoco.mj_stateSize(self.m, STATE))

    def forward_all(self):
        for d in self.data:
            mujoco.mj_forward(self.m, d)


def on_device(a, device_type=2):
    """a's memory exported as a DLPack capsule that claims a non-CPU device (2: CUDA).

    Keep a alive while the capsule is in use.
    """
    import ctypes

    cap = a.__dlpack__()
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    # DLTensor: data pointer, then the device's type
    ctypes.c_int32.from_address(get(cap, b"dltensor") + 8).value = device_type
    return cap


@pytest.fixture(params=["plan", "mujoco"])
def state_copy(request):
    """Puts a Batch on one of its two ways of moving state rows: its own copy
    plan, or MuJoCo's mj_getState / mj_setState (the path a model the plan does
    not match takes). Returns the batch; checks that it is on that path."""
    testing = load_testing_module()

    def on_path(batch):
        if request.param == "mujoco":
            testing.use_mujoco_state_copy(batch)
        assert testing.batch_state_copy_exact(batch) == (request.param == "plan")
        return batch
    return on_path
