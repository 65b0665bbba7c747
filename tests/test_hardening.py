"""Faults found by review: caller memory read twice, re-entry from a dtype, and
objects of MuJoCo's other types passed as the model."""

import subprocess
import sys
import textwrap

import mujoco
import numpy as np
import pytest

import simloom
from conftest import gym_model


def run_isolated(body):
    """Runs body in a fresh interpreter: a fault ends only that process."""
    script = "import mujoco, numpy as np, simloom, threading\n" + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


PLAIN_JAC = """
m = mujoco.MjModel.from_xml_path({path!r})
def plain(ids, points):
    d = mujoco.MjData(m)
    mujoco.mj_forward(m, d)
    out = []
    for i, p in zip(ids, points):
        jp = np.zeros((3, m.nv))
        mujoco.mj_jac(m, d, jp, None, p, i)
        out.append(jp)
    return np.array(out)
"""


def test_jac_body_aliasing_its_own_output():
    # the body ids live in jacp's first bytes: the first simulation's result
    # overwrites them before the later ones read theirs
    from conftest import GYM_ASSETS
    out = run_isolated(PLAIN_JAC.format(path=str(GYM_ASSETS / "ant.xml")) + """
b = simloom.Batch(m, 4, num_threads=1)
jacp = np.zeros((4, 3, m.nv))
body = jacp.reshape(-1).view(np.int32)[:4]
body[:] = [1, 2, 3, 4]
point = np.zeros((4, 3))
b.jac(jacp, None, point, body)
assert np.array_equal(jacp, plain([1, 2, 3, 4], point))
print("ok")
""")
    assert out.strip() == "ok"


def test_jac_body_written_by_another_thread_during_the_call():
    from conftest import GYM_ASSETS
    out = run_isolated(PLAIN_JAC.format(path=str(GYM_ASSETS / "ant.xml")) + """
n = 256
b = simloom.Batch(m, n, num_threads=2)
body = np.ones(n, np.int32)
point = np.zeros((n, 3))
jacp = np.zeros((n, 3, m.nv))
stop = threading.Event()
def scribble():
    while not stop.is_set():
        body[:] = 10**6
        body[:] = 1
t = threading.Thread(target=scribble)
t.start()
try:
    for _ in range(200):
        body[:] = 1
        try:
            b.jac(jacp, None, point, body)
        except ValueError:
            continue  # checked while the scribbler had it out of range
        # every row from one consistent set of ids: all were 1 when checked
        assert np.array_equal(jacp, np.broadcast_to(plain([1], point[:1]), jacp.shape))
finally:
    stop.set()
    t.join()
print("ok")
""")
    assert out.strip() == "ok"


def test_dtype_that_calls_back_into_the_batch():
    # numpy.dtype(x) reads x.dtype: Python code running while bind resolves the dtype
    out = run_isolated("""
m = mujoco.MjModel.from_xml_string('<mujoco><worldbody><body><freejoint/><geom size=".1"/></body></worldbody></mujoco>')
b = simloom.Batch(m, 3, num_threads=2)
class Reentrant:
    @property
    def dtype(self):
        b.step()
        b.bind("qvel")[:] = 1
        return np.dtype("float32")
x = b.bind("xpos", dtype=Reentrant())
e = b.expand("body_mass", dtype=Reentrant())
assert x.dtype == np.float32 and e.dtype == np.float32
print("ok")
""")
    assert out.strip() == "ok"


@pytest.mark.parametrize("make", [
    lambda m: mujoco.MjData(m),
    lambda m: mujoco.MjSpec(),
    lambda m: mujoco.MjOption(),
    lambda m: m.opt,
], ids=["MjData", "MjSpec", "MjOption", "MjModel.opt"])
def test_other_mujoco_types_are_refused_before_their_address_is_read(make):
    m = gym_model("hopper")
    obj = make(m)
    with pytest.raises(TypeError, match=f"model must be a mujoco.MjModel, not .*{type(obj).__name__}"):
        simloom.Batch(obj, 2)


def test_objects_with_an_address_still_work():
    m = gym_model("hopper")

    class Handle:
        _address = m._address

    b = simloom.Batch(Handle(), 2, num_threads=1)
    b.step()
    assert b.bind("time")[0] == m.opt.timestep


def test_integer_expansion_flipped_during_steps_never_reaches_mujoco_unchecked():
    # one thread flips a geom type between its compiled values and 99 while the
    # workers step: they must run the rows that were checked, never a later write
    out = run_isolated("""
        import time
        from simloom import models
        b = simloom.Batch(models.load("quadruped"), 16, num_threads=4)
        types = b.expand("geom_type")
        compiled = types.copy()
        stop = threading.Event()
        def flip():
            while not stop.is_set():
                types[:] = 99
                types[:] = compiled
        writer = threading.Thread(target=flip)
        writer.start()
        ran = refused = 0
        deadline = time.monotonic() + 1.0
        try:
            while time.monotonic() < deadline:
                try:
                    b.step(nstep=5)
                    ran += 1
                except ValueError as e:
                    assert "geom_type" in str(e) and "is 99" in str(e), e
                    refused += 1
        finally:
            stop.set()
            writer.join()
        types[:] = compiled
        b.step(nstep=5)
        assert np.isfinite(b.bind("qpos")).all()
        print(ran, refused)
    """)
    ran, refused = map(int, out.split())
    assert ran + refused > 0
