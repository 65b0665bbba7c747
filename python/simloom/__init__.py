"""Many MuJoCo simulations of one model, side by side, on a C++ thread pool."""

import mujoco  # noqa: F401  (loads libmujoco before the extension links to it)

from simloom._bindings import Batch, SimulationError
from simloom import models  # the shipped MJCF files

__version__ = "0.1.0"
__all__ = ["Batch", "SimulationError", "models", "__version__"]
