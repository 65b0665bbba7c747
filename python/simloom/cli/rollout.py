"""`simloom rollout`: batched rollouts with per-simulation model fields and random controls.

Every user mistake is found before the first step and raised as UsageError:
names, indices, physical ranges of the drawn values, output paths and the
memory the run needs. A MuJoCo error in one simulation marks that simulation
failed (the .npz keeps `failed`, `fail_step` and `error` per simulation) and
the others go on; a simulation whose MuJoCo warning counters rose is marked
`warned`, with counts per warning kind.
"""

import re
import sys
import time

import numpy as np

from simloom import logs
from simloom.cli import checks
from simloom.cli.common import (EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, EXIT_WARNED, Output,
                                UsageError, load_model, model_name, progress, usable_cpus,
                                write_output)

_RANDOMIZE = re.compile(
    r"^(?P<field>\w+)(?:\[(?P<index>[\d\s,]+)\])?(?P<scale>\*?)=(?P<low>[^:]+):(?P<high>[^:]+)$")
_SIM_PREFIX = re.compile(r"^sim \d+: ")
LASTINFO, NUMBER = 0, 1  # the columns of bind("warning"), as in mjWarningStat
WARNING_KINDS = 7  # mjNWARNING


class Randomization:
    """One --randomize item: FIELD[index]=low:high, or FIELD*=low:high to scale."""

    def __init__(self, text):
        match = _RANDOMIZE.match(text.strip())
        if not match:
            raise UsageError(f"--randomize expects FIELD=low:high, got {text!r}")
        self.text = text
        self.flag = f"--randomize {text}"
        self.field = match["field"]
        self.scale = bool(match["scale"])
        index = match["index"]
        self.index = tuple(int(i) for i in index.split(",")) if index else ()
        try:
            self.low, self.high = float(match["low"]), float(match["high"])
        except ValueError:
            raise UsageError(f"{self.flag}: low and high must be numbers") from None
        if not (np.isfinite(self.low) and np.isfinite(self.high)):
            raise UsageError(f"{self.flag}: low and high must be finite")
        if self.low > self.high:
            raise UsageError(f"{self.flag}: low must not exceed high")

    def check(self, table):
        """UsageError for a name, type or index the model does not have."""
        row = table.expandable(self.field, self.flag)
        if row["kind"] == "set_const-derived":
            # the set_const that follows every draw would overwrite it
            raise UsageError(f"{self.flag}: mj_setConst derives {self.field} from other fields; "
                             "randomise those instead (see 'simloom fields MODEL')")
        if not row["dtype"].startswith("float"):
            raise UsageError(f"{self.flag}: {self.field} is not a real-valued field")
        shape = row["shape"]
        if len(self.index) > len(shape) or any(
                not 0 <= i < n for i, n in zip(self.index, shape)):
            raise UsageError(f"{self.flag}: index out of range for {self.field} "
                             f"of shape {shape}")

    def draw(self, batch, rng):
        """Draws this item's entries into the batch's expansion; returns the drawn values."""
        values = batch.expand(self.field)
        key = (slice(None),) + self.index
        target = values[key]
        sample = rng.uniform(self.low, self.high, target.shape)
        drawn = target * sample if self.scale else sample
        checks.check_physical(self.flag, self.field, drawn)
        values[key] = drawn


class Plan:
    """The calls of a run and which of them are recorded, without listing them."""

    def __init__(self, steps, nstep, every):
        self.steps, self.nstep, self.every = steps, nstep, every
        self.calls = -(-steps // nstep)
        # the start, every `every`-th call, and always the last one
        self.frames = 1 + self.calls // every + (1 if self.calls % every else 0)

    def size(self, call):
        return min(self.nstep, self.steps - call * self.nstep)

    def records(self, call):
        return (call + 1) % self.every == 0 or call + 1 == self.calls


class Recorder:
    """(num_sims, frames, ...) copies of bound fields, taken after the recorded calls."""

    def __init__(self, batch, names, frames):
        self.arrays = {name: batch.bind(name) for name in names}
        self.data = {name: np.zeros((a.shape[0], frames) + a.shape[1:], a.dtype)
                     for name, a in self.arrays.items()}
        self.time = batch.bind("time")
        self.times = np.zeros((batch.num_sims, frames))
        self.frame = 0

    def trim(self):
        """Keeps only the frames taken: a run that stopped early recorded fewer."""
        self.times = self.times[:, :self.frame]
        self.data = {name: values[:, :self.frame] for name, values in self.data.items()}

    def take(self, failed):
        f = self.frame
        self.times[:, f] = np.where(failed, np.nan, self.time)
        for name, array in self.arrays.items():
            out = self.data[name]
            out[:, f] = array
            # rows of failed simulations no longer follow the physics
            if out.dtype.kind == "f":
                out[failed, f] = np.nan
        self.frame += 1


def _overlap(a, b):
    """Whether two index tuples of one field pick a common entry (() picks them all)."""
    return all(i == j for i, j in zip(a, b))


def _randomizations(texts):
    """The --randomize items, in the order they apply; UsageError when a later draw would
    silently replace what an earlier one drew (a later FIELD*= scales it instead)."""
    items = [Randomization(text) for text in texts]
    for k, later in enumerate(items):
        for earlier in items[:k]:
            if later.field == earlier.field and not later.scale and \
                    _overlap(earlier.index, later.index):
                raise UsageError(
                    f"{later.flag} replaces what --randomize {earlier.text} drew for "
                    f"{later.field}: draw each entry once (a later {later.field}*=low:high "
                    "scales an earlier draw)")
    return items


def _record_names(text):
    names = [n.strip() for n in text.split(",") if n.strip()]
    if not names:
        raise UsageError("--record needs at least one field name")
    if len(set(names)) != len(names):
        raise UsageError(f"--record names a field twice: {text}")
    return [n for n in names if n != "time"]


class Outcome:
    """Which simulations failed or warned, when, and why."""

    def __init__(self, n):
        self.failed = np.zeros(n, bool)
        self.fail_step = np.full(n, -1, np.int64)
        self.error = np.full(n, "", dtype=object)
        self.warn_step = np.full(n, -1, np.int64)
        # per simulation and warning kind: counts summed over calls, and the last counters
        self.warnings = np.zeros((n, WARNING_KINDS), np.int64)
        self._last = np.zeros((n, WARNING_KINDS), np.int64)
        self.done = 0   # steps of every whole call so far

    def mark(self, errors, step):
        for s, message in errors.items():
            self.failed[s] = True
            self.fail_step[s] = step
            self.error[s] = message

    def note_warnings(self, counters, step):
        """Adds what MuJoCo's counters rose by; they restart when MuJoCo resets a simulation."""
        counters = counters.astype(np.int64)
        self.warnings += np.where(counters >= self._last, counters - self._last, counters)
        self._last = counters
        new = (self.warnings.sum(axis=1) > 0) & (self.warn_step < 0)
        self.warn_step[new] = step

    @property
    def warned(self):
        return self.warnings.sum(axis=1) > 0

    @property
    def steps(self):
        """The mj_step calls each simulation ran to its end (a failed one: until it failed)."""
        return np.where(self.failed, np.maximum(self.fail_step, 0), self.done)


def trapped(call, alive):
    """Runs call(ids) over the alive simulations; {sim: MuJoCo's message} of those that failed."""
    from simloom import SimulationError

    try:
        call(None if alive.all() else alive)
        return {}
    except SimulationError as error:
        return {int(s): _SIM_PREFIX.sub("", m) for s, m in zip(error.failed, error.messages)}


def _check_outputs(args):
    """The outputs' writers are there and each output is claimed (see Output)."""
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("--plot needs matplotlib: pip install 'simloom[cli]'") from None
    video = None
    if args.video:
        from simloom.cli import video as video_module

        video = video_module.check_request(args, "--video")
    claimed = []
    try:
        for text, what, suffixes in [(args.out, "trajectories", [".npz"]),
                                     (args.plot, "plot", [".png", ".pdf", ".svg"])]:
            claimed.append(Output(text, what, suffixes) if text else None)
        if video is not None:
            video.claim()
    except BaseException:
        for output in claimed:
            if output is not None:
                output.discard()
        raise
    return claimed[0], claimed[1], video


def _check_request(args, model, items, names, video):
    """Every name, index and size, against a one-simulation probe of the model."""
    table = checks.FieldTable(model)
    for name in names:
        row = table.recordable(name, "--record")
        if 0 in row["shape"]:
            print(f"simloom: note: --record {name}: {args.model} has no {name} entries "
                  f"(shape {tuple(row['shape'])}); the .npz holds an empty array",
                  file=sys.stderr)
    for item in items:
        item.check(table)
    if args.keyframe >= model.nkey or args.keyframe < -1:
        raise UsageError(f"--keyframe {args.keyframe}: the model has {model.nkey} keyframes")

    plan = Plan(args.steps, args.nstep_per_call, args.record_every)
    recorded = list(names) + (["qpos"] if video and "qpos" not in names else [])
    bound = list(dict.fromkeys(recorded + ["warning", "time", "ctrl"]))
    expanded = {item.field for item in items}
    if expanded:  # set_const expands what it derives
        expanded |= {n for n, r in table.model.items() if r["kind"] == "set_const-derived"}
    threads = min(args.threads or usable_cpus(), args.sims)
    needed = checks.batch_bytes(model, table, args.sims, threads, bound, expanded)
    frame_bytes = 8 + sum(checks.row_bytes(table.data[n]) for n in recorded)
    needed += args.sims * plan.frames * frame_bytes
    checks.check_memory(
        needed, f"{args.sims:,} simulations with {plan.frames:,} recorded frames",
        "record fewer frames (--record-every K), fewer fields, or use fewer --sims or --steps")
    return plan, recorded, needed


def _controls(model, n, sigma, rng):
    u = rng.normal(0.0, sigma, (n, model.nu))
    limited = model.actuator_ctrllimited.astype(bool)
    lo, hi = model.actuator_ctrlrange[:, 0], model.actuator_ctrlrange[:, 1]
    return np.where(limited, np.clip(u, lo, hi), u)


def _setup(args, batch, items, rng, outcome):
    """Randomised model fields, set_const, and the initial reset."""
    for item in items:
        item.draw(batch, rng)
    alive = ~outcome.failed
    if items:
        outcome.mark(trapped(lambda ids: batch.set_const(ids=ids), alive), 0)
    outcome.mark(trapped(lambda ids: batch.reset(ids=ids, keyframe=args.keyframe),
                         ~outcome.failed), 0)
    return {item.field: batch.expand(item.field).copy() for item in items}


def _simulate(args, model, batch, plan, recorder, outcome, rng, warning):
    ctrl = batch.bind("ctrl")
    bar = progress(args.sims * args.steps, args.quiet, "step", "rollout", unit_scale=True)
    try:
        for call in range(plan.calls):
            nstep = plan.size(call)
            alive = ~outcome.failed
            if alive.any():
                ctrl[alive] = _controls(model, args.sims, args.ctrl_noise, rng)[alive]
                outcome.mark(trapped(lambda ids: batch.step(ids=ids, nstep=nstep), alive),
                             outcome.done)
                if bar is not None:
                    bar.update(nstep * int(alive.sum()))
            # counted once the call is whole: an interrupted call's steps are not kept
            outcome.done += nstep
            outcome.note_warnings(warning[:, :, NUMBER], outcome.done)
            if plan.records(call):
                recorder.take(outcome.failed)
    finally:
        if bar is not None:
            bar.close()


def run(args):
    from simloom import Batch

    model = load_model(args.model)
    checks.check_model_physics(model, args.model)
    names = _record_names(args.record)
    items = _randomizations(args.randomize)
    out, plot, video = _check_outputs(args)
    try:
        return _run(args, Batch, model, names, items, out, plot, video)
    finally:  # outputs not written (a mistake found later, a failure, Ctrl-C) leave nothing
        for output in (out, plot, video and video.output):
            if output is not None:
                output.discard()


def _run(args, Batch, model, names, items, out, plot, video):
    plan, recorded, needed = _check_request(args, model, items, names, video)

    batch = Batch(model, args.sims, num_threads=args.threads, forward=True)
    rng = np.random.default_rng(args.seed)
    outcome = Outcome(args.sims)
    warning = batch.bind("warning")
    recorder = Recorder(batch, recorded, plan.frames)
    log = logs.HeldLog()
    params, interrupted = None, False
    start = time.perf_counter()
    try:
        with log:
            params = _setup(args, batch, items, rng, outcome)
            outcome.note_warnings(warning[:, :, NUMBER], 0)
            recorder.take(outcome.failed)
            _simulate(args, model, batch, plan, recorder, outcome, rng, warning)
    except KeyboardInterrupt:
        # what MuJoCo said is still shown, and what was recorded is kept
        log.report(sys.stderr)
        if recorder.frame == 0:
            raise
        interrupted = True
    except BaseException:
        log.report(sys.stderr)
        raise
    elapsed = time.perf_counter() - start

    steps_run = int(outcome.steps.sum())
    _report(args, batch, outcome, warning, steps_run, elapsed, needed, interrupted)
    if not interrupted:
        log.report(sys.stderr)
    else:
        recorder.trim()
        print(f"simloom: interrupted after {outcome.done:,} of {args.steps:,} steps: keeping "
              f"the {recorder.frame} frames recorded so far", file=sys.stderr)
    partial = f" (partial: {outcome.done:,} of {args.steps:,} steps)" if interrupted else ""
    if out is not None:
        write_output(out, lambda path: _save(path, recorder, outcome, params, interrupted))
        print(f"wrote {out.path}{partial}")
    title = model_name(model, args.model)
    if plot is not None:
        from simloom.cli import plotting

        write_output(plot, lambda path: plotting.plot_rollout(
            path, model, recorder.times, recorder.data, outcome.failed, title=title))
        print(f"wrote {plot.path}{partial}")
    if video is not None and interrupted:
        # rendering takes as long as a run: not after the user asked to stop
        later = (f"; 'simloom render {args.model} --state {out.path}' makes it"
                 if out is not None else "")
        print(f"simloom: no video, the run was interrupted{later}", file=sys.stderr)
    elif video is not None:
        from simloom.cli import video as video_module

        written = video_module.render(model, recorder.data["qpos"], recorder.times, params,
                                      video, quiet=args.quiet)
        print(f"wrote {written}")
    if interrupted:
        return EXIT_INTERRUPTED
    if outcome.failed.any():
        return EXIT_FAILED
    return EXIT_WARNED if outcome.warned.any() else EXIT_OK


def warning_names():
    import mujoco

    return [mujoco.mjtWarning(k).name for k in range(mujoco.mjtWarning.mjNWARNING)]


def _report(args, batch, outcome, warning, steps_run, elapsed, needed, interrupted):
    import mujoco

    rate = steps_run / elapsed if elapsed > 0 else float("inf")
    threads = f"{batch.num_threads} thread{'s' if batch.num_threads > 1 else ''}"
    steps = f"{outcome.done} of {args.steps}" if interrupted else f"{args.steps}"
    print(f"{args.model}: {args.sims} sims x {steps} steps on {threads} "
          f"in {elapsed:.2f} s: {rate:,.0f} steps/s (memory: about {checks.gib(needed)})")
    nfailed = int(outcome.failed.sum())
    print(f"failed: {nfailed} of {args.sims}")
    for s in np.flatnonzero(outcome.failed)[:10]:
        message = " ".join(outcome.error[s].split())
        print(f"  sim {s} failed after {outcome.fail_step[s]} steps: {message}")
    if nfailed > 10:
        print(f"  ... and {nfailed - 10} more (see 'error' in the .npz)")

    counts = outcome.warnings
    print(f"warned: {int(outcome.warned.sum())} of {args.sims}")
    for kind, name in enumerate(warning_names()):
        sims = np.flatnonzero(counts[:, kind] > 0)
        if sims.size:
            first = sims[0]
            text = mujoco.mju_warningText(kind, int(warning[first, kind, LASTINFO]))
            print(f"  {name} in {sims.size} sims, {int(counts[:, kind].sum()):,} times "
                  f"(sim {first}: {' '.join(text.split())})")


def _save(path, recorder, outcome, params, interrupted=False):
    arrays = dict(recorder.data)
    arrays["time"] = recorder.times
    arrays["failed"] = outcome.failed
    arrays["fail_step"] = outcome.fail_step
    arrays["error"] = outcome.error.astype(str)
    arrays["warned"] = outcome.warned
    arrays["warnings"] = outcome.warnings
    arrays["warning_names"] = np.array(warning_names())
    arrays["warn_step"] = outcome.warn_step
    arrays["steps"] = outcome.steps           # per simulation: the mj_step calls it ran
    arrays["interrupted"] = np.bool_(interrupted)
    for field, values in params.items():
        arrays[f"param_{field}"] = values
    # a file object, so numpy writes exactly this path
    with open(path, "wb") as f:
        np.savez(f, **arrays)
