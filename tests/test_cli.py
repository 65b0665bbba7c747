"""The command line: rollouts against a plain MuJoCo replay, per-simulation failures and
warnings, exit statuses, and one line with exit 2 for every mistake, refused before any run."""

import pathlib
import re
import subprocess
import sys
import time

import mujoco
import numpy as np
import pytest

import simloom
from simloom import cli, models

# the arena holds the body in the air but not its contacts with the floor
DROP = """
<mujoco model="drop">
  <size memory="8K"/>
  <worldbody>
    <geom type="plane" size="5 5 0.1"/>
    <body pos="0 0 0.3">
      <freejoint/>
      <geom type="sphere" size="0.05" pos="-0.2 -0.2 0"/>
      <geom type="sphere" size="0.05" pos="0.2 -0.2 0"/>
      <geom type="sphere" size="0.05" pos="-0.2 0.2 0"/>
      <geom type="sphere" size="0.05" pos="0.2 0.2 0"/>
      <geom type="sphere" size="0.05" pos="0 0 0"/>
    </body>
  </worldbody>
</mujoco>
"""


FALL = """
<mujoco model="fall">
  <worldbody><body pos="0 0 1"><freejoint/><geom size="0.1"/></body></worldbody>
</mujoco>
"""

SLEEPY = """
<mujoco><option><flag sleep="enable"/></option>
  <worldbody><body><freejoint/><geom size="0.1"/></body></worldbody>
</mujoco>
"""

ROOT = pathlib.Path(__file__).resolve().parent.parent


def run_cli(*args):
    try:
        return cli.main([str(a) for a in args])
    except SystemExit as e:  # argparse's own exits
        return e.code


@pytest.fixture
def drop_xml(tmp_path):
    path = tmp_path / "drop.xml"
    path.write_text(DROP)
    return path


@pytest.mark.parametrize("every", [1, 3])
def test_rollout_matches_plain_mujoco_replay(tmp_path, capsys, every):
    out, png = tmp_path / "out" / "traj.npz", tmp_path / "out" / "plot.png"
    nstep, steps = 3, 20
    code = run_cli("rollout", "quadruped", "--sims", 6, "--steps", steps, "--threads", 3,
                   "--nstep-per-call", nstep, "--randomize", "body_mass*=0.5:1.5",
                   "--randomize", "gravity[2]=-12:-8", "--record", "qpos,ctrl,sensordata",
                   "--record-every", every, "--seed", 4, "--out", out, "--plot", png, "--quiet")
    assert code == cli.EXIT_OK
    report = capsys.readouterr().out
    assert "failed: 0 of 6" in report and "warned: 0 of 6" in report
    z = np.load(out)
    calls = len(range(0, steps, nstep))
    recorded = [c for c in range(calls) if (c + 1) % every == 0 or c + 1 == calls]
    frames = len(recorded) + 1
    assert z["qpos"].shape == (6, frames, 15) and z["sensordata"].shape == (6, frames, 13)
    assert not z["warned"].any() and z["warnings"].shape == (6, 7)
    assert not z["failed"].any() and (z["fail_step"] == -1).all()
    assert len(set(z["param_gravity"][:, 2])) == 6, "gravity differs per simulation"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    # each simulation, replayed alone in plain MuJoCo with its drawn model and controls;
    # controls are recorded only on recorded calls, so the replay follows every=1 only
    sizes = [nstep] * (steps // nstep) + [steps % nstep]
    if every > 1:
        ends = np.cumsum(sizes)[recorded]
        timestep = models.load("quadruped").opt.timestep
        assert np.allclose(z["time"][:, 1:], ends * timestep), "frames are the recorded calls"
        return
    for s in range(6):
        m = models.load("quadruped")
        m.body_mass[:] = z["param_body_mass"][s]
        m.opt.gravity[:] = z["param_gravity"][s]
        d = mujoco.MjData(m)
        mujoco.mj_setConst(m, d)
        mujoco.mj_resetData(m, d)
        mujoco.mj_forward(m, d)
        assert np.array_equal(z["qpos"][s, 0], d.qpos)
        for call, k in enumerate(sizes):
            d.ctrl[:] = z["ctrl"][s, call + 1]
            mujoco.mj_step(m, d, k)
            mujoco.mj_forward(m, d)  # the CLI's batch ends every step with forward
            assert np.array_equal(z["qpos"][s, call + 1], d.qpos), (s, call)
            assert np.array_equal(z["sensordata"][s, call + 1], d.sensordata), (s, call)
            assert z["time"][s, call + 1] == d.time


def test_failed_simulations_are_marked_and_the_rest_run_on(drop_xml, tmp_path, capsys):
    out = tmp_path / "traj.npz"
    nstep, steps = 5, 150
    code = run_cli("rollout", drop_xml, "--sims", 8, "--steps", steps, "--threads", 2,
                   "--nstep-per-call", nstep, "--randomize", "gravity[2]=-20:20",
                   "--record", "qpos", "--out", out, "--quiet")
    assert code == cli.EXIT_FAILED
    z = np.load(out)

    # the oracle: plain MuJoCo with each simulation's gravity, until it raises
    expected_step = np.full(8, -1)
    for s in range(8):
        m = mujoco.MjModel.from_xml_string(DROP)
        m.opt.gravity[:] = z["param_gravity"][s]
        d = mujoco.MjData(m)
        mujoco.mj_forward(m, d)
        try:
            for done in range(0, steps, nstep):
                mujoco.mj_step(m, d, nstep)
                mujoco.mj_forward(m, d)  # as the CLI's batch does after every call
        except mujoco.FatalError:
            expected_step[s] = done
    assert 0 < (expected_step >= 0).sum() < 8, "the fixture must fail some simulations only"
    assert np.array_equal(z["fail_step"], expected_step)
    assert np.array_equal(z["failed"], expected_step >= 0)
    for s in np.flatnonzero(z["failed"]):
        assert z["error"][s].startswith("mj_stackAlloc: out of memory")
        frame = expected_step[s] // nstep
        assert np.isfinite(z["qpos"][s, frame]).all() and np.isnan(z["qpos"][s, frame + 1:]).all()
    survivors = ~z["failed"]
    assert (z["time"][survivors, -1] > 0.29).all()
    report = capsys.readouterr().out
    assert f"failed: {z['failed'].sum()} of 8" in report
    assert all(f"sim {s} failed after {expected_step[s]} steps: mj_stackAlloc" in report
               for s in np.flatnonzero(z["failed"]))


# a small rollout of the shipped model, to which each case adds its mistake
ROLLOUT = ["rollout", "quadruped", "--sims", 4, "--steps", 1]


@pytest.mark.parametrize("args, words", [
    (["rollout", "no/such/model.xml", "--sims", 2, "--steps", 1], "no such model file"),
    (["rollout", "{bad}", "--sims", 2, "--steps", 1], "cannot load"),
    (ROLLOUT + ["--randomize", "nope=0:1"],
     "unknown field nope"),
    (ROLLOUT + ["--randomize", "qpos=0:1"],
     'use bind("qpos")'),
    (ROLLOUT + ["--randomize", "body_mass=2:1"],
     "low must not exceed high"),
    (ROLLOUT + ["--randomize", "body_mass=a:1"],
     "must be numbers"),
    (ROLLOUT + ["--randomize", "body_mass"],
     "expects FIELD=low:high"),
    (ROLLOUT + ["--randomize", "gravity[3]=0:1"],
     "index out of range"),
    (ROLLOUT + ["--randomize", "jnt_type=0:1"],
     "not a real-valued field"),
    (ROLLOUT + ["--record", "qpos,xpoz"],
     "unknown field xpoz"),
    (ROLLOUT + ["--keyframe", 5], "keyframe"),
    (["rollout", "quadruped", "--sims", 0, "--steps", 1], "must be at least 1"),
    (["rollout", "quadruped", "--sims", 2], "--steps"),
    (["throughput", "no/such/model.xml"], "no such model file"),
    # refused before the run, with what to change
    (["rollout", "{sleepy}", "--sims", 2, "--steps", 1], "enables sleep"),
    (["rollout", "quadruped", "--sims", 100000000, "--steps", 10], "fewer --sims"),
    (["rollout", "quadruped", "--sims", 10000000000000, "--steps", 1], "must be at most"),
    (["rollout", "quadruped", "--sims", 4, "--steps", 100000000000], "--record-every"),
    (["rollout", "quadruped", "--sims", 1024, "--steps", 1000000], "need about"),
    (["throughput", "quadruped", "--sims", 100000000], "use fewer --sims"),
    (ROLLOUT + ["--randomize", "body_mass=-5:-1"],
     "body_mass must be >= 0, but the values drawn span [-"),
    (ROLLOUT + ["--randomize", "timestep*=-1:1"],
     "timestep must be > 0"),
    (ROLLOUT + ["--randomize", "geom_friction[0,0]=-1:1"], "geom_friction must be >= 0"),
    (ROLLOUT + ["--randomize", "opt_timestep=0:1"],
     "unknown field opt_timestep (did you mean timestep?)"),
    (ROLLOUT + ["--randomize", "body_mas=0:1"],
     "(did you mean body_mass"),
    (ROLLOUT + ["--record", "sensrdata"],
     "(did you mean sensordata"),
    (ROLLOUT + ["--out", "{tmp}/t.npy"],
     "must end in .npz"),
    (ROLLOUT + ["--plot", "/dev/null/x.png"],
     "/dev/null is not a folder"),
    (ROLLOUT + ["--video", "{tmp}/v.avi"],
     "must end in .mp4 or .gif"),
    (ROLLOUT + ["--video", "{tmp}/v.mp4",
      "--video-size", "big"], "expects WIDTHxHEIGHT"),
    (["render", "quadruped", "--state", "{tmp}/none.npz", "--out", "{tmp}/v.mp4"],
     "no such file"),
    (["render", "quadruped", "--state", "{noqpos}", "--out", "{tmp}/v.mp4"], "has no qpos"),
    (["render", "quadruped", "--state", "{otherparams}", "--out", "{tmp}/v.mp4"],
     "param_body_mass of shape (2, 3) does not fit quadruped"),
    # what --state holds is checked before anything renders
    (["render", "quadruped", "--state", "{empty}", "--out", "{tmp}/v.gif"],
     "not an .npz of 'simloom rollout'"),
    (["render", "quadruped", "--state", "{objects}", "--out", "{tmp}/v.gif"],
     "not an .npz of 'simloom rollout' (Object arrays cannot be loaded"),
    (["render", "quadruped", "--state", "{objectparam}", "--out", "{tmp}/v.gif"],
     "not an .npz of 'simloom rollout' (Object arrays cannot be loaded"),
    (["render", "quadruped", "--state", "{nosims}", "--out", "{tmp}/v.gif"],
     "qpos holds 0 simulations of 4 frames: nothing to render"),
    (["render", "quadruped", "--state", "{noframes}", "--out", "{tmp}/v.gif"],
     "qpos holds 2 simulations of 0 frames: nothing to render"),
    (["render", "quadruped", "--state", "{complex}", "--out", "{tmp}/v.gif"],
     "qpos is complex128, not real numbers"),
    (["rollout", "quadruped", "--sims", 2, "--steps", 1, "--seed", -1], "must be at least 0"),
    (["throughput", "quadruped", "--seed", "x"], "expected an integer"),
    (["fields", "quadruped", "--kind", "expandabel"], "(did you mean expandable?)"),
    # MuJoCo compiles these values; they are refused for the model's own values too
    (["rollout", "{zerostep}", "--sims", 2, "--steps", 1],
     "timestep must be > 0, but the model's values span [0, 0]"),
    (["throughput", "{zerostep}"], "timestep must be > 0"),
    (ROLLOUT + ["--randomize", "body_subtreemass=1:2"], "mj_setConst derives body_subtreemass"),
    # the later draw would replace the earlier one; a later scale of it is fine
    (ROLLOUT + ["--randomize", "body_mass=1:2", "--randomize", "body_mass[1]=3:4"],
     "--randomize body_mass[1]=3:4 replaces what --randomize body_mass=1:2 drew"),
    # os.access says yes to root here; creating the file says no, before the run
    (ROLLOUT + ["--out", "/proc/x.npz"], "cannot write trajectories /proc/x.npz"),
    (ROLLOUT + ["--plot", "/proc/x.png"], "cannot write plot /proc/x.png"),
    (ROLLOUT + ["--video", "/proc/x.mp4"], "cannot write video /proc/x.mp4"),
    (["render", "quadruped", "--state", "{traj}", "--out", "/proc/x.gif"],
     "cannot write video /proc/x.gif"),
])
def test_user_mistakes_give_one_line_and_exit_2(tmp_path, capfd, args, words):
    (tmp_path / "bad.xml").write_text("<mujoco><worldbody><geom type='nonsense'/></worldbody>")
    (tmp_path / "sleepy.xml").write_text(SLEEPY)
    np.savez(tmp_path / "noqpos.npz", time=np.zeros((2, 3)))
    nq = models.load("quadruped").nq
    np.savez(tmp_path / "otherparams.npz", qpos=np.zeros((2, 3, nq)),
             param_body_mass=np.ones((2, 3)))
    np.savez(tmp_path / "traj.npz", qpos=np.zeros((2, 3, nq)))
    states = {"empty": None, "objects": {"qpos": np.array([None, 1])},
              "objectparam": {"qpos": np.zeros((2, 4, nq)), "param_body_mass": np.array([None])},
              "nosims": {"qpos": np.zeros((0, 4, nq))}, "noframes": {"qpos": np.zeros((2, 0, nq))},
              "complex": {"qpos": np.zeros((2, 4, nq), complex)}}
    for name, arrays in states.items():
        if arrays is None:
            (tmp_path / f"{name}.npz").touch()
        else:
            np.savez(tmp_path / f"{name}.npz", **arrays)
    (tmp_path / "zerostep.xml").write_text(FALL.replace("<worldbody>",
                                                        '<option timestep="0"/><worldbody>'))
    places = {"{bad}": tmp_path / "bad.xml", "{sleepy}": tmp_path / "sleepy.xml",
              "{zerostep}": tmp_path / "zerostep.xml",
              "{noqpos}": tmp_path / "noqpos.npz", "{otherparams}": tmp_path / "otherparams.npz",
              "{traj}": tmp_path / "traj.npz",
              **{f"{{{name}}}": tmp_path / f"{name}.npz" for name in states}}
    args = [places.get(a, str(a).replace("{tmp}", str(tmp_path / "new"))) for a in args]
    if args[0] == "rollout" and "--out" not in args:  # a refused run makes no folders
        args += ["--out", tmp_path / "new" / "t.npz"]
    assert run_cli(*args) == cli.EXIT_USAGE
    captured = capfd.readouterr()
    lines = captured.err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("simloom"), captured.err
    assert words in lines[0] and "Traceback" not in captured.err
    assert captured.out == ""
    assert not (tmp_path / "new").exists()


def test_warned_simulations_are_reported_once_and_set_the_exit_status(tmp_path, capfd):
    # gravity beyond 1e10 makes qacc "huge" (MuJoCo's BADQACC), which MuJoCo answers by
    # resetting that simulation; the others fall clean
    (tmp_path / "fall.xml").write_text(FALL)
    out = tmp_path / "traj.npz"
    code = run_cli("rollout", tmp_path / "fall.xml", "--sims", 8, "--steps", 6, "--threads", 3,
                   "--randomize", "gravity[2]=-2e10:0", "--seed", 1, "--out", out, "--quiet")
    z = np.load(out)
    captured = capfd.readouterr()

    # the oracle: plain MuJoCo with each simulation's gravity, counting what the counters rose by
    expected = np.zeros((8, 7), np.int64)
    for s in range(8):
        m = mujoco.MjModel.from_xml_string(FALL)
        m.opt.gravity[:] = z["param_gravity"][s]
        d = mujoco.MjData(m)
        mujoco.mj_forward(m, d)
        for call in range(6):
            before = d.warning.number.astype(np.int64)
            mujoco.mj_step(m, d)
            mujoco.mj_forward(m, d)
            now = d.warning.number.astype(np.int64)
            expected[s] += np.where(now >= before, now - before, now)
    assert 0 < expected.any(axis=1).sum() < 8, "the fixture must warn in some simulations only"
    assert np.array_equal(z["warnings"], expected)
    assert np.array_equal(z["warned"], expected.any(axis=1))
    assert code == cli.EXIT_WARNED and not z["failed"].any()
    bad = mujoco.mjtWarning.mjWARN_BADQACC
    assert str(z["warning_names"][bad]) == "mjWARN_BADQACC"
    assert f"warned: {expected.any(axis=1).sum()} of 8" in captured.out
    assert f"mjWARN_BADQACC in {(expected[:, bad] > 0).sum()} sims" in captured.out
    # MuJoCo's own lines: none printed as they came, one grouped summary
    assert "WARNING" not in captured.out + captured.err
    assert "MuJoCo's log during the run" in captured.err and "QACC" in captured.err


def test_binary_models_load(tmp_path):
    m = models.load("quadruped")
    mujoco.mj_saveModel(m, str(tmp_path / "quadruped.mjb"), None)
    out = tmp_path / "t.npz"
    assert run_cli("rollout", tmp_path / "quadruped.mjb", "--sims", 2, "--steps", 3,
                   "--out", out, "--quiet") == cli.EXIT_OK
    assert np.load(out)["qpos"].shape == (2, 4, m.nq)


def test_version_and_module_entry_from_the_clone_root():
    # the clone's root holds python/, not simloom/: the installed package is found
    result = subprocess.run([sys.executable, "-m", "simloom", "--version"], cwd=ROOT,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"simloom {simloom.__version__}"
    help_text = subprocess.run([sys.executable, "-m", "simloom", "--help"], cwd=ROOT,
                               capture_output=True, text=True, timeout=60).stdout
    assert "exit status:" in help_text and "3    no simulation failed" in help_text


def test_module_entry_runs_throughput(tmp_path):
    # python -m simloom, from a folder that does not shadow the package
    command = [sys.executable, "-m", "simloom", "throughput", "quadruped", "--sims", "8",
               "--steps", "5", "--threads", "2"]
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "timers on" in lines[1] and "timers off" in lines[1]
    assert "mujoco, sequential loop" in lines[2] and "simloom, 1 thread" in lines[3]
    assert "simloom, 2 threads" in lines[4] and lines[4].count("steps/s") == 2
    assert lines[5].strip() == "bit-identical to the sequential loop: yes"


def test_throughput_without_baselines(capsys):
    assert run_cli("throughput", "quadruped", "--sims", 4, "--steps", 3, "--threads", 2,
                   "--no-baseline") == cli.EXIT_OK
    out = capsys.readouterr().out
    assert "sequential" not in out and "1 thread " not in out
    assert "simloom, 2 threads" in out and "bit-identical to each other: yes" in out
    assert simloom.mujoco_timers_enabled(), "the run leaves MuJoCo's default as it was"


def test_fields_lists_names_shapes_and_kinds(capsys):
    assert run_cli("fields", "quadruped") == cli.EXIT_OK
    # columns are two or more spaces apart
    cells = [re.split(r"\s{2,}", line.strip()) for line in capsys.readouterr().out.splitlines()
             if line.startswith("  ") and not line.startswith("  name")]
    rows = {c[0]: c[1:] for c in cells if len(c) == 5}
    m = models.load("quadruped")
    assert rows["qpos"] == ["mjData", f"({m.nq},)", "float64", "view"]
    assert rows["xpos"] == ["mjData", f"({m.nbody}, 3)", "float64", "derived copy"]
    assert rows["warning"] == ["mjData", "(7, 2)", "int32", "input copy"]
    assert rows["timestep"] == ["mjOption", "()", "float64", "expandable"]
    assert rows["body_mass"][-1] == "expandable"
    assert rows["body_subtreemass"][-1] == "set_const-derived"


def test_plot_names_signals_and_says_what_it_leaves_out(tmp_path):
    from simloom.cli import plotting

    m = models.load("quadruped")
    rng = np.random.default_rng(0)
    n, frames = 80, 5
    qpos = np.tile(m.qpos0, (n, frames, 1))
    qpos[:, :, 7] += rng.normal(size=(n, frames))           # hip_fl moves most
    qpos[:, :, 2] += 0.1 * rng.normal(size=(n, frames))      # root z a little
    touch = np.zeros((n, frames, m.nsensordata))
    touch[:, :, 3] = rng.normal(size=(n, frames))            # accel x; the rest constant
    failed = np.zeros(n, bool)
    failed[3] = True
    said = plotting.plot_rollout(tmp_path / "p.png", m, np.tile(np.arange(frames), (n, 1)),
                                 {"qpos": qpos, "sensordata": touch}, failed, title="quadruped")
    assert said["panels"] == ["qpos[root z]", "qpos[hip_fl]", "sensordata[accel x]"]
    assert said["notes"] == ["qpos: 13 of 15 entries constant, not drawn",
                             "sensordata: 12 of 13 entries constant, not drawn"]
    assert said["title"] == "quadruped  (64 of 80 simulations drawn, 1 failed in red)"


# a tqdm bar's count: "rollout:   0%|   | 1.23k/100M [..." once some calls have run
BAR_COUNT = re.compile(rb"rollout:[^|\r\n]*\|[^|]*\| *([0-9.]+)[kMGT]?/")


def interrupted_rollout(folder, *args):
    """(exit status, stdout, stderr) of a long rollout run in folder, sent SIGINT once its
    progress bar shows steps done (so the first call has ended)."""
    import os
    import signal

    pytest.importorskip("tqdm")  # its bar tells how far the run is
    command = [sys.executable, "-m", "simloom", "rollout", *args]
    child = subprocess.Popen(list(map(str, command)), cwd=folder, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        seen, deadline = b"", time.monotonic() + 60
        while time.monotonic() < deadline and child.poll() is None and \
                not any(float(m) > 0 for m in BAR_COUNT.findall(seen)):
            seen += os.read(child.stderr.fileno(), 4096)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    return child.returncode, out.decode(), (seen + err).decode()


def test_interrupted_run_still_shows_mujocos_held_warnings(tmp_path):
    (tmp_path / "fall.xml").write_text(FALL)
    # the first call warns at once, then the run would go on for minutes
    status, out, err = interrupted_rollout(
        tmp_path, "fall.xml", "--sims", 4, "--steps", 10**8, "--record-every", 10**6,
        "--randomize", "gravity[2]=-9e10:-8e10", "--threads", 1)
    assert status == cli.EXIT_INTERRUPTED, err
    assert "simloom: interrupted" in err and "WARNING" not in out + err
    assert "4 x Nan, Inf or huge value in QACC" in err


def test_ctrl_c_keeps_the_frames_recorded_so_far_and_says_so(tmp_path):
    pytest.importorskip("matplotlib")
    (tmp_path / "fall.xml").write_text(FALL)
    status, out, err = interrupted_rollout(
        tmp_path, "fall.xml", "--sims", 3, "--steps", 10**8, "--record-every", 1000,
        "--threads", 1, "--out", "t.npz", "--plot", "p.png")
    assert status == cli.EXIT_INTERRUPTED, err
    done = int(re.search(r"simloom: interrupted after ([\d,]+) of 100,000,000 steps: keeping "
                         r"the (\d+) frames", err)[1].replace(",", ""))
    assert 0 < done < 10**8
    # the summary counts the steps that ran, and its rate is theirs
    assert f"fall.xml: 3 sims x {done} of 100000000 steps on 1 thread" in out
    assert f"wrote t.npz (partial: {done:,} of 100,000,000 steps)" in out
    assert f"wrote p.png (partial: {done:,} of 100,000,000 steps)" in out
    z = np.load(tmp_path / "t.npz")
    assert z["interrupted"] and z["steps"].tolist() == [done] * 3
    # the start, then one frame per 1000 whole calls: the last at its step's time
    frames = 1 + done // 1000
    assert z["qpos"].shape == (3, frames, 7) and z["time"].shape == (3, frames)
    assert np.allclose(z["time"][:, -1], (done // 1000) * 1000 * 0.002)
    assert (tmp_path / "p.png").read_bytes()[:4] == b"\x89PNG"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fall.xml", "p.png", "t.npz"]


def test_a_write_that_fails_at_the_end_is_one_line_with_its_own_status(tmp_path, capfd,
                                                                       monkeypatch):
    from simloom.cli import rollout

    def full(path, *args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(rollout, "_save", full)
    (tmp_path / "t.npz").write_bytes(b"the last run's")
    assert run_cli(*ROLLOUT, "--out", tmp_path / "t.npz", "--quiet") == cli.EXIT_OUTPUT
    err = capfd.readouterr().err.strip().splitlines()
    assert err == [f"simloom: error: cannot write trajectories {tmp_path / 't.npz'}: "
                   "No space left on device"]
    # the old file as it was, and no part file left behind
    assert [p.name for p in tmp_path.iterdir()] == ["t.npz"]
    assert (tmp_path / "t.npz").read_bytes() == b"the last run's"


def test_mp4_without_its_writer_is_refused_not_written_as_gif(tmp_path, capfd, monkeypatch):
    monkeypatch.setitem(sys.modules, "imageio_ffmpeg", None)   # import fails, as uninstalled
    assert run_cli(*ROLLOUT, "--video", tmp_path / "v.mp4") == cli.EXIT_USAGE
    err = capfd.readouterr().err
    assert "writing MP4 needs imageio-ffmpeg: pip install 'simloom[cli]'" in err
    assert list(tmp_path.iterdir()) == []


def test_fields_into_a_closed_pipe_stops_quietly():
    import os

    read, write = os.pipe()
    child = subprocess.Popen([sys.executable, "-m", "simloom", "fields", "quadruped"],
                             cwd=ROOT, stdout=write, stderr=subprocess.PIPE)
    os.close(write)
    os.close(read)                # the reader is gone before the first line, as after `| head`
    _, err = child.communicate(timeout=60)
    assert child.returncode == 141 and err.decode() == ""


def test_help_says_each_commands_exit_statuses_and_defaults(capsys):
    def help_of(*command):
        with pytest.raises(SystemExit):
            cli.main([*command, "--help"])
        return " ".join(capsys.readouterr().out.split())

    fields = help_of("fields")
    assert "exit status:" in fields and "failed" not in fields and "warned" not in fields
    rollout = help_of("rollout")
    rollout = rollout[rollout.index("options:"):]
    for option, default in [("--seed", "0"), ("--threads", "0"), ("--ctrl-noise", "0.3"),
                            ("--nstep-per-call", "1")]:
        text = rollout[rollout.index(option + " "):]
        assert f"(default {default}" in text[:text.index(" --", 3)], option
    # an output into folders that do not exist makes them: each output's help says so
    render = help_of("render")
    render = render[render.index("options:"):]
    for text, option in [(rollout, "--out"), (rollout, "--plot"), (rollout, "--video"),
                         (render, "--out")]:
        text = text[text.index(option + " "):]
        assert "missing folders on the path are made" in text[:text.index(" --", 3)], option


def test_recording_a_field_the_model_has_none_of_says_so(tmp_path, capfd):
    (tmp_path / "fall.xml").write_text(FALL)   # no sensors
    out = tmp_path / "t.npz"
    assert run_cli("rollout", tmp_path / "fall.xml", "--sims", 2, "--steps", 2, "--record",
                   "qpos,sensordata", "--out", out, "--quiet") == cli.EXIT_OK
    assert "note: --record sensordata: " in capfd.readouterr().err
    assert np.load(out)["sensordata"].shape == (2, 3, 0)


@pytest.mark.parametrize("floor", [0, 200, 255])
def test_tile_labels_read_on_dark_and_light_floors(floor):
    pytest.importorskip("PIL")
    from simloom.cli import video

    tile = np.full((2, 240, 320, 3), floor, np.uint8)
    video._label(tile, "sim 3")
    changed = (tile != floor).any(axis=-1)
    rows = np.flatnonzero(changed[0].any(axis=1))
    cols = np.flatnonzero(changed[0].any(axis=0))
    assert (changed[0] == changed[1]).all() and rows.size >= 12   # every frame; taller than 8 px
    label = tile[0, rows[0]:rows[-1] + 1, cols[0]:cols[-1] + 1]
    # white letters in a dark outline: on any floor, both are there
    assert (label == 255).all(axis=-1).sum() > 20 and (label == 0).all(axis=-1).sum() > 20
