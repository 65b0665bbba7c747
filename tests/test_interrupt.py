"""Ctrl-C during a long call, in a subprocess that sends itself SIGINT from a
thread once the call is in flight: the user's handler runs while the call
goes on; if it raises, the call stops soon with its exception and leaves every
simulation either fully advanced or untouched; if it returns, the call runs to
its end. The batch (and the process's SIGINT handling) keeps working."""

import json
import subprocess
import sys
import textwrap

import pytest

# the address of the SIGINT handler in place: a call that watches for Ctrl-C
# has put its own in front of Python's
DISPOSITION = """
    libc = ctypes.CDLL(None)
    disposition_buffer = ctypes.create_string_buffer(256)  # a struct sigaction

    def disposition():
        libc.sigaction(signal.SIGINT, None, disposition_buffer)
        return disposition_buffer.raw[:8]   # the handler's address
    python_disposition = disposition()
"""

PRELUDE = """
    import ctypes, json, os, signal, sys, threading, time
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
    # ends it, and the reference redoes it on one thread: 0.6 s there)
    # the quickest of three: a busy machine only makes the real call last longer
    def timed_step():
        t0 = time.perf_counter()
        batch.step(nstep=20)
        return time.perf_counter() - t0
    seconds = 0.6 if mode == "ignored" else 2.0
    nstep = max(50, int(20 * seconds / min(timed_step() for _ in range(3))))
    state[:] = before

"""+ DISPOSITION + """

    def send_sigint_once(ready, sent):
        # SIGINT once ready() holds, unless the call ended first ("t" then stays unset)
        sent["done"] = done = threading.Event()

        def fire():
            while not ready():
                if done.wait(0.001):
                    return
            sent["t"] = time.perf_counter()
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=fire, daemon=True).start()
"""

CHILD = textwrap.dedent(PRELUDE + """

    class Custom(Exception):
        pass

    def raising(sig, frame):
        raise Custom()

    handled = []   # when the user's handler ran

    def flagging(sig, frame):
        handled.append(time.perf_counter())

    def reentrant(sig, frame):
        batch.step()

    other_batch = simloom.Batch(m, 4, num_threads=2)

    def on_other_batch(sig, frame):
        other_batch.step(nstep=nstep // 4)   # long enough to watch for SIGINT itself
        handled.append(time.perf_counter())

    if mode == "ignored":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    elif mode == "custom_raises":
        signal.signal(signal.SIGINT, raising)
    elif mode == "custom_flag":
        signal.signal(signal.SIGINT, flagging)
    elif mode == "reentrant":
        signal.signal(signal.SIGINT, reentrant)
    elif mode == "other_batch":
        signal.signal(signal.SIGINT, on_other_batch)
    installed = signal.getsignal(signal.SIGINT)

    def in_flight():
        # true once the call watches for SIGINT: its handler sits in front of Python's.
        # A call under SIG_IGN never does: it is in flight once a simulation advanced
        if mode == "ignored":
            return bool(np.any(state != before))
        return disposition() != python_disposition

    def scenario():
        sent = {}
        send_sigint_once(in_flight, sent)
        t0 = time.perf_counter()
        message = None
        try:
            batch.step(nstep=nstep)
            raised = None
        except BaseException as e:
            raised = type(e).__name__
            message = str(e)
        end = time.perf_counter()
        sent["done"].set()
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
        handled_in_call = bool(handled) and handled[0] < end
        print(json.dumps({"sent": "t" in sent, "raised": raised, "message": message,
                          "handled_in_call": handled_in_call,
                          "latency": (handled[0] if handled else end) - sent.get("t", end),
                          "call": end - t0,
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

# the main thread waits for the batch while another thread runs a long call on it
LOCK_CHILD = textwrap.dedent(PRELUDE + """
    handled = []
    if mode == "flag":
        signal.signal(signal.SIGINT, lambda sig, frame: handled.append(time.perf_counter()))
    other = threading.Thread(target=lambda: batch.step(nstep=nstep))
    other.start()
    while not np.any(state != before):   # the other thread's call holds the batch
        time.sleep(0.001)
    sent = {}
    # a waiting main thread watches for SIGINT as a call does
    send_sigint_once(lambda: disposition() != python_disposition, sent)
    try:
        batch.forward() if sys.argv[4] == "call" else batch.bind("qpos")
        raised = None
    except BaseException as e:
        raised = type(e).__name__
    end = time.perf_counter()
    # the other call's simulations all finished before its lock was let go; its
    # thread itself may still be on its way back into Python
    other_finished = bool(np.all(np.any(state != before, axis=1)))
    sent["done"].set()
    other_running = other.is_alive()
    other.join()
    print(json.dumps({"sent": "t" in sent, "raised": raised, "other_running": other_running,
                      "other_finished": other_finished,
                      "latency": (handled[0] if handled else end) - sent.get("t", end),
                      "handled_in_wait": bool(handled) and handled[0] < end,
                      "all_advanced": bool(np.all(np.any(state != before, axis=1)))}))
""")


def run_child(mode, sims, threads, script=CHILD, *extra):
    res = subprocess.run([sys.executable, "-c", script, mode, str(sims), str(threads), *extra],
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
    ("reentrant", 512, 2, "RuntimeError"),       # a handler calling the batch it interrupted
])
def test_sigint_stops_a_long_call(mode, sims, threads, raised):
    out = run_child(mode, sims, threads)
    assert out["sent"], out   # the call was in flight when the signal came
    assert out["raised"] == raised
    assert out["latency"] < 1.0, out  # about 1 ms measured; the call lasts ~2 s
    assert out["advanced"] + out["untouched"] == sims
    assert out["untouched"] > 0
    assert out["exact"] and out["usable"] and out["handler_back"]
    if mode in ("default", "fork_from_thread"):
        assert out["later"] == "KeyboardInterrupt"
    if mode == "reentrant":
        assert "a signal handler cannot call the Batch whose call it interrupted" in out["message"]


@pytest.mark.parametrize("mode,sims,threads", [
    ("ignored", 64, 2),
    ("custom_flag", 512, 2),   # a graceful stop: the handler sets a flag and returns
    ("custom_flag", 2, 1),     # the caller is inside its one long simulation
    ("other_batch", 512, 2),   # a handler may run another batch's calls
])
def test_a_sigint_that_raises_nothing_leaves_the_call_alone(mode, sims, threads):
    out = run_child(mode, sims, threads)
    assert out["sent"], out
    assert out["raised"] is None
    assert out["advanced"] == sims
    assert out["exact"] and out["usable"] and out["handler_back"]
    if mode != "ignored":
        # run while the call was in flight, not once it returned
        assert out["handled_in_call"], out


@pytest.mark.parametrize("waiter", ["call", "bind"])
@pytest.mark.parametrize("mode", ["default", "flag"])
def test_waiting_for_another_threads_call_obeys_the_handler(mode, waiter):
    out = run_child(mode, 512, 2, LOCK_CHILD, waiter)
    assert out["sent"], out
    assert out["latency"] < 1.0, out   # the other thread's call lasts ~2 s
    assert out["all_advanced"]         # that call is never disturbed
    if mode == "default":
        assert out["raised"] == "KeyboardInterrupt" and out["other_running"], out
    else:
        assert out["raised"] is None and out["handled_in_wait"] and out["other_finished"], out


# every call a Batch has, each made (a) from a SIGINT handler run inside a long
# call on the same Batch, where it must refuse re-entry instead of waiting for
# its own thread, and (b) on the main thread while another thread's long call
# holds the Batch, where Ctrl-C must end the wait
EVERY_CALL_CHILD = textwrap.dedent("""
    import ctypes, json, os, pickle, signal, sys, threading, time
    import mujoco, numpy as np, simloom

    m = mujoco.MjModel.from_xml_string('''
    <mujoco><worldbody><body pos="0 0 1">
      <joint name="j" type="hinge" axis="0 1 0" damping="0.01"/>
      <geom type="capsule" fromto="0 0 0 0 0 -0.5" size="0.03" mass="1"/>
    </body></worldbody><actuator><motor joint="j"/></actuator></mujoco>''')
    sims = 256
    batch = simloom.Batch(m, sims, num_threads=2)
    z = np.zeros
    CALLS = {
        "step": lambda: batch.step(),
        "forward": lambda: batch.forward(),
        "reset": lambda: batch.reset(),
        "rollout": lambda: batch.rollout(z((sims, 1, 1))),
        "set_const": lambda: batch.set_const(),
        "rays": lambda: batch.rays(z((sims, 1, 3)), np.ones((sims, 1, 3)), z((sims, 1))),
        "jac": lambda: batch.jac(z((sims, 3, 1)), None, z((sims, 3)), np.ones(sims, np.int32)),
        "step_async": lambda: batch.step_async().wait(),
        "bind": lambda: batch.bind("qpos"),
        "expand": lambda: batch.expand("body_mass"),
        "preflight": lambda: batch._preflight(),
        "fields": lambda: batch.fields(),
        "pickle": lambda: pickle.dumps(batch),
    }
    # ~0.3 s of stepping, measured now (the quickest of three)
    def timed_step():
        t0 = time.perf_counter()
        batch.step(nstep=20)
        return time.perf_counter() - t0
    nstep = max(50, int(20 * 0.3 / min(timed_step() for _ in range(3))))

    def sigint_when(ready):
        def fire():
            while not ready():
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=fire, daemon=True).start()

    def outcome(f):
        try:
            f()
            return None
        except BaseException as e:
            return type(e).__name__ + ": " + str(e)

""" + DISPOSITION + """
    kind, name = sys.argv[1], sys.argv[2]
    if kind == "reentry":
        got = []
        signal.signal(signal.SIGINT, lambda sig, frame: got.append(outcome(CALLS[name])))
        # the long call watches for SIGINT once its handler replaced Python's
        sigint_when(lambda: disposition() != python_disposition)
        outer = outcome(lambda: batch.step(nstep=nstep))
        print(json.dumps({"outer": outer, "inner": got[0] if got else "no handler ran"}))
    else:
        if name == "wait":
            handle = batch.step_async(nstep=4 * nstep)
            call = handle.wait
        else:
            state = batch.bind("state")
            before = state.copy()
            other = threading.Thread(target=lambda: batch.step(nstep=4 * nstep))
            other.start()
            while not np.any(state != before):
                time.sleep(0.001)
            call = CALLS[name]
        t0 = time.perf_counter()
        sigint_when(lambda: time.perf_counter() > t0 + 0.05)
        raised = outcome(call)
        # the call ended before the long one it waited for
        early = not handle.done() if name == "wait" else other.is_alive()
        # the Batch still works afterwards
        if name == "wait":
            handle.wait()
        else:
            other.join()
        batch.step()
        print(json.dumps({"raised": raised, "early": early}))
""")

ALL_CALLS = ["step", "forward", "reset", "rollout", "set_const", "rays", "jac", "step_async",
             "bind", "expand", "preflight", "fields", "pickle"]


@pytest.mark.parametrize("name", ALL_CALLS)
def test_every_call_refuses_reentry_from_a_signal_handler(name):
    res = subprocess.run([sys.executable, "-c", EVERY_CALL_CHILD, "reentry", name],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    out = json.loads(res.stdout.strip().splitlines()[-1])
    assert out["outer"] is None, out      # the interrupted call runs to its end
    assert out["inner"].startswith("RuntimeError: this Batch is in a call on this thread"), out


@pytest.mark.parametrize("name", ALL_CALLS + ["wait"])
def test_ctrl_c_ends_every_call_waiting_for_the_batch(name):
    res = subprocess.run([sys.executable, "-c", EVERY_CALL_CHILD, "ctrl_c", name],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    out = json.loads(res.stdout.strip().splitlines()[-1])
    assert out["raised"] and out["raised"].startswith("KeyboardInterrupt"), out
    assert out["early"], out
