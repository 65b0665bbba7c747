"""Many MuJoCo simulations of one model, side by side, on a C++ thread pool."""

import mujoco  # noqa: F401  (loads libmujoco before the extension links to it)

from simloom._bindings import Batch, SimulationError
from simloom import models  # the shipped MJCF files
from simloom.timers import mujoco_timers, mujoco_timers_enabled

__version__ = "0.1.0"
__all__ = ["Batch", "SimulationError", "models", "mujoco_timers", "mujoco_timers_enabled",
           "__version__"]
