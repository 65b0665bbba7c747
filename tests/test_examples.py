"""The examples run with small sizes, and type-check against the generated stubs."""

import os
import pathlib
import subprocess
import sys

import pytest

import simloom
import simloom._bindings

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
PNG = b"\x89PNG\r\n\x1a\n"


def run_example(name, *args, cwd):
    result = subprocess.run([sys.executable, str(EXAMPLES / name), *map(str, args)], cwd=cwd,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


# each example checks its own claims with assert; here we also look at what it printed
@pytest.mark.parametrize("name, args, expected", [
    ("rollouts_save_restore.py", ["--sims", 8, "--steps", 20, "--tries", 2],
     ["from a saved state: identical"]),
    ("domain_randomization.py", ["--sims", 8, "--steps", 20], ["8 quadrupeds, total mass"]),
    ("batched_ik.py", ["--sims", 16, "--iters", 60], ["100.0% within 1 mm"]),
    # which failure the SimulationError names first depends on the threads' timing
    ("partial_failures.py", ["--sims", 8, "--steps", 10],
     ["  sim 1 failed: mj_stackAlloc", "  sim 5 failed: mj_stackAlloc",
      "6 simulations went on", "2 lifted simulations stepped without error"]),
])
def test_example_runs(tmp_path, name, args, expected):
    out = run_example(name, *args, cwd=tmp_path)
    assert all(line in out for line in expected), out


def test_lidar_example_draws_png(tmp_path):
    out = run_example("lidar_scan.py", "--sims", 4, "--rays", 32, "--out", "scan.png",
                      cwd=tmp_path)
    assert "4 scans of 32 rays: 100.0% hit" in out
    assert (tmp_path / "scan.png").read_bytes()[:8] == PNG


@pytest.mark.parametrize("script", ["ars_half_cheetah.py", "ars_dm_control.py"])
def test_ars_example_trains_and_plots(tmp_path, script):
    if script == "ars_dm_control.py":
        pytest.importorskip("dm_control")
    out = run_example(script, "--directions", 3, "--top", 2, "--horizon", 30,
                      "--iters", 3, "--eval-envs", 2, "--threads", 2, "--out", "ars.png",
                      cwd=tmp_path)
    assert "8 environments (3 directions x 2 + 2 evaluation), 2 threads" in out
    # 6 training episodes of 30 steps per iteration, every state fed to the statistics
    last = [line for line in out.splitlines() if line.startswith("iter   3")]
    assert last and " 540 steps" in last[0], out
    assert (tmp_path / "ars.png").read_bytes()[:8] == PNG
    curve = (tmp_path / "ars.json").read_text()
    assert curve.count('"iteration"') == 3


def test_predictive_sampling_example_plans_and_plots(tmp_path):
    pytest.importorskip("dm_control")
    out = run_example("predictive_sampling.py", "--samples", 8, "--horizon", 5, "--hold", 2,
                      "--steps", 20, "--threads", 2, "--out", "plan.png", cwd=tmp_path)
    assert "8 samples x 5 knots x 2 substeps, 2 threads" in out
    # 10 plans of 8 sequences of 5 knots of 2 substeps
    assert "planning: 800 simulated steps" in out, out
    assert (tmp_path / "plan.png").read_bytes()[:8] == PNG


def stub_path():
    """_bindings.pyi of this build: next to the installed module, or in its build folder."""
    module = pathlib.Path(simloom._bindings.__file__)
    for folder in (module.parent, module.resolve().parent):
        if (folder / "_bindings.pyi").is_file():
            return folder / "_bindings.pyi"
    pytest.fail(f"no _bindings.pyi next to {module}: the build must generate it")


@pytest.fixture
def typed_package(tmp_path):
    """A folder that mypy reads as the package: the sources, py.typed and the stub."""
    pytest.importorskip("mypy")
    package = tmp_path / "types" / "simloom"
    package.mkdir(parents=True)
    source = pathlib.Path(simloom.__file__).parent
    for entry in source.iterdir():
        if entry.suffix in (".py", ".typed") or entry.name in ("models", "envs"):
            (package / entry.name).symlink_to(entry.resolve())
    (package / "_bindings.pyi").symlink_to(stub_path())
    return package.parent


def mypy(*args, types, cache):
    env = dict(os.environ, MYPYPATH=str(types))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(EXAMPLES / "mypy.ini"),
         "--cache-dir", str(cache), *map(str, args)],
        env=env, capture_output=True, text=True, timeout=300)


@pytest.mark.no_sanitizer("the sanitizer builds generate no stub (their module imports only with the runtime preloaded)")
def test_examples_type_check_against_stubs(tmp_path, typed_package):
    result = mypy(EXAMPLES, types=typed_package, cache=tmp_path / "cache")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


# what a user writes with the shipped models, the batch and the timers
USER_SCRIPT = """
import numpy as np
import numpy.typing as npt

import simloom
from simloom import models


def total_mass(name: str, sims: int) -> float:
    batch = simloom.Batch(models.load(name), sims, num_threads=2)
    mass: npt.NDArray[np.float64] = batch.expand("body_mass")
    mass *= 2.0
    terrain: npt.NDArray[np.float32] = batch.expand("hfield_data", asset=True)
    assert terrain.shape == (sims, 0)   # the model has no height field
    batch.set_const()
    with simloom.mujoco_timers(False):
        batch.step(nstep=2)
    return float(batch.expand("body_subtreemass")[:, 0].sum())


print(models.names(), models.path("quadruped").name, total_mass("quadruped", 4))
"""


@pytest.mark.no_sanitizer("the sanitizer builds generate no stub (their module imports only with the runtime preloaded)")
def test_a_user_script_with_the_shipped_models_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    # as a user runs it: the installed package, its py.typed and stub, no configuration
    script = tmp_path / "user.py"
    script.write_text(USER_SCRIPT)
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir",
                             str(tmp_path / "cache"), str(script)], cwd=tmp_path,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and "Success" in result.stdout, result.stdout + result.stderr
    ran = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         timeout=120)
    assert ran.returncode == 0 and "quadruped.xml" in ran.stdout, ran.stderr
