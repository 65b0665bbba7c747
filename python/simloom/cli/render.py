"""`simloom render MODEL --state traj.npz --out out.mp4`: a grid video of a saved rollout."""

import pathlib
import zipfile

import numpy as np

from simloom.cli import video
from simloom.cli.common import EXIT_OK, UsageError, load_model


def run(args):
    model = load_model(args.model)
    request = video.check_request(args, "--out")
    state = pathlib.Path(args.state)
    if not state.is_file():
        raise UsageError(f"--state {args.state}: no such file")
    qpos, times, params = _read_state(args, model, state)
    request.claim()
    try:
        written = video.render(model, qpos, times, params, request, quiet=args.quiet)
    finally:
        request.output.discard()   # written or not: no part file stays
    print(f"wrote {written}: {qpos.shape[1]} frames of {min(request.sims, qpos.shape[0])} "
          f"simulations")
    return EXIT_OK


def _read_state(args, model, state):
    """(qpos, times, params) of a rollout's .npz, each checked; UsageError otherwise."""
    where = f"--state {args.state}"
    try:
        with np.load(state) as z:   # object arrays are refused here: no pickle is loaded
            arrays = {name: z[name] for name in z.files}
    except (OSError, ValueError, EOFError, zipfile.BadZipFile) as e:
        reason = " ".join(str(e).split())
        raise UsageError(f"{where}: not an .npz of 'simloom rollout' ({reason})") from None
    if "qpos" not in arrays:
        raise UsageError(f"{where} has no qpos: run the rollout with --record qpos")
    qpos = arrays["qpos"]
    if qpos.ndim != 3 or qpos.shape[2] != model.nq:
        raise UsageError(f"{where}: qpos of shape {qpos.shape[1:]} per simulation "
                         f"does not fit {args.model} (nq = {model.nq})")
    if not real(qpos):
        raise UsageError(f"{where}: qpos is {qpos.dtype}, not real numbers")
    if qpos.shape[0] == 0 or qpos.shape[1] == 0:
        raise UsageError(f"{where}: qpos holds {qpos.shape[0]} simulations of "
                         f"{qpos.shape[1]} frames: nothing to render")
    params = {f[len("param_"):]: v for f, v in arrays.items() if f.startswith("param_")}
    for field, values in params.items():
        owner = model if hasattr(model, field) else model.opt
        mine = np.shape(getattr(owner, field, None))
        if not hasattr(owner, field) or values.shape[1:] != mine or len(values) < len(qpos):
            raise UsageError(f"{where}: param_{field} of shape {values.shape} "
                             f"does not fit {args.model}")
        if not real(values):
            raise UsageError(f"{where}: param_{field} is {values.dtype}, not real numbers")
    times = arrays.get("time")
    if times is None:
        times = np.arange(qpos.shape[1])[None] / 30.0
    elif times.ndim != 2 or times.shape[1] != qpos.shape[1] or \
            not np.issubdtype(times.dtype, np.floating):
        raise UsageError(f"{where}: time of shape {times.shape} does not fit qpos of shape "
                         f"{qpos.shape}")
    return qpos, times, params


def real(values):
    return np.issubdtype(values.dtype, np.floating) or np.issubdtype(values.dtype, np.integer)
