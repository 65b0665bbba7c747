"""The simloom command line: batched rollouts of a model file, videos, field listings, throughput.

    simloom rollout MODEL --sims N --steps K [--threads T] [--nstep-per-call k]
        [--randomize FIELD=low:high ...] [--ctrl-noise SIGMA] [--seed S]
        [--record qpos,sensordata] [--record-every K] [--out traj.npz]
        [--plot out.png] [--video out.mp4]
    simloom render MODEL --state traj.npz --out out.mp4
    simloom fields MODEL [--kind KIND] [--match TEXT]
    simloom throughput MODEL [--sims N] [--steps K] [--no-baseline]

MODEL is an MJCF file, a binary .mjb model or the name of a model shipped in
simloom.models. Every mistake in the command line or in what it asks for is
reported before anything runs, as one line on stderr, with exit status 2.
"""

import argparse
import importlib
import os
import signal
import sys

# the names this module always had, for callers of simloom.cli
from simloom.cli.common import (EXIT_CODES, EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK,  # noqa: F401
                                EXIT_OUTPUT, EXIT_USAGE, EXIT_WARNED, INT32_MAX,
                                LISTING_EXIT_CODES, RENDER_EXIT_CODES, OutputError, UsageError,
                                load_model, make_parent, model_name, output_path, suggest)


class _Formatter(argparse.HelpFormatter):
    # descriptions wrap as usual; the exit-status table keeps its lines
    def _fill_text(self, text, width, indent):
        if text.startswith("exit status:"):
            return "".join(indent + line for line in text.splitlines(keepends=True))
        return super()._fill_text(text, width, indent)


class _Parser(argparse.ArgumentParser):
    # one line instead of argparse's usage block, so every mistake reads alike
    def error(self, message):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see --help)\n")


# every output flag's help says so: a path into missing folders is not refused
MAKES_FOLDERS = "missing folders on the path are made"


def _count(minimum, maximum=INT32_MAX):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        if value > maximum:
            raise argparse.ArgumentTypeError(f"must be at most {maximum:,}, got {value:,}")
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


def _add_common(p):
    p.add_argument("model", metavar="MODEL",
                   help="MJCF file, binary .mjb model, or a shipped model's name")
    p.add_argument("--threads", type=_count(0), default=0,
                   help="worker threads (default 0: every CPU this process may run on)")
    p.add_argument("--seed", type=_count(0, 2**64 - 1), default=0,
                   help="seed of every random draw, an integer >= 0 (default 0)")


def _add_video(p, flag):
    p.add_argument(flag, dest="video", metavar="out.mp4",
                   help="a grid video of the first simulations (.mp4, or .gif); "
                   f"{MAKES_FOLDERS}")
    p.add_argument("--video-sims", type=_count(1, 64), default=4, metavar="k",
                   help="how many simulations the video shows (default 4)")
    p.add_argument("--video-size", default="320x240", metavar="WxH",
                   help="size of each simulation's tile in pixels (default 320x240)")
    if flag == "--out":   # render: its own run; rollout's --quiet covers both bars
        p.add_argument("--quiet", action="store_true", help="no progress bar")


def build_parser():
    parser = _Parser(prog="simloom", description="Many MuJoCo simulations side by side.",
                     epilog=EXIT_CODES, formatter_class=_Formatter)
    from simloom import __version__

    parser.add_argument("--version", action="version", version=f"simloom {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    sub_kwargs = dict(epilog=EXIT_CODES, formatter_class=_Formatter)
    render_kwargs = dict(sub_kwargs, epilog=RENDER_EXIT_CODES)
    listing_kwargs = dict(sub_kwargs, epilog=LISTING_EXIT_CODES)

    r = sub.add_parser("rollout", help="batched rollouts with randomised models and controls",
                       description="Run N simulations for K steps with per-simulation model "
                       "fields and random controls; record fields to .npz, plot them and "
                       "make a video.", **sub_kwargs)
    _add_common(r)
    r.add_argument("--sims", type=_count(1), required=True, help="number of simulations")
    r.add_argument("--steps", type=_count(1, 10**12), required=True,
                   help="mj_step calls per simulation")
    r.add_argument("--nstep-per-call", type=_count(1), default=1, metavar="k",
                   help="mj_step calls per Batch.step; controls are held for k steps "
                   "(default 1)")
    r.add_argument("--randomize", action="append", default=[], metavar="FIELD=low:high",
                   help="draw an mjModel/mjOption field uniformly per simulation and element; "
                   "FIELD[i] or FIELD[i,j] picks entries, FIELD*=low:high scales the model's "
                   "value, or what an earlier --randomize drew (see 'simloom fields MODEL' "
                   "for the names); two draws of one entry are refused")
    r.add_argument("--ctrl-noise", type=_nonnegative_float, default=0.3, metavar="SIGMA",
                   help="standard deviation of the random controls, clipped to ctrlrange "
                   "(default 0.3)")
    r.add_argument("--keyframe", type=int, default=-1, help="start from this keyframe")
    r.add_argument("--record", default="qpos", metavar="FIELDS",
                   help="comma-separated bind names to record (see 'simloom fields MODEL')")
    r.add_argument("--record-every", type=_count(1), default=1, metavar="K",
                   help="record one frame every K calls (default: every call)")
    r.add_argument("--out", metavar="traj.npz",
                   help=f"write the recorded fields here (.npz); {MAKES_FOLDERS}")
    r.add_argument("--plot", metavar="out.png",
                   help=f"plot a few recorded signals here; {MAKES_FOLDERS}")
    _add_video(r, "--video")
    r.add_argument("--quiet", action="store_true", help="no progress bars")
    r.set_defaults(run=_command("rollout"))

    v = sub.add_parser("render", help="a grid video of simulations saved by 'rollout --out'",
                       description="Render the recorded qpos of the first k simulations of a "
                       "rollout's .npz side by side, with their drawn model fields.",
                       **render_kwargs)
    v.add_argument("model", metavar="MODEL", help="the model the rollout ran")
    v.add_argument("--state", required=True, metavar="traj.npz",
                   help="a rollout's .npz that recorded qpos")
    _add_video(v, "--out")
    v.set_defaults(run=_command("render"))

    f = sub.add_parser("fields", help="every field bind and expand accept, with shape and kind",
                       description="List the mjData fields 'rollout --record' and Batch.bind "
                       "accept and the mjModel/mjOption fields '--randomize' and Batch.expand "
                       "accept, with each one's per-simulation shape, dtype and kind.",
                       **listing_kwargs)
    f.add_argument("model", metavar="MODEL",
                   help="MJCF file, binary .mjb model, or a shipped model's name")
    f.add_argument("--kind", metavar="KIND",
                   help="only this kind (view, 'input copy', 'derived copy', expandable, "
                   "set_const-derived, asset), or a table (mjData, mjModel, mjOption)")
    f.add_argument("--match", metavar="TEXT", help="only names containing TEXT")
    f.set_defaults(run=_command("fields"))

    t = sub.add_parser("throughput", help="steps/s of simloom next to a sequential mujoco loop",
                       description="Step randomised states of one model with 1 thread and all "
                       "threads, with MuJoCo's timer callback on and off, next to a plain "
                       "sequential mujoco loop; check they agree bit for bit.", **sub_kwargs)
    _add_common(t)
    t.add_argument("--sims", type=_count(1), default=1024, help="number of simulations")
    t.add_argument("--steps", type=_count(1), default=100, help="mj_step calls per simulation")
    t.add_argument("--no-baseline", action="store_true",
                   help="skip the sequential mujoco loop and the 1-thread run")
    t.set_defaults(run=_command("throughput"))
    return parser


def _command(name):
    # each command's module is imported only when it runs: --help stays fast
    def run(args):
        return importlib.import_module(f"simloom.cli.{name}").run(args)

    return run


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except UsageError as e:
        print(f"simloom: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    except OutputError as e:
        print(f"simloom: error: {e}", file=sys.stderr)
        return EXIT_OUTPUT
    except KeyboardInterrupt:
        print("simloom: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # the reader left (simloom fields MODEL | head): stop quietly, as Unix tools do, and
        # keep Python's exit-time flush of stdout from failing a second time
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 128 + signal.SIGPIPE
