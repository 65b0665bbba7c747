"""Tables, target ratios and the plot of the benchmark."""

import numpy as np

SYSTEMS = ["simloom", "raw_fixed", "raw_dynamic", "raw_fulldata", "rollout_skip",
           "rollout_default", "python_threads"]
SHORT = {"simloom": "simloom", "raw_fixed": "rawfix", "raw_dynamic": "rawdyn",
         "raw_fulldata": "rawfull", "rollout_skip": "roll_sk", "rollout_default": "roll_df",
         "python_threads": "pythr"}


def _stats(values):
    v = np.asarray(values, dtype=float)
    return float(np.median(v)), float(v.min()), float(v.max())


def limit_form(cell):
    """The faster raw state loop of the cell (fixed slices or dynamic chunks), by
    median. Taking the faster of the two in every repetition instead would pick
    the lucky draw of two noisy timings and bias the limit by the noise itself
    (at T=1 both forms are the same loop)."""
    t = cell["times"]
    return min(("raw_fixed", "raw_dynamic"), key=lambda k: float(np.median(t[k])))


def per_rep(cell, num, den):
    """Ratios formed inside each repetition: time(num) / time(den), num may be
    'limit' (the raw state loop that is faster in this cell)."""
    t = cell["times"]
    def series(name):
        return np.asarray(t[limit_form(cell) if name == "limit" else name])
    return series(num) / series(den)


def cell_ratios(cell):
    """Ratios against simloom, and the control: the second, identical dynamic
    raw loop against the first, whose spread around 1 is the cell's noise."""
    control = (_stats(per_rep(cell, "raw_dynamic_b", "raw_dynamic"))
               if "raw_dynamic_b" in cell["times"] else (float("nan"),) * 3)
    return {"control": control,
            "vs_limit": _stats(per_rep(cell, "limit", "simloom")),
            "vs_rollout_skip": _stats(per_rep(cell, "rollout_skip", "simloom")),
            "vs_rollout_default": _stats(per_rep(cell, "rollout_default", "simloom")),
            "vs_python": _stats(per_rep(cell, "python_threads", "simloom"))}


def steps_per_s(cell, name):
    return cell["N"] * cell["nstep"] / float(np.median(cell["times"][name]))


def print_header():
    cols = " ".join(f"{SHORT[s]:>8}" for s in SYSTEMS)
    print("\nthroughput, Msteps/s (median); ratios are other/simloom time per repetition: "
          "median [min-max]")
    print(f"{'model':<12} {'N':>5} {'k':>4} {'T':>3} {cols}  {'limit/sim':>18} "
          f"{'rollout/sim':>18} {'control a/a':>18}  check")


def print_cell(cell):
    vals = " ".join(f"{steps_per_s(cell, s) / 1e6:8.3f}" for s in SYSTEMS)
    r = cell_ratios(cell)
    fmt = lambda x: f"{x[0]:5.2f} [{x[1]:4.2f}-{x[2]:4.2f}]"
    bad = [k for k, ok in cell["checks"].items() if not ok]
    check = "equal" if not bad else "DIFFER: " + ",".join(bad)
    print(f"{cell['model']:<12} {cell['N']:>5} {cell['nstep']:>4} {cell['T']:>3} {vals}  "
          f"{fmt(r['vs_limit']):>18} {fmt(r['vs_rollout_skip']):>18} {fmt(r['control']):>18}  "
          f"{check}", flush=True)


def print_overhead(row):
    s = row["seconds"]
    us = lambda k: s[k]["median"] * 1e6
    print(f"overhead N={row['N']} T={row['T']} mjcb_time={'on ' if row['mjcb_time'] else 'off'}: "
          f"simloom {us('simloom'):7.2f} us/call, raw loop {us('raw_loop'):7.2f}, "
          f"raw empty dispatch {us('raw_empty'):6.2f}, rollout_skip {us('rollout_skip'):7.2f}; "
          f"simloom-raw {row['diff_us']['median']:+.2f} us, "
          f"simloom/raw {row['ratio_raw_loop']['median']:.2f}x", flush=True)


def print_memory(row):
    print(f"memory {row['model']}: nstate {row['nstate']}, RSS slope {row['slope']:.1f} B/sim, "
          f"expected {row['expected']} B/sim (2 x nstate x 8 + warnings + model scalars), "
          f"ratio {row['ratio']:.3f}", flush=True)


def print_rays(res):
    print(f"rays {res['model']}: {res['sims']} sims x {res['rays_per_sim']} rays "
          f"(hit fraction {res['hit_fraction']:.2f})")
    for k, v in res["rays_per_s"].items():
        eq = res["equal_to_python_mj_ray"].get(k)
        tag = "" if eq is None else ("  equal to the python loop" if eq else "  differs from python")
        print(f"  {k:<16} {v['median'] / 1e6:8.3f} Mrays/s [{v['min'] / 1e6:.3f}-"
              f"{v['max'] / 1e6:.3f}]{tag}", flush=True)


# targets ----------------------------------------------------------------------


def control_distance(cell):
    """How far the cell's two identical raw loops landed from each other (0 if
    the cell has no control): a miss by less than this is within the noise."""
    v = cell_ratios(cell)["control"][0]
    return 0.0 if v != v else abs(v - 1)


def targets(out, cores):
    cells = out.get("cells", [])
    t = {}
    if cells:
        def worst(pred, key):
            picked = [(cell_ratios(c)[key][0], c) for c in cells if pred(c)]
            if not picked:
                return None
            v, c = min(picked, key=lambda x: x[0])
            misses = [(x, c) for x, c in picked if x < goal[key]]
            return {"worst_median": v, "at": {k: c[k] for k in ("model", "N", "nstep", "T")},
                    "cells": len(picked), "misses": len(misses),
                    "misses_beyond_control": sum(1 for x, c in misses
                                                 if goal[key] - x > control_distance(c))}
        goal = {"vs_limit": 0.97, "vs_rollout_skip": 1.0}
        t["1_throughput_nstep_ge_10"] = dict(worst(lambda c: c["nstep"] >= 10, "vs_limit") or {},
                                             goal=">= 0.97")
        goal["vs_limit"] = 0.9
        t["1_throughput_nstep_1"] = dict(worst(lambda c: c["nstep"] == 1, "vs_limit") or {},
                                         goal=">= 0.90")
        t["2_peer_everywhere"] = dict(worst(lambda c: True, "vs_rollout_skip") or {}, goal=">= 1.0")
        goal["vs_rollout_skip"] = 1.5
        t["2_peer_short_calls"] = dict(
            worst(lambda c: c["nstep"] == 1 and c["N"] <= 64 and c["T"] == cores, "vs_rollout_skip")
            or {}, goal=">= 1.5")
        t["5_scaling"] = scaling(cells, cores)
        ctl = [(cell_ratios(c)["control"][0], c) for c in cells if "raw_dynamic_b" in c["times"]]
        if ctl:
            v, c = max(ctl, key=lambda x: abs(x[0] - 1))
            t["0_control_a_a"] = {"farthest_median": v,
                                  "at": {k: c[k] for k in ("model", "N", "nstep", "T")},
                                  "outside_0.97_1.03": sum(1 for x, _ in ctl if abs(x - 1) > 0.03),
                                  "goal": "1.0 (two identical raw loops: the noise floor)"}
    for row in out.get("overhead", []):
        tag = "on" if row["mjcb_time"] else "off"
        if row["T"] == 1:
            t[f"3_overhead_T1_mjcb_time_{tag}"] = {"simloom_minus_raw_us": row["diff_us"]["median"],
                                                   "goal": "<= 1.5 us"}
        else:
            t[f"3_overhead_T{row['T']}_mjcb_time_{tag}"] = {
                "simloom_over_raw_loop": row["ratio_raw_loop"]["median"],
                "simloom_over_raw_empty_dispatch": row["ratio_raw_empty"]["median"], "goal": "<= 2x"}
    for row in out.get("memory", []):
        t[f"4_memory_{row['model']}"] = {"slope_over_expected": row["ratio"], "goal": "0.9 .. 1.1"}
    return t


def scaling(cells, cores):
    """Parallel efficiency at all cores, simloom minus the raw limit, in points."""
    worst = None
    for c1 in cells:
        if c1["T"] != 1:
            continue
        for cn in cells:
            if cn["T"] != cores or cores == 1 or any(cn[k] != c1[k] for k in ("model", "N", "nstep")):
                continue
            med = lambda c, k: float(np.median(c["times"][k]))
            lim = lambda c: min(med(c, "raw_fixed"), med(c, "raw_dynamic"))
            eff_s = med(c1, "simloom") / med(cn, "simloom") / cores
            eff_r = lim(c1) / lim(cn) / cores
            d = 100 * (eff_s - eff_r)
            if worst is None or d < worst["points"]:
                worst = {"points": d, "simloom_eff": eff_s, "raw_eff": eff_r,
                         "at": {k: c1[k] for k in ("model", "N", "nstep")}}
                if "raw_dynamic_b" in c1["times"]:
                    # the identical second raw loop, scored the same way
                    eff_b = med(c1, "raw_dynamic_b") / med(cn, "raw_dynamic_b") / cores
                    worst["control_points"] = 100 * (eff_b - eff_r)
    return dict(worst or {}, goal=">= -5 points")


def print_targets(t, cores):
    print(f"\ntargets (usable cores: {cores})")
    for k, v in t.items():
        body = ", ".join(f"{a}={b:.3f}" if isinstance(b, float) else f"{a}={b}"
                         for a, b in v.items())
        print(f"  {k}: {body}")


def plot(cells, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    models = list(dict.fromkeys(c["model"] for c in cells))
    combos = sorted({(c["N"], c["nstep"]) for c in cells})
    fig, axes = plt.subplots(len(combos), len(models), squeeze=False,
                             figsize=(4 * len(models), 2.8 * len(combos)))
    for i, (n, k) in enumerate(combos):
        for j, m in enumerate(models):
            ax = axes[i][j]
            sel = sorted((c for c in cells if c["model"] == m and c["N"] == n and c["nstep"] == k),
                         key=lambda c: c["T"])
            for s in SYSTEMS:
                ax.plot([c["T"] for c in sel], [steps_per_s(c, s) for c in sel], marker="o", ms=3,
                        label=s)
            ax.set_xscale("log", base=2)
            ax.set_yscale("log")
            ax.set_title(f"{m}  N={n}  nstep={k}", fontsize=9)
            ax.set_xlabel("threads", fontsize=8)
            ax.set_ylabel("steps/s", fontsize=8)
            ax.grid(True, which="both", alpha=0.3)
    axes[0][0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return path
