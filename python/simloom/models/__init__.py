"""MJCF models by name: the ones shipped with simloom, and those of the packages the envs use.

`quadruped` ships with simloom. Where Gymnasium is installed (the `envs` extra), its MuJoCo task
models are there under their file names (`ant`, `half_cheetah`, `humanoid`, ...); where dm_control
is (the `dm_control` extra), the Control Suite's as `dm_control/<name>` (`dm_control/cheetah`,
`dm_control/walker`, ...). The packages are found without being imported.
"""

import importlib.util
import pathlib
from typing import Any

_HERE = pathlib.Path(__file__).resolve().parent

# where a package keeps its model files, and the prefix of their names here
_FAMILIES = (("", "gymnasium", ("envs", "mujoco", "assets")), ("dm_control/", "dm_control", ("suite",)))


def _package_folder(package: str) -> pathlib.Path | None:
    try:
        found = importlib.util.find_spec(package)
    except (ImportError, ValueError):
        return None
    if found is None or not found.submodule_search_locations:
        return None
    return pathlib.Path(list(found.submodule_search_locations)[0])


def _all() -> dict[str, pathlib.Path]:
    found = {p.stem: p for p in _HERE.glob("*.xml")}
    for prefix, package, where in _FAMILIES:
        folder = _package_folder(package)
        if folder is not None:
            for p in folder.joinpath(*where).glob("*.xml"):
                found.setdefault(prefix + p.stem, p)
    return found


def names() -> list[str]:
    """The names `path` and `load` take: the shipped models and those of installed packages.

    Returns:
      list[str]: the names, sorted.
    """
    return sorted(_all())


def shipped() -> list[str]:
    """The names of the models that ship with simloom itself.

    Returns:
      list[str]: the names, sorted.
    """
    return sorted(p.stem for p in _HERE.glob("*.xml"))


def path(name: str) -> pathlib.Path:
    """The file of the model `name`.

    Args:
      name: str, one of names(): for example "quadruped", "ant" or "dm_control/cheetah".

    Returns:
      pathlib.Path: the model's MJCF file.

    Raises:
      ValueError: no model of that name; the message lists the known ones.
    """
    found = _all().get(name)
    if found is None:
        raise ValueError(f"no model named {name!r}; known: {', '.join(names())}")
    return found


def load(name: str) -> Any:
    """The model `name` as a mujoco.MjModel (typed Any: mujoco ships no types).

    Args:
      name: str, one of names(), as for path().

    Returns:
      mujoco.MjModel: the model compiled from its file.

    Raises:
      ValueError: no model of that name, or MuJoCo cannot compile it.
    """
    import mujoco

    return mujoco.MjModel.from_xml_path(str(path(name)))
