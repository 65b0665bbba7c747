"""Checks made before a command runs: field names, physical ranges and memory.

Each raises UsageError with one line that says what is wrong and what to change.
"""

import math
import os

import numpy as np

from simloom.cli.common import UsageError, suggest

# model fields whose values make no physical sense below a bound: (bound, strict)
PHYSICAL_MINIMUM = {
    "timestep": (0.0, True),
    "impratio": (0.0, True),
    "tolerance": (0.0, False),
    "ls_tolerance": (0.0, False),
    "noslip_tolerance": (0.0, False),
    "density": (0.0, False),
    "viscosity": (0.0, False),
    "body_mass": (0.0, False),
    "body_inertia": (0.0, False),
    "geom_friction": (0.0, False),
    "geom_size": (0.0, False),
    "geom_margin": (0.0, False),
    "geom_gap": (0.0, False),
    "geom_rbound": (0.0, False),
    "jnt_stiffness": (0.0, False),
    "jnt_margin": (0.0, False),
    "dof_damping": (0.0, False),
    "dof_armature": (0.0, False),
    "dof_frictionloss": (0.0, False),
    "tendon_stiffness": (0.0, False),
    "tendon_damping": (0.0, False),
    "tendon_armature": (0.0, False),
    "tendon_frictionloss": (0.0, False),
    "tendon_width": (0.0, False),
    "pair_friction": (0.0, False),
}


class FieldTable:
    """A model's bindable and expandable fields, by name (from Batch.fields())."""

    def __init__(self, model):
        from simloom import Batch

        rows = Batch(model, 1, num_threads=1).fields()
        self.data = {r["name"]: r for r in rows if r["table"] == "mjData"}
        self.model = {r["name"]: r for r in rows if r["table"] != "mjData"}

    def recordable(self, name, flag):
        """The mjData row for `name`, or UsageError naming the nearest names."""
        if name in self.data:
            return self.data[name]
        if name in self.model:
            raise UsageError(f"{flag} {name}: {name} is an mjModel field; record mjData "
                             "fields (see 'simloom fields MODEL --kind mjData')")
        raise UsageError(f"{flag} {name}: unknown field {name}{suggest(name, self.data)}")

    def expandable(self, name, flag):
        """The mjModel/mjOption row for `name`, or UsageError naming the nearest names."""
        row = self.model.get(name)
        if row is None:
            if name in self.data:
                raise UsageError(f'{flag}: {name} is an mjData field; use bind("{name}") '
                                 "or --record it")
            choices = {n for n, r in self.model.items() if r["kind"] != "asset"}
            raise UsageError(f"{flag}: unknown field {name}{suggest(name, choices)}")
        if row["kind"] == "asset":
            raise UsageError(f"{flag}: {name} is asset data, which cannot be randomised")
        return row


def check_physical(flag, field, values, whose="the values drawn"):
    """UsageError when `values` of `field` leave its physical range; `flag` starts the line."""
    drawn = np.asarray(values, dtype=np.float64)
    if not np.isfinite(drawn).all():
        raise UsageError(f"{flag}: {whose} of {field} are not all finite")
    bound = PHYSICAL_MINIMUM.get(field)
    if bound is None or drawn.size == 0:
        return
    minimum, strict = bound
    bad = drawn <= minimum if strict else drawn < minimum
    if bad.any():
        relation = ">" if strict else ">="
        raise UsageError(f"{flag}: {field} must be {relation} {minimum:g}, but {whose} "
                         f"span [{drawn.min():.6g}, {drawn.max():.6g}]")


def check_model_physics(model, source):
    """UsageError when the model's own values leave a physical range: MuJoCo compiles
    a timestep of 0 or a negative friction without complaint."""
    for field in PHYSICAL_MINIMUM:
        owner = model if hasattr(model, field) else model.opt
        if hasattr(owner, field):
            check_physical(source, field, getattr(owner, field), whose="the model's values")


def row_bytes(row):
    itemsize = np.dtype(row["dtype"]).itemsize
    return itemsize * math.prod(row["shape"])


def available_memory():
    """Bytes this process may still allocate: free RAM, or the cgroup's limit if lower."""
    available = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1]) * 1024
    except OSError:
        pass
    if available is None:
        try:
            available = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        except (ValueError, OSError, AttributeError):
            return None
    try:
        with open("/sys/fs/cgroup/memory.max") as f:
            limit = f.read().strip()
        with open("/sys/fs/cgroup/memory.current") as f:
            used = int(f.read().strip())
        if limit != "max":
            available = min(available, int(limit) - used)
    except (OSError, ValueError):
        pass
    return available


def batch_bytes(model, table, sims, threads, recorded, expanded):
    """What a Batch of `sims` simulations holds, with these fields bound and expanded."""
    import mujoco

    nstate = mujoco.mj_stateSize(model, mujoco.mjtState.mjSTATE_INTEGRATION)
    # the state row and its shadow, warning counters, model scalars (an mjStatistic and flags)
    per_sim = 16 * nstate + 8 * mujoco.mjtWarning.mjNWARNING + 80
    for name in recorded:
        row = table.data[name]
        if row["kind"] != "view":
            per_sim += row_bytes(row) * (2 if row["kind"] == "input copy" else 1)
    for name in expanded:
        per_sim += row_bytes(table.model[name])
    per_thread = model.narena + sum(row_bytes(r) for r in table.data.values())
    if expanded:
        per_thread += model.nbuffer
    return sims * per_sim + threads * per_thread


def gib(n):
    return f"{n / 2**30:,.1f} GiB" if n >= 2**30 else f"{n / 2**20:,.1f} MiB"


def check_memory(needed, what, advice):
    """UsageError when `needed` bytes exceed what this process may allocate."""
    available = available_memory()
    if available is not None and needed > available:
        raise UsageError(f"{what} need about {gib(needed)} but {gib(max(available, 0))} "
                         f"is available: {advice}")
