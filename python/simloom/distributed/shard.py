"""One shard of a RayBatch: a contiguous run of simulations in a local Batch, inside a Ray actor.

The actor never raises to its caller. Every method returns a Reply: the value, the simulations
that failed (local ids and texts, which the driver turns into global ids), or the exception a
local Batch would have raised, so that the driver can collect every shard before it reports.
"""

import pickle
from typing import Any, NamedTuple

import numpy as np

import simloom
from simloom.distributed import storage


class Reply(NamedTuple):
    value: Any = None
    failed: Any = None        # local ids of the simulations that failed, ascending, or None
    messages: Any = None      # their texts, in the order of failed
    error: Any = None         # an exception to re-raise in the driver, or None


def owned(array):
    """array as the Batch accepts it: Ray hands arguments over as read-only buffers."""
    if array is None or (array.flags.writeable and array.flags.c_contiguous):
        return array
    return np.array(array)


def guarded(method):
    def run(self, *args, **kwargs):
        if self.broken is not None:
            return Reply(error=self.broken)
        try:
            return Reply(value=method(self, *args, **kwargs))
        except simloom.SimulationError as exc:
            return Reply(failed=exc.failed, messages=exc.messages)
        except Exception as exc:  # noqa: BLE001  (every failure travels back as data)
            return Reply(error=exc)
    run.__name__ = method.__name__
    return run


class Shard:
    """A Batch of this shard's simulations; the bound and expanded arrays it has handed out."""

    def __init__(self, source, num_sims=0, threads=0, forward=False, rne_post_constraint=False):
        # source: a pickled MjModel (a new shard) or a pickled Batch (a checkpoint, whose
        # threads threads > 0 replaces)
        self.broken = None
        self.fields, self.model_fields = {}, {}
        try:
            if num_sims:
                self.batch = simloom.Batch(pickle.loads(source), num_sims, threads, forward,
                                           rne_post_constraint=rne_post_constraint)
            else:
                self.batch = storage.loads_batch(source, threads)
        except Exception as exc:  # noqa: BLE001  (reported by info())
            self.broken = exc

    @guarded
    def info(self):
        return {"num_sims": self.batch.num_sims, "nstate": self.batch.nstate,
                "num_threads": self.batch.num_threads, "nv": next(row["shape"][0] for row in self.batch.fields()
                                          if row["name"] == "qvel")}

    def field(self, name):
        view = self.fields.get(name)
        if view is None:
            view = self.fields[name] = self.batch.bind(name)
        return view

    def model_field(self, name, asset=False):
        # keyed with asset too: Batch.expand refuses asset data asked for without it
        view = self.model_fields.get((name, asset))
        if view is None:
            view = self.model_fields[name, asset] = self.batch.expand(name, asset=asset)
        return view

    def view(self, name, model, asset):
        return self.model_field(name, asset) if model else self.field(name)

    @guarded
    def row_shape(self, name, model, asset=False):
        return self.view(name, model, asset).shape[1:]

    @guarded
    def preflight(self, ids):
        self.batch._preflight(owned(ids))

    @guarded
    def step(self, nstep, ids, history):
        rows = None
        if history:
            count = self.batch.num_sims if ids is None else len(ids)
            rows = np.empty((count, nstep, self.batch.nstate))
        self.batch.step(owned(ids), nstep, rows)
        return rows

    @guarded
    def forward(self, ids):
        self.batch.forward(owned(ids))

    @guarded
    def reset(self, ids, keyframe):
        self.batch.reset(owned(ids), keyframe)

    @guarded
    def set_const(self, ids):
        self.batch.set_const(owned(ids))

    @guarded
    def get(self, name, ids, model, asset=False):
        view = self.view(name, model, asset)
        return view.copy() if ids is None else view[ids]

    @guarded
    def set(self, name, values, ids, model, asset=False):
        view = self.view(name, model, asset)
        if ids is None:
            view[...] = values
        else:
            view[ids] = values

    @guarded
    def rays(self, pnt, vec, geomgroup, flg_static, bodyexclude, ids):
        dist = np.zeros(pnt.shape[:2], pnt.dtype)
        geomid = np.zeros(pnt.shape[:2], np.int32)
        normal = np.zeros(pnt.shape, pnt.dtype)
        self.batch.rays(owned(pnt), owned(vec), dist, geomid, normal, geomgroup, flg_static,
                        bodyexclude, owned(ids))
        return dist, geomid, normal

    @guarded
    def jac(self, point, body, nv, ids):
        jacp = np.zeros((len(point), 3, nv), point.dtype)
        jacr = np.zeros((len(point), 3, nv), point.dtype)
        self.batch.jac(jacp, jacr, owned(point), body, owned(ids))
        return jacp, jacr

    @guarded
    def dumps(self):
        return pickle.dumps(self.batch, protocol=pickle.HIGHEST_PROTOCOL)
