"""`simloom rollout`: batched rollouts with per-simulation model fields and random controls.

Every user mistake is found before the first step and raised as UsageError. A
MuJoCo error in one simulation marks that simulation failed (the .npz keeps
`failed`, `fail_step` and `error` per simulation) and the others go on.
"""

import re
import sys
import time

import numpy as np

from simloom.cli import UsageError, load_model, writable_path

_RANDOMIZE = re.compile(
    r"^(?P<field>\w+)(?:\[(?P<index>[\d\s,]+)\])?(?P<scale>\*?)=(?P<low>[^:]+):(?P<high>[^:]+)$")
_SIM_ERROR = re.compile(r"^sim (\d+): (.*)$", re.S)


class Randomization:
    """One --randomize item: FIELD[index]=low:high, or FIELD*=low:high to scale."""

    def __init__(self, text):
        match = _RANDOMIZE.match(text.strip())
        if not match:
            raise UsageError(f"--randomize expects FIELD=low:high, got {text!r}")
        self.text = text
        self.field = match["field"]
        self.scale = bool(match["scale"])
        index = match["index"]
        self.index = tuple(int(i) for i in index.split(",")) if index else ()
        try:
            self.low, self.high = float(match["low"]), float(match["high"])
        except ValueError:
            raise UsageError(f"--randomize {text}: low and high must be numbers") from None
        if not (np.isfinite(self.low) and np.isfinite(self.high)):
            raise UsageError(f"--randomize {text}: low and high must be finite")
        if self.low > self.high:
            raise UsageError(f"--randomize {text}: low must not exceed high")

    def bind(self, batch):
        """The expanded array and the entries to draw; UsageError for a bad name or index."""
        try:
            values = batch.expand(self.field)
        except ValueError as e:
            raise UsageError(f"--randomize {self.text}: {e}") from None
        if values.dtype.kind != "f":
            raise UsageError(f"--randomize {self.text}: {self.field} is not a real-valued field")
        key = (slice(None),) + self.index
        if len(self.index) > values.ndim - 1 or any(
                not 0 <= i < n for i, n in zip(self.index, values.shape[1:])):
            raise UsageError(f"--randomize {self.text}: index out of range for {self.field} "
                             f"of shape {values.shape[1:]}")
        return values, key

    def draw(self, values, key, rng):
        target = values[key]
        sample = rng.uniform(self.low, self.high, target.shape)
        values[key] = target * sample if self.scale else sample


class Recorder:
    """(num_sims, frames, ...) copies of bound fields, taken after every call."""

    def __init__(self, batch, names, frames):
        self.arrays = {}
        self.data = {}
        for name in names:
            try:
                array = batch.bind(name)
            except ValueError as e:
                raise UsageError(f"--record {name}: {e}") from None
            self.arrays[name] = array
            self.data[name] = np.zeros((array.shape[0], frames) + array.shape[1:], array.dtype)

    def take(self, frame, failed):
        for name, array in self.arrays.items():
            out = self.data[name]
            out[:, frame] = array
            # rows of failed simulations no longer follow the physics
            if out.dtype.kind == "f":
                out[failed, frame] = np.nan


def _record_names(text):
    names = [n.strip() for n in text.split(",") if n.strip()]
    if not names:
        raise UsageError("--record needs at least one field name")
    if len(set(names)) != len(names):
        raise UsageError(f"--record names a field twice: {text}")
    return [n for n in names if n != "time"]


def _call_sizes(steps, k):
    return [k] * (steps // k) + ([steps % k] if steps % k else [])


def _progress(total, quiet):
    if quiet:
        return None
    try:
        from tqdm import tqdm
    except ImportError:  # the bar is a nicety; install simloom[cli] to get it
        return None
    return tqdm(total=total, unit="step", unit_scale=True, desc="rollout", file=sys.stderr,
                smoothing=0.1)


class Outcome:
    """Which simulations failed, when, and why."""

    def __init__(self, n):
        self.failed = np.zeros(n, bool)
        self.fail_step = np.full(n, -1, np.int64)
        self.error = np.full(n, "", dtype=object)

    def mark(self, sims, step, message):
        for s in sims:
            self.failed[s] = True
            self.fail_step[s] = step
            self.error[s] = message[s]


def _sim_error(error):
    match = _SIM_ERROR.match(str(error))
    if not match:
        raise error
    return int(match[1]), match[2]


def _step_trapped(batch, alive, nstep, time_view):
    """Steps the alive simulations; returns {sim: message} of those that failed.

    The RuntimeError names only the first failure. A failed simulation keeps its
    state from before the call, so the others that failed are those whose time did
    not move; each of those is stepped once more alone to learn its own message.
    """
    before = time_view.copy()
    try:
        batch.step(ids=None if alive.all() else alive, nstep=nstep)
        return {}
    except RuntimeError as error:
        first, message = _sim_error(error)
    errors = {first: message}
    for s in np.flatnonzero(alive & (time_view == before)):
        if s != first:
            try:
                batch.step(ids=np.array([s]), nstep=nstep)
            except RuntimeError as again:
                errors[s] = _sim_error(again)[1]
    return errors


def _repeatable_trapped(call, alive):
    """Runs call(ids) over the alive simulations; returns {sim: message} of those that failed.

    For calls that give the same result when repeated (reset, set_const): after a
    failure every simulation is run once more alone, which names each failure.
    """
    try:
        call(None if alive.all() else alive)
        return {}
    except RuntimeError as error:
        _sim_error(error)
    errors = {}
    for s in np.flatnonzero(alive):
        try:
            call(np.array([s]))
        except RuntimeError as again:
            errors[s] = _sim_error(again)[1]
    return errors


def _check_outputs(args):
    out = writable_path(args.out, "trajectories") if args.out else None
    plot = writable_path(args.plot, "plot") if args.plot else None
    if plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("--plot needs matplotlib: pip install 'simloom[cli]'") from None
    return out, plot


def _setup(args, batch, model, rng, outcome):
    """Randomised model fields, set_const, and the initial reset."""
    items = [Randomization(text) for text in args.randomize]
    targets = [item.bind(batch) for item in items]
    if args.keyframe >= model.nkey or args.keyframe < -1:
        raise UsageError(f"--keyframe {args.keyframe}: the model has {model.nkey} keyframes")
    for item, (values, key) in zip(items, targets):
        item.draw(values, key, rng)
    if items:
        errors = _repeatable_trapped(lambda ids: batch.set_const(ids=ids), ~outcome.failed)
        outcome.mark(errors, 0, errors)
    errors = _repeatable_trapped(lambda ids: batch.reset(ids=ids, keyframe=args.keyframe),
                                 ~outcome.failed)
    outcome.mark(errors, 0, errors)
    return {item.field: batch.expand(item.field).copy() for item in items}


def _controls(model, n, sigma, rng):
    u = rng.normal(0.0, sigma, (n, model.nu))
    limited = model.actuator_ctrllimited.astype(bool)
    lo, hi = model.actuator_ctrlrange[:, 0], model.actuator_ctrlrange[:, 1]
    return np.where(limited, np.clip(u, lo, hi), u)


def run(args):
    from simloom import Batch

    model = load_model(args.model)
    out, plot = _check_outputs(args)
    names = _record_names(args.record)
    batch = Batch(model, args.sims, num_threads=args.threads, forward=True)
    rng = np.random.default_rng(args.seed)
    sizes = _call_sizes(args.steps, args.nstep_per_call)
    recorder = Recorder(batch, names, len(sizes) + 1)
    outcome = Outcome(args.sims)
    params = _setup(args, batch, model, rng, outcome)

    time_view = batch.bind("time")
    times = np.zeros((args.sims, len(sizes) + 1))
    times[:, 0] = time_view
    recorder.take(0, outcome.failed)
    ctrl = batch.bind("ctrl")
    bar = _progress(args.sims * args.steps, args.quiet)
    done = 0
    start = time.perf_counter()
    for call, nstep in enumerate(sizes):
        alive = ~outcome.failed
        if alive.any():
            ctrl[alive] = _controls(model, args.sims, args.ctrl_noise, rng)[alive]
            errors = _step_trapped(batch, alive, nstep, time_view)
            outcome.mark(errors, done, errors)
            if bar is not None:
                bar.update(nstep * int(alive.sum()))
        done += nstep
        times[:, call + 1] = np.where(outcome.failed, np.nan, time_view)
        recorder.take(call + 1, outcome.failed)
    elapsed = time.perf_counter() - start
    if bar is not None:
        bar.close()

    steps_run = int(np.where(outcome.failed, np.maximum(outcome.fail_step, 0),
                             args.steps).sum())
    _report(args, batch, outcome, steps_run, elapsed)
    if out is not None:
        _save(out, recorder, times, outcome, params)
        print(f"wrote {out}")
    if plot is not None:
        from simloom import plotting

        plotting.plot_rollout(plot, times, recorder.data, outcome.failed,
                              title=f"{args.model}: {args.sims} simulations")
        print(f"wrote {plot}")
    return 0


def _report(args, batch, outcome, steps_run, elapsed):
    rate = steps_run / elapsed if elapsed > 0 else float("inf")
    print(f"{args.model}: {args.sims} sims x {args.steps} steps on {batch.num_threads} threads "
          f"in {elapsed:.2f} s: {rate:,.0f} steps/s")
    nfailed = int(outcome.failed.sum())
    print(f"failed: {nfailed} of {args.sims}")
    for s in np.flatnonzero(outcome.failed)[:10]:
        message = " ".join(outcome.error[s].split())
        print(f"  sim {s} failed after {outcome.fail_step[s]} steps: {message}")
    if nfailed > 10:
        print(f"  ... and {nfailed - 10} more (see 'error' in the .npz)")


def _save(path, recorder, times, outcome, params):
    arrays = dict(recorder.data)
    arrays["time"] = times
    arrays["failed"] = outcome.failed
    arrays["fail_step"] = outcome.fail_step
    arrays["error"] = outcome.error.astype(str)
    for field, values in params.items():
        arrays[f"param_{field}"] = values
    np.savez(path, **arrays)
