"""The code blocks of README.md and docs/ as tests (pytest --codeblocks, from pytest-codeblocks).

Each block runs as written, alone (its own imports), in a scratch folder, so that what it writes
(checkpoint.pkl, traj.npz, ...) stays out of the clone; shell blocks find the `simloom` command of
the interpreter running the tests. A block that cannot run carries its reason in a comment the
runner reads, e.g. <!--pytest.mark.skip(reason="...")--> or
<!--pytest-codeblocks:importorskip(stable_baselines3)--> (it runs where the library is installed).
"""

import os
import pathlib
import sys

import pytest

# a block runs as a script would: pytest-codeblocks gives it globals of its own, but without
# __name__, so a script's `if __name__ == "__main__":` part would be skipped unseen
_AS_SCRIPT = '__name__ = "__main__"\n'


def _is_code_block(item: pytest.Item) -> bool:
    return type(item).__module__.startswith("pytest_codeblocks")


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    for item in items:
        if _is_code_block(item) and item.obj.syntax == "python":  # type: ignore[attr-defined]
            item.obj.code = _AS_SCRIPT + item.obj.code  # type: ignore[attr-defined]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item: pytest.Item):
    if not _is_code_block(item):
        yield
        return
    scratch = pathlib.Path(item.config._tmp_path_factory.mktemp("block"))  # type: ignore[attr-defined]
    cwd, path = os.getcwd(), os.environ.get("PATH", "")
    os.chdir(scratch)
    os.environ["PATH"] = os.pathsep.join([os.path.dirname(sys.executable), path])
    try:
        yield
    finally:
        os.chdir(cwd)
        os.environ["PATH"] = path
