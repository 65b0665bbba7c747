"""Copies of an env that stay live: pickle and copy.deepcopy.

An env holds arrays its Batch handed out (bind, expand): views whose writes reach
the simulations. The Batch pickles with its state, bindings and expansions, but a
view would come back as a plain array, cut off from the copy's simulations. So a
view leaves the pickle as the call that made it, and the copy makes that call on
its own Batch, which returns the copy's view of the same field.
"""

from __future__ import annotations

import copy
from typing import Any, NamedTuple

import numpy as np

from simloom._bindings import Batch

NOT_COPYABLE = ("{path} is an array into the env's Batch that is not one that bind() or expand() "
                "returned (a slice of one, or another Batch's): a copy of the env cannot remake "
                "it. Keep the array batch.bind(...) or batch.expand(...) returned and slice it "
                "where it is used")


def array_key(array: np.ndarray) -> tuple:
    return (array.__array_interface__["data"][0], array.shape, array.strides, array.dtype.str)


class EnvBatch(Batch):
    """An env's Batch: it remembers the arrays it handed out, so that a copy of the env
    can ask its own Batch for the same ones."""

    def bind(self, name: str, *args: Any, **kwargs: Any) -> np.ndarray:
        return self._handed(super().bind(name, *args, **kwargs), "bind", name, args, kwargs)

    def expand(self, name: str, *args: Any, **kwargs: Any) -> np.ndarray:
        return self._handed(super().expand(name, *args, **kwargs), "expand", name, args, kwargs)

    def _handed(self, array: np.ndarray, method: str, name: str, args: tuple,
                kwargs: dict) -> np.ndarray:
        # in __dict__, which the Batch's pickle leaves out: a copy starts its own
        self.__dict__.setdefault("_handed_out", {})[array_key(array)] = Remake(
            method, name, args, kwargs)
        return array

    def handed_out(self) -> dict[tuple, Remake]:
        return self.__dict__.get("_handed_out", {})


class Remake(NamedTuple):
    """How a Batch made an array it handed out, to make it again on a copy."""

    method: str
    name: str
    args: tuple
    kwargs: dict

    def on(self, batch: Batch) -> np.ndarray:
        return getattr(batch, self.method)(self.name, *self.args, **self.kwargs)


def foreign(array: np.ndarray) -> bool:
    """Whether the array's memory is not NumPy's own (a Batch's, for an env)."""
    base = array
    while isinstance(base.base, np.ndarray):
        base = base.base
    return base.base is not None


def detach(value: Any, handed: dict[tuple, Remake], path: str) -> Any:
    """`value` with the views of the Batch in it (in dicts, lists and tuples too) replaced
    by their Remake."""
    if isinstance(value, np.ndarray):
        if not foreign(value):
            return value
        remake = handed.get(array_key(value))
        if remake is None:
            raise TypeError(NOT_COPYABLE.format(path=path))
        return remake
    if isinstance(value, dict):
        return {key: detach(item, handed, f"{path}[{key!r}]") for key, item in value.items()}
    if isinstance(value, (list, tuple)) and not hasattr(value, "_fields"):
        return type(value)(detach(item, handed, f"{path}[{i}]") for i, item in enumerate(value))
    return value


def attach(value: Any, batch: Batch) -> Any:
    """The inverse of detach, on the copy's Batch."""
    if isinstance(value, Remake):
        return value.on(batch)
    if isinstance(value, dict):
        return {key: attach(item, batch) for key, item in value.items()}
    if isinstance(value, (list, tuple)) and not hasattr(value, "_fields"):
        return type(value)(attach(item, batch) for item in value)
    return value


def renderer_state(renderer: Any, handed: dict[tuple, Remake]) -> tuple[Any, dict[str, Any]]:
    """A FrameRenderer without its OpenGL context (the copy makes its own at its first
    frame), its views of the Batch detached."""
    state = detach({key: value for key, value in renderer.__dict__.items()
                    if key not in ("renderer", "_pose_row")}, handed, "renderer")
    state["renderer"] = None if renderer.renderer is None else without_context(renderer.renderer)
    state["_pose_row"] = None   # the last frame's, a closure over that call
    if "uploaded" in state:
        state["uploaded"] = None   # the new context holds the model's heights
    return type(renderer), state


def without_context(renderer: Any) -> Any:
    twin = copy.copy(renderer)
    twin._viewers, twin.viewer = {}, None
    return twin


def renderer_from(saved: tuple[Any, dict[str, Any]], batch: Batch) -> Any:
    cls, state = saved
    renderer = object.__new__(cls)
    renderer.__dict__.update(attach(state, batch))
    return renderer
