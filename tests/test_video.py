"""Grid videos: `rollout --video` and `simloom render`, headless through OSMesa."""

import ctypes.util
import os
import subprocess
import sys

import numpy as np
import pytest

imageio_ffmpeg = pytest.importorskip("imageio_ffmpeg")
pytestmark = [
    pytest.mark.skipif(not ctypes.util.find_library("OSMesa"),
                       reason="libosmesa6 missing (make osmesa installs it)"),
    pytest.mark.no_tsan("OSMesa and the video encoder run threads of their own, in which "
                        "ThreadSanitizer reports races"),
]


def simloom(*args, cwd):
    # a child without a display, as on a server: the command picks OSMesa itself
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "MUJOCO_GL",
                                                            "PYOPENGL_PLATFORM")}
    result = subprocess.run([sys.executable, "-m", "simloom", *map(str, args)], cwd=cwd, env=env,
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def read_mp4(path):
    reader = imageio_ffmpeg.read_frames(str(path))
    meta = next(reader)
    width, height = meta["size"]
    return np.stack([np.frombuffer(f, np.uint8).reshape(height, width, 3) for f in reader])


def test_rollout_video_and_render_show_the_first_simulations(tmp_path):
    # 6 calls recorded every second call: 4 frames; 4 of 5 simulations in a 2x2 grid of 64x48
    out = simloom("rollout", "quadruped", "--sims", 5, "--steps", 60, "--nstep-per-call", 10,
                  "--record-every", 2, "--randomize", "geom_size[0,0]=1:2", "--quiet",
                  "--out", "traj.npz", "--video", "grid.mp4", "--video-size", "64x48",
                  cwd=tmp_path)
    assert "wrote grid.mp4" in out
    frames = read_mp4(tmp_path / "grid.mp4")
    assert frames.shape == (4, 96, 128, 3)
    tiles = frames.reshape(4, 2, 48, 2, 64, 3)
    # every tile of every frame shows something: not one flat colour
    assert (tiles.std(axis=(2, 4, 5)) > 5).all()
    # the robot moves: later frames differ from the first
    assert np.abs(frames[-1].astype(int) - frames[0]).mean() > 1

    # the same recording rendered again, as a GIF, 1 simulation wide
    out = simloom("render", "quadruped", "--state", "traj.npz", "--out", "one.gif",
                  "--video-sims", 1, "--video-size", "64x48", cwd=tmp_path)
    assert "wrote one.gif: 4 frames of 1 simulations" in out
    from PIL import Image, ImageSequence

    gif = [np.asarray(f.convert("RGB")) for f in ImageSequence.Iterator(
        Image.open(tmp_path / "one.gif"))]
    assert len(gif) == 4 and gif[0].shape == (48, 64, 3)
    assert np.abs(gif[0].astype(int) - frames[0, :48, :64]).mean() < 12, "same picture"


def test_a_failed_simulation_keeps_its_last_frame_tinted_red(tmp_path):
    from PIL import Image, ImageSequence

    from simloom import models

    m = models.load("quadruped")
    qpos = np.tile(m.key_qpos[0], (2, 3, 1))
    qpos[:, 1, 2] += 0.1   # both lifted in frame 1 (a GIF merges identical frames)
    qpos[0, 2, 2] += 0.2   # simulation 0 higher still in frame 2
    qpos[1, 2] = np.nan    # simulation 1 failed after frame 1, as a rollout records it
    np.savez(tmp_path / "traj.npz", qpos=qpos, time=np.tile([0.0, 0.1, 0.2], (2, 1)))
    simloom("render", "quadruped", "--state", "traj.npz", "--out", "two.gif",
            "--video-size", "64x48", cwd=tmp_path)
    gif = np.stack([np.asarray(f.convert("RGB"), dtype=float) for f in ImageSequence.Iterator(
        Image.open(tmp_path / "two.gif"))])
    assert gif.shape == (3, 48, 128, 3)
    failed = gif[:, :, 64:]
    # the last good frame, its green and blue scaled down, its red kept
    ratio = failed[2].mean(axis=(0, 1)) / failed[1].mean(axis=(0, 1))
    assert ratio[0] > 0.85 and ratio[1] < 0.6 and ratio[2] < 0.6, ratio
