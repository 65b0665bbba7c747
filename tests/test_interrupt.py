"""Ctrl-C during a long call, in a subprocess that sends itself SIGINT from a
timer thread: the call stops soon, raises what Python's handler raises, leaves
every simulation either fully advanced or untouched, and the batch (and the
process's SIGINT handling) keeps working."""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import mujoco, numpy as np, simloom

    mode, sims, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    m = mujoco.MjModel.from_xml_string('''
    <mujoco><worldbody><body pos="0 0 1">
      <joint type="hinge" axis="0 1 0" damping="0.01"/>
      <geom type="capsule" fromto="0 0 0 0 0 -0.5" size="0.03" mass="1"/>
    </body></worldbody></mujoco>''')
    batch = simloom.Batch(m, sims, num_threads=threads)
    state = batch.bind("state")
    state[:, 1] = np.linspace(-1, 1, sims)  # qpos: every row distinct
    before = state.copy()
    # about 2 s of work, measured on this machine now (an ignored SIGINT never
    # ends it, and the reference redoes it on one thread: 0.6 s there). The
    # fastest of three samples: one taken while a loaded machine held the
    # process back would make a call that ends before SIGINT comes
    def sample():
        t0 = time.perf_counter()
        batch.step(nstep=20)
        return time.perf_counter() - t0
    seconds = 0.6 if mode == "ignored" else 2.0
    nstep = max(50, int(20 * seconds / min(sample() for _ in range(3))))
    state[:] = before

    class Custom(Exception):
        pass

    def raising(sig, frame):
        raise Custom()

    if mode == "ignored":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    elif mode == "custom_raises":
        signal.signal(signal.SIGINT, raising)
    elif mode == "custom_silent":
        signal.signal(signal.SIGINT, lambda sig, frame: None)
    installed = signal.getsignal(signal.SIGINT)

    def scenario():
        sent = {}

        def fire():
            time.sleep(0.3)
            sent["t"] = time.perf_counter()
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=fire).start()
        t0 = time.perf_counter()
        try:
            batch.step(nstep=nstep)
            raised = None
        except BaseException as e:
            raised = type(e).__name__
        end = time.perf_counter()
        after = state.copy()

        advanced = np.flatnonzero(np.any(after != before, axis=1))
        untouched = np.all(after == before, axis=1)
        reference = simloom.Batch(m, sims, num_threads=1)
        reference.bind("state")[:] = before
        if len(advanced):
            reference.step(advanced.astype(np.int32), nstep=nstep)
        exact = bool(np.array_equal(reference.bind("state")[advanced], after[advanced]))

        # the batch still works, and Python's own handling of SIGINT is back
        batch.step()
        reference.bind("state")[:] = after
        reference.step()
        usable = bool(np.array_equal(reference.bind("state"), state))
        handler_back = signal.getsignal(signal.SIGINT) is installed
        later = None
        if mode in ("default", "fork_from_thread"):
            try:
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(1)
            except KeyboardInterrupt:
                later = "KeyboardInterrupt"
        print(json.dumps({"raised": raised, "latency": end - sent.get("t", end), "call": end - t0,
                          "advanced": len(advanced), "untouched": int(untouched.sum()),
                          "sims": sims, "exact": exact, "usable": usable,
                          "handler_back": handler_back, "later": later}))

    if mode == "fork_from_thread":
        # the forking thread is the child's main thread: its calls are interruptible
        def forker():
            pid = os.fork()
            if pid == 0:
                try:
                    scenario()
                finally:
                    sys.stdout.flush()
                    os._exit(0)
            os.waitpid(pid, 0)
        thread = threading.Thread(target=forker)
        thread.start()
        thread.join()
    else:
        scenario()
""")


def run_child(mode, sims, threads):
    res = subprocess.run([sys.executable, "-c", CHILD, mode, str(sims), str(threads)],
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("mode,sims,threads,raised", [
    ("default", 2048, 4, "KeyboardInterrupt"),   # most simulations never start
    ("default", 2, 1, "KeyboardInterrupt"),      # abandoned inside a simulation
    ("default", 3, 3, "KeyboardInterrupt"),      # every worker inside a simulation
    pytest.param("fork_from_thread", 256, 3, "KeyboardInterrupt",  # a parent's batch, in a child
                 marks=pytest.mark.no_tsan("ThreadSanitizer cannot start threads in a child "
                                           "forked from a multi-threaded process")),
    ("custom_raises", 512, 2, "Custom"),         # the user's handler decides
    ("custom_silent", 512, 2, "KeyboardInterrupt"),  # work was abandoned: still raises
])
def test_sigint_stops_a_long_call(mode, sims, threads, raised):
    out = run_child(mode, sims, threads)
    assert out["raised"] == raised
    assert out["latency"] < 1.0, out  # about 1 ms measured; the call lasts ~2 s
    assert out["advanced"] + out["untouched"] == sims
    assert out["untouched"] > 0
    assert out["exact"] and out["usable"] and out["handler_back"]
    if mode in ("default", "fork_from_thread"):
        assert out["later"] == "KeyboardInterrupt"


def test_an_ignored_sigint_leaves_the_call_alone():
    out = run_child("ignored", 64, 2)
    assert out["raised"] is None
    assert out["advanced"] == 64
    assert out["exact"] and out["usable"] and out["handler_back"]
