"""Infos as Gymnasium's vector envs build them, and rows of observations.

A vector env reports an info key for the environments that produced it: the
values in one array, and beside it a `_key` mask of the rows that hold one.
"""

from __future__ import annotations

from typing import Any

import numpy as np


def merge_info(infos: dict[str, Any], part: dict[str, np.ndarray], mask: np.ndarray) -> None:
    """Adds the rows of `part` selected by `mask` to `infos`, with `_key` masks.

    Rows not selected keep what they had, zero where a key is new: what
    Gymnasium's vector envs build one environment at a time; no row, no key.
    """
    if not mask.any():
        return
    everyone = not infos and mask.all()
    for key, value in part.items():
        if everyone:
            # every row: the task's arrays are fresh, so they are the infos themselves
            infos[key], infos[f"_{key}"] = value, mask.copy()
        elif key in infos:
            infos[key][mask] = value[mask]
            infos[f"_{key}"] |= mask
        else:
            # as Gymnasium fills the rows that did not report: zero, or None for objects
            array = (np.full(value.shape, None, dtype=object) if value.dtype == object
                     else np.zeros_like(value))
            array[mask] = value[mask]
            infos[key], infos[f"_{key}"] = array, mask.copy()


def masked_info(part: dict[str, np.ndarray], mask: np.ndarray) -> dict[str, Any]:
    infos: dict[str, Any] = {}
    merge_info(infos, part, mask)
    return infos


def same_value(a: Any, b: Any) -> bool:
    if a is b:
        return True
    try:
        return bool(np.all(a == b))
    except (TypeError, ValueError):
        return False


def obs_row(obs: Any, i: int) -> Any:
    """One environment's observation (a copy), of an array or a dict of arrays."""
    if isinstance(obs, dict):
        return {key: value[i].copy() for key, value in obs.items()}
    return obs[i].copy()


def obs_rows(obs: Any, rows: Any) -> Any:
    """Selected rows of an observation: of an array or of each array of a dict."""
    if isinstance(obs, dict):
        return {key: value[rows] for key, value in obs.items()}
    return obs[rows]


def concat_obs(parts: list[Any]) -> Any:
    """Observations of several groups of rows, one after another."""
    if parts and isinstance(parts[0], dict):
        return {key: np.concatenate([part[key] for part in parts]) for key in parts[0]}
    return np.concatenate(parts)


def put_obs(obs: Any, rows: np.ndarray, part: Any) -> None:
    if isinstance(obs, dict):
        for key, value in obs.items():
            value[rows] = part[key]
    else:
        obs[rows] = part
