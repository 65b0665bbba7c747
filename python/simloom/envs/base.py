"""The shared vector-env layer under its old name: see vector.py (and calls.py,
async_api.py, infos.py) for what lives where."""

from simloom.envs.async_api import PENDING_RESET, PendingStep, Received
from simloom.envs.infos import masked_info, merge_info, obs_row, put_obs, same_value
from simloom.envs.vector import (BAD_ACTION_DTYPE, NO_RESET_YET, PER_ENV_ATTRS, REAL_KINDS,
                                 SINGLE_ATTRS, BatchVectorEnv, ResetResult, StepResult)

__all__ = ["BAD_ACTION_DTYPE", "NO_RESET_YET", "PENDING_RESET", "PER_ENV_ATTRS", "REAL_KINDS",
           "SINGLE_ATTRS", "BatchVectorEnv", "PendingStep", "Received", "ResetResult",
           "StepResult", "masked_info", "merge_info", "obs_row", "put_obs", "same_value"]
