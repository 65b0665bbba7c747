"""The vector-environment benchmark runs end to end on tiny sizes, so that it
cannot rot between full runs. EnvPool (its own venv) is left out here."""

import json
import pathlib
import subprocess
import sys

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
