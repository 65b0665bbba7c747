"""The vector-environment benchmark runs end to end on tiny sizes, so that it
cannot rot between full runs. EnvPool (its own venv) is left out here."""

import json
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench" / "envs.py"


def test_bench_envs_quick_runs_every_system_in_both_modes(tmp_path):
    result = subprocess.run(
        [sys.executable, str(BENCH), "--quick", "--tasks", "HalfCheetah-v5", "--sizes", "4",
         "--threads", "1,2", "--reps", "1", "--skip", "envpool", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    out = json.loads((tmp_path / "envs.json").read_text())
    cells = {(c["T"], c["busy_ms"]): c for c in out["cells"]}
    assert sorted(cells) == [(1, 0.0), (1, 1.0), (2, 0.0), (2, 1.0)]
    for (t, _), cell in cells.items():
        expected = {"simloom", "batch_step", "gym_async"} | ({"gym_sync"} if t == 1 else set())
        assert set(cell["rates"]) == expected
        assert all(r > 0 for rates in cell["rates"].values() for r in rates)
        assert {"vs_gym_async", "vs_batch_step", "bound_vs_gym_async"} <= set(cell["ratios"])
        assert cell["frame_skip"] == 5
    assert set(out["targets"]) == {"vs_gym_async", "vs_batch_step"}
    table = (tmp_path / "envs.md").read_text()
    assert table.count("| HalfCheetah-v5 | 4 |") == 4


def test_bench_envs_async_matrix_runs_both_simloom_modes(tmp_path):
    result = subprocess.run(
        [sys.executable, str(BENCH), "--async", "--quick", "--tasks", "HalfCheetah-v5",
         "--sizes", "4", "--threads", "2", "--reps", "1", "--busy", "0.1", "--skip", "envpool",
         "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    (cell,) = json.loads((tmp_path / "envs_async.json").read_text())["cells"]
    assert set(cell["rates"]) == {"simloom_sync", "simloom_async"} and cell["batch_size"] == 2
    assert all(r > 0 for rates in cell["rates"].values() for r in rates)
    assert "simloom_async/simloom_sync" in cell["ratios"]
    # the limit row: the bounds from the physics measured in the run, 0.1 ms of policy
    c, p = cell["physics_us"] * 1e-6, 1e-4
    assert c > 0 and cell["limit_sync"] == pytest.approx(4 / (p + 4 * c / 2))
    assert cell["limit_async"] == pytest.approx(2 / max(p, (2 * c + p) / 2))
    table = (tmp_path / "envs_async.md").read_text()
    assert "| HalfCheetah-v5 | 4 | 2 |" in table and "| limit (c = " in table


@pytest.mark.no_tsan("the raw loop's pool is built without ThreadSanitizer: it sees that pool's "
                     "writes, made through MuJoCo's intercepted memcpy, but not its atomics")
def test_bench_rollout_quick_compares_with_mujoco_rollout(tmp_path):
    script = BENCH.parent / "rollout.py"
    result = subprocess.run(
        ["taskset", "-c", "0,1", sys.executable, str(script), "--quick", "--models", "hopper",
         "--out", str(tmp_path)], capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    cells = json.loads((tmp_path / "rollout.json").read_text())["cells"]
    assert sorted(c["T"] for c in cells) == [1, 2]
    assert all(c["speedup"] > 0 and c["model"] == "hopper" for c in cells)
