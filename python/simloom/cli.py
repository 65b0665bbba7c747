"""The simloom command line: batched rollouts of a model file, and a throughput demo.

    simloom rollout MODEL --sims N --steps K [--threads T] [--nstep-per-call k]
        [--randomize FIELD=low:high ...] [--ctrl-noise SIGMA] [--seed S]
        [--record qpos,sensordata] [--out traj.npz] [--plot out.png]
    simloom throughput MODEL [--sims N] [--steps K]

MODEL is an MJCF file or the name of a model shipped in simloom.models. A
mistake in the command line gives one line on stderr and exit status 2.
"""

import argparse
import pathlib
import sys

from simloom import models


class UsageError(Exception):
    """A mistake of the user's: reported as one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    # one line instead of argparse's usage block, so every mistake reads alike
    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def _count(minimum):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        return value

    return parse


def _nonnegative_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be a number >= 0, got {text}")
    return value


def load_model(model):
    """An MjModel from an MJCF path or a shipped model's name, or UsageError."""
    import mujoco

    path = pathlib.Path(model)
    if not path.is_file():
        if model in models.names():
            path = models.path(model)
        else:
            shipped = ", ".join(models.names())
            raise UsageError(f"no such model file: {model} (shipped models: {shipped})")
    try:
        return mujoco.MjModel.from_xml_path(str(path))
    except ValueError as e:
        reason = " ".join(str(e).split())
        raise UsageError(f"cannot load {model}: {reason}") from None


def writable_path(text, what):
    """Makes the parent folder of an output file, or raises UsageError."""
    path = pathlib.Path(text)
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise UsageError(f"cannot write {what} {text}: {e.strerror}") from None
    if path.is_dir():
        raise UsageError(f"cannot write {what} {text}: it is a folder")
    return path


def _add_common(p):
    p.add_argument("model", metavar="MODEL", help="MJCF file, or a shipped model's name")
    p.add_argument("--threads", type=_count(0), default=0,
                   help="worker threads (0: every CPU this process may run on)")
    p.add_argument("--seed", type=int, default=0, help="seed of every random draw")


def build_parser():
    parser = _Parser(prog="simloom", description="Many MuJoCo simulations side by side.")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    r = sub.add_parser("rollout", help="batched rollouts with randomised models and controls",
                       description="Run N simulations for K steps with per-simulation model "
                       "fields and random controls; record fields to .npz and plot them.")
    _add_common(r)
    r.add_argument("--sims", type=_count(1), required=True, help="number of simulations")
    r.add_argument("--steps", type=_count(1), required=True, help="mj_step calls per simulation")
    r.add_argument("--nstep-per-call", type=_count(1), default=1, metavar="k",
                   help="mj_step calls per Batch.step; controls are held for k steps")
    r.add_argument("--randomize", action="append", default=[], metavar="FIELD=low:high",
                   help="draw an mjModel/mjOption field uniformly per simulation and element; "
                   "FIELD[i] or FIELD[i,j] picks entries, FIELD*=low:high scales the model's value")
    r.add_argument("--ctrl-noise", type=_nonnegative_float, default=0.3, metavar="SIGMA",
                   help="standard deviation of the random controls (clipped to ctrlrange)")
    r.add_argument("--keyframe", type=int, default=-1, help="start from this keyframe")
    r.add_argument("--record", default="qpos", metavar="FIELDS",
                   help="comma-separated bind names to record after every call")
    r.add_argument("--out", metavar="traj.npz", help="write the recorded fields here")
    r.add_argument("--plot", metavar="out.png", help="plot a few recorded signals here")
    r.add_argument("--quiet", action="store_true", help="no progress bar")
    r.set_defaults(run=_run_rollout)

    t = sub.add_parser("throughput", help="steps/s of simloom next to a sequential mujoco loop",
                       description="Step randomised states of one model with 1 thread, all "
                       "threads and a plain sequential mujoco loop; check they agree bit for bit.")
    _add_common(t)
    t.add_argument("--sims", type=_count(1), default=1024, help="number of simulations")
    t.add_argument("--steps", type=_count(1), default=100, help="mj_step calls per simulation")
    t.set_defaults(run=_run_throughput)
    return parser


def _run_rollout(args):
    from simloom import rollout

    return rollout.run(args)


def _run_throughput(args):
    from simloom import throughput

    return throughput.run(args)


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except UsageError as e:
        print(f"simloom: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("simloom: interrupted", file=sys.stderr)
        return 130
