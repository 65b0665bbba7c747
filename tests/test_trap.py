"""A MuJoCo error inside one simulation fails that simulation alone."""

import subprocess
import sys
import textwrap

import mujoco
import numpy as np
import pytest

import simloom
from conftest import SequentialMujoco, get_state, same_bits

# with this arena a box near the floor overflows MuJoCo's stack in collision
# detection, while a box in the air steps fine
BOX_XML = """
<mujoco>
  <size memory="{memory}"/>
  <option timestep="0.01"/>
  <worldbody>
    <geom type="plane" size="5 5 .1"/>
    {bodies}
  </worldbody>
</mujoco>
"""
FLYING = (1.0, 0.0)
GROUNDED = (0.1, 0.0)
LANDING = (0.2, -1.5)  # reaches the floor in its third substep


def box_model(memory="8K", boxes=1):
    body = '<body pos="{} 0 1"><freejoint/><geom type="box" size=".1 .1 .1"/></body>'
    bodies = "".join(body.format(0.3 * i) for i in range(boxes))
    return mujoco.MjModel.from_xml_string(BOX_XML.format(memory=memory, bodies=bodies))


def box_states(m, poses):
    d = mujoco.MjData(m)
    rows = []
    for i, (z, vz) in enumerate(poses):
        mujoco.mj_resetData(m, d)
        d.qpos[0] = 0.01 * i  # every simulation its own state
        d.qpos[2] = z
        d.qvel[2] = vz
        d.qvel[3] = 0.1 * i
        rows.append(get_state(m, d))
    return np.array(rows)


def mujoco_failure(m, state, nstep):
    """Plain MuJoCo on one state: (states of the completed substeps, FatalError text)."""
    d = mujoco.MjData(m)
    mujoco.mj_setState(m, d, state, mujoco.mjtState.mjSTATE_INTEGRATION)
    done = []
    for _ in range(nstep):
        try:
            mujoco.mj_step(m, d)
        except mujoco.FatalError as e:
            return np.array(done), str(e)
        done.append(get_state(m, d))
    raise AssertionError("MuJoCo did not fail")


@pytest.mark.parametrize("threads, failing, named", [
    (1, [5], [5]),
    (1, [2, 8], [2]),        # one worker: the first failure in selection order
    (3, [2, 8], [2, 8]),     # several: whichever was recorded first
    (3, [0, 4, 9], [0, 4, 9]),
])
def test_failure_is_confined_to_its_simulation(threads, failing, named):
    m = box_model()
    n = 10
    poses = [GROUNDED if i in failing else FLYING for i in range(n)]
    before = box_states(m, poses)
    batch = simloom.Batch(m, n, num_threads=threads)
    batch.bind("state")[:] = before

    with pytest.raises(RuntimeError) as err:
        batch.step(nstep=2)

    _, fatal = mujoco_failure(m, before[failing[0]], 2)
    assert str(err.value) in {f"sim {i}: {fatal}" for i in named}
    ok = [i for i in range(n) if i not in failing]
    oracle = SequentialMujoco(m, before[ok])
    oracle.step(2)
    rows = batch.bind("state")
    assert same_bits(rows[ok], oracle.states())
    assert same_bits(rows[failing], before[failing])

    # the next call is clean, and its workers run as if nothing had happened
    batch.step(np.array(ok, dtype=np.int32), nstep=3)
    oracle.step(3)
    assert same_bits(batch.bind("state")[ok], oracle.states())
    # a worker that kept the failed run's stack would report less free memory
    with pytest.raises(RuntimeError) as again:
        batch.step(np.array(failing, dtype=np.int32), nstep=2)
    assert str(again.value) in {f"sim {i}: {fatal}" for i in named}


def test_history_keeps_the_substeps_completed_before_the_error():
    m = box_model()
    before = box_states(m, [FLYING, LANDING, FLYING])
    batch = simloom.Batch(m, 3, num_threads=1)
    batch.bind("state")[:] = before
    history = np.full((3, 5, batch.nstate), np.nan)

    with pytest.raises(RuntimeError, match="^sim 1: mj_stackAlloc: out of memory"):
        batch.step(nstep=5, history=history)

    done, _ = mujoco_failure(m, before[1], 5)
    assert len(done) == 2
    assert same_bits(history[1, :2], done)
    assert np.isnan(history[1, 2:]).all()
    flying = SequentialMujoco(m, before[[0, 2]]).step(5)
    assert same_bits(history[[0, 2]], flying)
    assert same_bits(batch.bind("state")[1], before[1])


def test_pending_edit_of_a_failed_simulation_stays_pending():
    m = box_model()
    before = box_states(m, [FLYING, (LANDING[0], 0.0)])
    batch = simloom.Batch(m, 2, num_threads=1)
    batch.bind("state")[:] = before
    batch.forward()  # the module has now written both rows

    qvel = batch.bind("qvel")
    qvel[1, 2] = LANDING[1]  # now it reaches the floor during the step
    with pytest.raises(RuntimeError, match="^sim 1: "):
        batch.step(nstep=5)
    assert qvel[1, 2] == LANDING[1]

    # still an edit: reset keeps it on top of the reset state
    batch.reset(np.array([1], dtype=np.int32))
    d = mujoco.MjData(m)
    d.qvel[2] = LANDING[1]
    mujoco.mj_forward(m, d)
    assert same_bits(batch.bind("state")[1], get_state(m, d))


@pytest.mark.parametrize("call", ["step", "forward", "reset"])
def test_message_is_mujocos_own(call):
    # MuJoCo keeps the raising function apart from the text for this error
    m = box_model("1M")
    m.jnt_type[0] = 7
    d = mujoco.MjData(m)
    with pytest.raises(mujoco.FatalError) as fatal:
        mujoco.mj_forward(m, d)
    assert str(fatal.value) == "mj_kinematics1: unknown joint type 7"

    batch = simloom.Batch(m, 3, num_threads=2)
    with pytest.raises(RuntimeError) as err:
        getattr(batch, call)(np.array([1, 2], dtype=np.int64))
    assert str(err.value) in {f"sim {i}: {fatal.value}" for i in (1, 2)}


def test_warning_does_not_fail_the_call(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # where MuJoCo's default handler writes its log
    # an arena too small for all contacts of four grounded boxes is a warning
    m = box_model("24K", boxes=4)
    before = box_states(m, [FLYING] * 3)
    before[[0, 2], 3:3 + 28:7] = 0.1  # every box's z in sims 0 and 2
    batch = simloom.Batch(m, 3, num_threads=1)
    batch.bind("state")[:] = before
    oracle = SequentialMujoco(m, before)

    for _ in range(2):
        batch.step(nstep=2)
        oracle.step(2)
    # forwarded to the handler that was there before
    assert "Insufficient arena memory" in (tmp_path / "MUJOCO_LOG.TXT").read_text()

    # each simulation keeps its own counters from call to call
    assert same_bits(batch.bind("state"), oracle.states())
    warnings = np.array([[(w.lastinfo, w.number) for w in d.warning] for d in oracle.data])
    assert np.array_equal(batch.bind("warning"), warnings)
    assert warnings[0, mujoco.mjtWarning.mjWARN_CNSTRFULL, 1] > 1
    batch.reset()
    assert not batch.bind("warning").any()


@pytest.mark.no_tsan("its address-space limit leaves no room for ThreadSanitizer's shadow memory")
def test_error_outside_any_task_is_a_runtime_error():
    # an arena that fits once but not once per worker: mj_makeData fails during
    # construction, on the calling thread, where MuJoCo's default handler would
    # end the process
    script = textwrap.dedent("""
        import resource, mujoco, simloom
        m = mujoco.MjModel.from_xml_string(
            '<mujoco><size memory="2G"/><worldbody><body><freejoint/>'
            '<geom size=".1"/></body></worldbody></mujoco>')
        vm = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize'))
        resource.setrlimit(resource.RLIMIT_AS, (vm * 1024 + (3 << 30), resource.RLIM_INFINITY))
        try:
            simloom.Batch(m, 4, num_threads=4)
        except RuntimeError as e:
            print("raised:", e)
        b = simloom.Batch(m, 4, num_threads=1)
        b.step()
        print("usable")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["raised: Could not allocate memory", "usable"]
