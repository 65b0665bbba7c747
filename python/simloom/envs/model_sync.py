"""Writes to the env's model (`env.unwrapped.model`) carried into its Batch.

The Batch runs on its own copy of the model. Users randomise physics as on
Gymnasium's envs, by writing the MjModel they hold; before every Batch call the
env compares that model with a shadow of it (one memcmp, `ModelWatch`) and, where
a field was written, writes the new values into the Batch's rows of it:

- element by element, into every environment whose value of that element is
  still the model's previous one: a value made per environment (through
  `batch.expand`, or drawn by a task's episode start) is kept;
- integer fields go through the Batch's checks of expanded integers; a value
  MuJoCo cannot run with (and any change of compiled structure) is refused;
- sizes cannot be written, and asset data other than height-field samples
  (meshes, bounding volumes, octrees) is refused at the next reset;
- derived constants follow only through mj_setConst, as on one model: after
  `mujoco.mj_setConst(model, data)` (or `env.unwrapped.set_const()`) every
  environment's derived constants are recomputed from its own values.

A refused write is undone in the model, so that the model keeps describing the
simulations, and raises ValueError naming the field.
"""

from __future__ import annotations

import copy
from typing import Any, Callable

import mujoco
import numpy as np

from simloom import _bindings

REFUSED = ("model.{name} cannot change once the env is made ({why}); the write was undone")
WHY_ASSET = "asset data the Batch compiled its structure from"
WHY_UNSUPPORTED = "it is not a field the Batch can hold per environment"
WHY_HAND_SET = ("mj_setConst computes it: run mujoco.mj_setConst on the model, or "
                "env.unwrapped.set_const(), after writing the fields it derives from")
REFUSED_VALUE = "{error}; the write to the model ({written}) was undone"
# the mjModel scalars mj_setConst writes outside the field tables
SET_CONST_SCALARS = ("stat", "flg_gravcomp", "flg_surfacevel", "flg_adhesion")
UNSIGNED = {1: np.uint8, 4: np.uint32, 8: np.uint64}

# called with (name, changed elements, new values) for every field carried over, and
# with ("stat", None, None) once mj_setConst's results were
OnWrite = Callable[[str, "np.ndarray | None", "np.ndarray | None"], None]


def bits(a: np.ndarray) -> np.ndarray:
    """The values as unsigned integers of their size: equality is then bitwise."""
    a = np.ascontiguousarray(a)
    return a.view(UNSIGNED[a.dtype.itemsize])


class ModelSync:
    """The writes to `model` since the last check, carried into `batch`."""

    def __init__(self, batch: Any, model: mujoco.MjModel, on_write: OnWrite | None = None):
        self.batch, self.model, self.on_write = batch, model, on_write
        self.watch = _bindings.ModelWatch(model)
        # the test of every Batch call: one memcmp, whether anything was written
        self.changed = self.watch.changed
        self.rows = {row["name"]: row for row in batch.fields() if row["table"] != "mjData"}
        self._scratch: mujoco.MjData | None = None

    # a copy of the env (pickle, deepcopy) gets a watch of its own model; the
    # writes not carried yet go into the Batch first, so that the copy holds them
    def __getstate__(self) -> dict[str, Any]:
        self.check()
        state = dict(self.__dict__)
        for name in ("watch", "changed", "_scratch"):
            state.pop(name)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self.watch = _bindings.ModelWatch(self.model)
        self.changed = self.watch.changed
        self._scratch = None

    def check(self, assets: bool = False) -> None:
        """Carries the writes since the last check into the Batch; `assets` also looks at
        the asset data, which is only refused (done at resets)."""
        if self.watch.changed(assets):
            self.carry(assets)

    def carry(self, assets: bool = False) -> None:
        """Carries what `changed(assets)` found."""
        self._carry(self.watch.changed_fields(assets))

    def set_const(self) -> None:
        """mj_setConst on the model, then every environment's derived constants from its
        own values (the Batch's set_const)."""
        self.check()
        if self._scratch is None:
            self._scratch = mujoco.MjData(self.model)
        mujoco.mj_setConst(self.model, self._scratch)
        if self.watch.changed():
            self._carry(self.watch.changed_fields(), set_const=False)
        # also where the model's own values did not change: expanded rows did
        self._set_const_rows()

    def accept(self, names: list[str]) -> None:
        """The model's values of `names` are not writes to carry (a task drew them)."""
        self.watch.accept(list(names))

    # -- carrying -------------------------------------------------------------

    def _set_const_rows(self) -> None:
        self.batch.set_const()
        if self.on_write is not None:
            self.on_write("stat", None, None)

    def _carry(self, names: list[str], set_const: bool = True) -> None:
        scalars = [name for name in names if name in SET_CONST_SCALARS]
        fields = [name for name in names if name not in SET_CONST_SCALARS]
        for name in fields:
            row = self.rows.get(name)
            if row is None or (row["kind"] == "asset" and name != "hfield_data"):
                self._refuse([name], WHY_ASSET if row is not None else WHY_UNSUPPORTED)
        if scalars and set_const and not self._from_set_const(scalars):
            self._refuse(scalars, WHY_HAND_SET)
        undo = []
        try:
            for name in fields:
                undo.append(self._carry_field(name))
            # integer values MuJoCo cannot run with are refused here, before any call
            self.batch._preflight()
        except ValueError as error:
            for rows, saved in reversed(undo):
                rows[...] = saved
            self.watch.restore(fields)
            written = ", ".join(
                f"model.opt.{name}" if self.rows[name]["table"] == "mjOption" else f"model.{name}"
                for name in fields)
            raise ValueError(REFUSED_VALUE.format(error=error, written=written)) from None
        if scalars and set_const:
            self._set_const_rows()
        self.watch.accept(names)

    def _carry_field(self, name: str) -> tuple[np.ndarray, np.ndarray]:
        row = self.rows[name]
        dtype = np.dtype(row["dtype"])
        shape = tuple(row["shape"])
        prev = np.frombuffer(self.watch.previous(name), dtype=dtype).reshape(shape)
        source = self.model.opt if row["table"] == "mjOption" else self.model
        cur = np.array(getattr(source, name), dtype=dtype).reshape(shape)
        rows = self._expanded(name)
        saved = rows.copy()
        changed = bits(cur) != bits(prev)
        if rows.dtype != dtype:
            # per-environment float32 values: compared and written as float32
            prev, cur = prev.astype(rows.dtype), cur.astype(rows.dtype)
        follow = (bits(rows) == bits(prev)) & changed
        rows[follow] = np.broadcast_to(cur, rows.shape)[follow]
        if self.on_write is not None:
            self.on_write(name, changed, cur)
        return rows, saved

    def _expanded(self, name: str) -> np.ndarray:
        asset = name == "hfield_data"
        try:
            return self.batch.expand(name, asset=asset)
        except ValueError as error:
            if "another dtype" not in str(error):
                raise
            return self.batch.expand(name, "float32", asset=asset)

    def _from_set_const(self, scalars: list[str]) -> bool:
        """Whether the scalars hold what mj_setConst gives for the model as it is."""
        model = copy.copy(self.model)
        mujoco.mj_setConst(model, mujoco.MjData(model))
        recomputed = _bindings.ModelWatch(model)
        return all(recomputed.current(name) == self.watch.current(name) for name in scalars)

    def _refuse(self, names: list[str], why: str) -> None:
        self.watch.restore(names)
        raise ValueError(REFUSED.format(name=", model.".join(names), why=why))
