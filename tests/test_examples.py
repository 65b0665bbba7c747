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


def stub_path():
    """_bindings.pyi of this build: next to the installed module, or in its build folder."""
    module = pathlib.Path(simloom._bindings.__file__)
    for folder in (module.parent, module.resolve().parent):
        if (folder / "_bindings.pyi").is_file():
            return folder / "_bindings.pyi"
    pytest.fail(f"no _bindings.pyi next to {module}: the build must generate it")


@pytest.mark.no_sanitizer("the sanitizer builds generate no stub (their module imports only with the runtime preloaded)")
def test_examples_type_check_against_stubs(tmp_path):
    pytest.importorskip("mypy")
    # a package folder that mypy can read: the sources, py.typed and the stub
    package = tmp_path / "types" / "simloom"
    package.mkdir(parents=True)
    source = pathlib.Path(simloom.__file__).parent
    for entry in source.iterdir():
        if entry.suffix in (".py", ".typed") or entry.name in ("models", "envs"):
            (package / entry.name).symlink_to(entry.resolve())
    (package / "_bindings.pyi").symlink_to(stub_path())
    env = dict(os.environ, MYPYPATH=str(tmp_path / "types"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(EXAMPLES / "mypy.ini"),
         "--cache-dir", str(tmp_path / "cache"), str(EXAMPLES)],
        env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout
