"""The command line: rollouts against a plain MuJoCo replay, per-simulation failures, exit 2."""

import subprocess
import sys

import mujoco
import numpy as np
import pytest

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


def test_rollout_matches_plain_mujoco_replay(tmp_path, capsys):
    out, png = tmp_path / "out" / "traj.npz", tmp_path / "out" / "plot.png"
    nstep, steps = 3, 20
    code = run_cli("rollout", "quadruped", "--sims", 6, "--steps", steps, "--threads", 3,
                   "--nstep-per-call", nstep, "--randomize", "body_mass*=0.5:1.5",
                   "--randomize", "gravity[2]=-12:-8", "--record", "qpos,ctrl,sensordata",
                   "--seed", 4, "--out", out, "--plot", png, "--quiet")
    assert code == 0
    assert "failed: 0 of 6" in capsys.readouterr().out
    z = np.load(out)
    frames = len(range(0, steps, nstep)) + 1
    assert z["qpos"].shape == (6, frames, 15) and z["sensordata"].shape == (6, frames, 13)
    assert not z["failed"].any() and (z["fail_step"] == -1).all()
    assert len(set(z["param_gravity"][:, 2])) == 6, "gravity differs per simulation"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    # each simulation, replayed alone in plain MuJoCo with its drawn model and controls
    sizes = [nstep] * (steps // nstep) + [steps % nstep]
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
    assert code == 0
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


@pytest.mark.parametrize("args, words", [
    (["rollout", "no/such/model.xml", "--sims", 2, "--steps", 1], "no such model file"),
    (["rollout", "{bad}", "--sims", 2, "--steps", 1], "cannot load"),
    (["rollout", "quadruped", "--sims", 2, "--steps", 1, "--randomize", "nope=0:1"],
     "unknown field nope"),
    (["rollout", "quadruped", "--sims", 2, "--steps", 1, "--randomize", "qpos=0:1"],
     'use bind("qpos")'),
    (["rollout", "quadruped", "--sims", 2, "--steps", 1, "--randomize", "body_mass=2:1"],
     "low must not exceed high"),
    (["rollout", "quadruped", "--sims", 2, "--steps", 1, "--randomize", "body_mass=a:1"],
     "must be numbers"),
    (["rollout", "quadruped", "--sims", 2, "--steps", 1, "--randomize", "body_mass"],
     "expects FIELD=low:high"),
    (["rollout", "quadruped", "--sims", 2, "--steps", 1, "--randomize", "gravity[3]=0:1"],
     "index out of range"),
    (["rollout", "quadruped", "--sims", 2, "--steps", 1, "--randomize", "jnt_type=0:1"],
     "not a real-valued field"),
    (["rollout", "quadruped", "--sims", 2, "--steps", 1, "--record", "qpos,xpoz"],
     "unknown field xpoz"),
    (["rollout", "quadruped", "--sims", 2, "--steps", 1, "--keyframe", 5], "keyframe"),
    (["rollout", "quadruped", "--sims", 0, "--steps", 1], "must be at least 1"),
    (["rollout", "quadruped", "--sims", 2], "--steps"),
    (["throughput", "no/such/model.xml"], "no such model file"),
])
def test_user_mistakes_give_one_line_and_exit_2(tmp_path, capfd, args, words):
    args = [tmp_path / "bad.xml" if a == "{bad}" else a for a in args]
    (tmp_path / "bad.xml").write_text("<mujoco><worldbody><geom type='nonsense'/></worldbody>")
    assert run_cli(*args) == 2
    captured = capfd.readouterr()
    lines = captured.err.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("simloom"), captured.err
    assert words in lines[0] and "Traceback" not in captured.err
    assert captured.out == ""


def test_module_entry_runs_throughput(tmp_path):
    # python -m simloom, from a folder that does not shadow the package
    command = [sys.executable, "-m", "simloom", "throughput", "quadruped", "--sims", "8",
               "--steps", "5", "--threads", "2"]
    result = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "mujoco, sequential loop" in lines[1] and "simloom, 1 thread" in lines[2]
    assert "simloom, 2 threads" in lines[3]
    assert lines[4].strip() == "bit-identical to the sequential loop: yes"
