"""`simloom render MODEL --state traj.npz --out out.mp4`: a grid video of a saved rollout."""

import pathlib

import numpy as np

from simloom.cli import video
from simloom.cli.common import EXIT_OK, UsageError, load_model


def run(args):
    model = load_model(args.model)
    request = video.check_request(args, "--out")
    state = pathlib.Path(args.state)
    if not state.is_file():
        raise UsageError(f"--state {args.state}: no such file")
    try:
        z = np.load(state)
    except (OSError, ValueError) as e:
        raise UsageError(f"--state {args.state}: not an .npz of 'simloom rollout' ({e})") from None
    if "qpos" not in z.files:
        raise UsageError(f"--state {args.state} has no qpos: run the rollout with --record qpos")
    qpos = z["qpos"]
    if qpos.ndim != 3 or qpos.shape[2] != model.nq:
        raise UsageError(f"--state {args.state}: qpos of shape {qpos.shape[1:]} per simulation "
                         f"does not fit {args.model} (nq = {model.nq})")
    params = {f[len("param_"):]: z[f] for f in z.files if f.startswith("param_")}
    for field, values in params.items():
        owner = model if hasattr(model, field) else model.opt
        mine = np.shape(getattr(owner, field, None))
        if not hasattr(owner, field) or values.shape[1:] != mine or len(values) < len(qpos):
            raise UsageError(f"--state {args.state}: param_{field} of shape {values.shape} "
                             f"does not fit {args.model}")
    times = z["time"] if "time" in z.files else np.arange(qpos.shape[1])[None] / 30.0
    request.claim()
    try:
        written = video.render(model, qpos, times, params, request, quiet=args.quiet)
    finally:
        request.output.discard()   # written or not: no part file stays
    print(f"wrote {written}: {qpos.shape[1]} frames of {min(request.sims, qpos.shape[0])} "
          f"simulations")
    return EXIT_OK
