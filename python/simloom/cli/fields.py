"""`simloom fields MODEL`: every field bind and expand accept, with shape, dtype and kind."""

from simloom.cli import checks
from simloom.cli.common import EXIT_OK, UsageError, load_model, model_name, suggest

KINDS = ["view", "input copy", "derived copy", "expandable", "set_const-derived", "asset"]
TABLES = ["mjData", "mjModel", "mjOption"]

# what each kind means for a user, printed under the listing
LEGEND = {
    "view": "bind: a view into the state rows; a write is the simulation's state",
    "input copy": "bind: a copy kept per simulation, written into the simulation before a call",
    "derived copy": "bind: computed by the physics, copied out after every call",
    "expandable": "expand: per-simulation values of a model input",
    "set_const-derived": "expand: mj_setConst computes it; expand its inputs and call set_const",
    "asset": "mesh, texture and other asset data: cannot be expanded",
}


def run(args):
    model = load_model(args.model)
    rows = checks.FieldTable(model)
    listing = list(rows.data.values()) + list(rows.model.values())
    if args.kind:
        if args.kind not in KINDS + TABLES:
            raise UsageError(f"--kind {args.kind}: not a kind or table"
                             f"{suggest(args.kind, KINDS + TABLES)}; kinds: {', '.join(KINDS)}")
        listing = [r for r in listing if args.kind in (r["kind"], r["table"])]
    if args.match:
        listing = [r for r in listing if args.match in r["name"]]
    print(f"{model_name(model, args.model)}: {len(listing)} fields "
          "(shape is one simulation's; bind/expand add a leading num_sims)")
    width = max([len(r["name"]) for r in listing] + [4])
    print(f"  {'name':<{width}}  {'table':<8}  {'shape':<12}  {'dtype':<7}  kind")
    for r in listing:
        shape = "(" + ", ".join(map(str, r["shape"])) + ("," if len(r["shape"]) == 1 else "") + ")"
        print(f"  {r['name']:<{width}}  {r['table']:<8}  {shape:<12}  {r['dtype']:<7}  {r['kind']}")
    shown = [k for k in KINDS if any(r["kind"] == k for r in listing)]
    if shown:
        print("kinds:")
        for k in shown:
            print(f"  {k + ':':<19} {LEGEND[k]}")
    return EXIT_OK
