"""MJCF models shipped with simloom, for demos, examples and first experiments."""

import pathlib
from typing import Any

_HERE = pathlib.Path(__file__).resolve().parent


def names() -> list[str]:
    """The names of the shipped models, sorted."""
    return sorted(p.stem for p in _HERE.glob("*.xml"))


def path(name: str) -> pathlib.Path:
    """The file of the shipped model `name` (for example "quadruped")."""
    p = _HERE / f"{name}.xml"
    if not p.is_file():
        raise ValueError(f"no shipped model {name!r}; shipped: {', '.join(names())}")
    return p


def load(name: str) -> Any:
    """The shipped model `name` as a mujoco.MjModel (typed Any: mujoco ships no types)."""
    import mujoco

    return mujoco.MjModel.from_xml_path(str(path(name)))
