"""Tables, target ratios and the plot of the benchmark; run as a script, the performance page.

    python bench/report.py     # docs/performance.md and README.md's table from bench/results/

The page is made from the JSON files that bench/run.py, bench/envs.py and bench/dm_control.py
write, never typed by hand: each table names the machine, the date, the commit and the command
that measured it.
"""

import datetime
import os
import platform
import subprocess
import sys

import numpy as np

SYSTEMS = ["simloom", "raw_fixed", "raw_dynamic", "raw_fulldata", "rollout_skip",
           "rollout_default", "python_threads"]
SHORT = {"simloom": "simloom", "raw_fixed": "rawfix", "raw_dynamic": "rawdyn",
         "raw_fulldata": "rawfull", "rollout_skip": "roll_sk", "rollout_default": "roll_df",
         "python_threads": "pythr"}


def provenance():
    """What a reader needs to reproduce a result: when, at which commit, by which command, where."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        commit = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        commit, dirty = "", ""
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    return {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "commit": (commit or "unknown") + (" (with local changes)" if dirty else ""),
            "command": " ".join(["python", os.path.relpath(sys.argv[0], root)] + sys.argv[1:]),
            "machine": f"{cpu or platform.processor() or platform.machine()}, "
                       f"{len(os.sched_getaffinity(0))} usable CPUs, {platform.system()}, "
                       f"Python {platform.python_version()}, load average "
                       f"{os.getloadavg()[0]:.1f} at the start"}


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
    print("\nphysics steps per second, millions (median). simloom: Batch.step; rawfix / rawdyn: "
          "a C++ loop of mj_setState, mj_step, mj_getState on a thread pool (fixed slices / "
          "dynamic chunks), the limit no batching reaches; rawfull: that loop on full mjData; "
          "roll_sk / roll_df: mujoco.rollout, checks skipped / default; pythr: Python threads "
          "calling mujoco.mj_step.\nx/sim: x's time over simloom's per repetition, median "
          "[min-max] (above 1: simloom is faster; limit/sim near 1: simloom reaches the limit); "
          "control a/a: two identical C++ loops, the noise of the cell")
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


# the performance page ---------------------------------------------------------------

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README_START = "<!-- performance table: made by bench/report.py from a bench run -->"
README_END = "<!-- end of the performance table -->"
BATCH_COLUMNS = [("simloom", "simloom"), ("limit", "C++ loop (the limit)"),
                 ("rollout_skip", "mujoco.rollout"), ("python_threads", "Python threads")]
ENV_COLUMNS = [("simloom", "simloom"), ("batch_step", "Batch.step alone"),
               ("gym_sync", "Gymnasium sync"), ("gym_async", "Gymnasium async"),
               ("envpool", "EnvPool")]
SUITE_COLUMNS = [("simloom", "simloom"), ("batch_step", "Batch.step alone"),
                 ("gym_sync", "Shimmy sync"), ("gym_async", "Shimmy async"),
                 ("envpool", "EnvPool")]


def _rate(x):
    """Steps per second as a person reads it: 1.23 M, 456 k."""
    if x is None:
        return "-"
    return f"{x / 1e6:.2f} M" if x >= 1e6 else f"{x / 1e3:.0f} k" if x >= 1e4 else f"{x / 1e3:.1f} k"


def _x(a, b):
    return "-" if a is None or b is None else f"{a / b:.2f}x"


def _provenance_line(run):
    p = run.get("provenance") or {}
    machine, date = p.get("machine", "an unrecorded machine"), p.get("date", "an unrecorded date")
    return (f"Measured on {machine}, {date}, commit {p.get('commit', 'unknown')}, "
            f"by `{p.get('command', '?')}`.")


def _batch_rate(cell, name):
    key = limit_form(cell) if name == "limit" else name
    return steps_per_s(cell, key) if key in cell["times"] else None


def batch_rows(run):
    """Per matrix cell: the rates, simloom against the limit and against mujoco.rollout."""
    rows = []
    for c in run.get("cells", []):
        rates = {k: _batch_rate(c, k) for k, _ in BATCH_COLUMNS}
        cmd = (f"python bench/run.py --models {c['model']} --sizes {c['N']} --nsteps {c['nstep']} "
               f"--threads {c['T']} --skip overhead,memory,rays")
        rows.append({"key": (c["model"], c["N"], c["nstep"], c["T"]), "rates": rates, "cmd": cmd,
                     "check": "equal" if all(c["checks"].values()) else "DIFFER"})
    return rows


def batch_table(run, rows):
    head = ["model", "sims", "steps per call", "threads"] + [t for _, t in BATCH_COLUMNS] + [
        "simloom / limit", "simloom / mujoco.rollout", "results", "reproduce"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        v = r["rates"]
        lines.append("| " + " | ".join(str(k) for k in r["key"]) + " | "
                     + " | ".join(_rate(v[k]) for k, _ in BATCH_COLUMNS) + " | "
                     + f"{_x(v['simloom'], v['limit'])} | {_x(v['simloom'], v['rollout_skip'])} | "
                     + f"{r['check']} | `{r['cmd']}` |")
    return lines


def env_rows(run, script, extra=""):
    rows = []
    for c in run.get("cells", []):
        if c.get("busy_ms", 0) != 0:
            continue
        med = {k: float(np.median(v)) for k, v in c["rates"].items() if v}
        cmd = (f"python bench/{script} --tasks {c['task']} --sizes {c['N']} --threads {c['T']} "
               f"--busy 0{extra}")
        rows.append({"key": (c["task"], c["N"], c["T"]), "rates": med, "cmd": cmd})
    return rows


def env_table(rows, columns):
    head = ["task", "envs", "threads"] + [t for _, t in columns] + [
        "simloom / " + t for k, t in columns if k not in ("simloom", "batch_step")] + ["reproduce"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        v = r["rates"]
        lines.append("| " + " | ".join(str(k) for k in r["key"]) + " | "
                     + " | ".join(_rate(v.get(k)) for k, _ in columns) + " | "
                     + " | ".join(_x(v.get("simloom"), v.get(k)) for k, _ in columns
                                  if k not in ("simloom", "batch_step"))
                     + f" | `{r['cmd']}` |")
    return lines


def memory_table(run):
    head = ["task", "system", "MB per env", "MB at the smaller size", "sizes", "reproduce"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in run.get("rows", []):
        suite = "-v" not in r["task"]
        system = {"simloom": "simloom", "envpool": "EnvPool",
                  "gym_sync": "Shimmy, sync vector env" if suite else "Gymnasium sync vector env"
                  }.get(r["system"], r["system"])
        per_env = "< 0.01" if abs(r["mb_per_env"]) < 0.01 else f"{r['mb_per_env']:.2f}"
        lines.append(f"| {r['task']} | {system} | {per_env} | {r['mb_small']:.0f} | "
                     f"{r['sizes'][0]} and {r['sizes'][1]} | "
                     f"`python bench/env_memory.py --tasks {r['task']} --systems {r['system']}` |")
    return lines


def _load(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    import json
    with open(path) as f:
        return json.load(f)


def page(folder):
    """docs/performance.md's text, and README.md's short table, from the runs in `folder`."""
    run, envs, suite, memory = (_load(folder, n) for n in
                                ("results.json", "envs.json", "dm_control.json", "env_memory.json"))
    out = ["# Performance", "",
           "<!-- made by `python bench/report.py` from the JSON files of a bench run in "
           "bench/results/: do not edit by hand -->", "",
           "Steps per second (M: millions, k: thousands) are medians over repetitions that "
           "interleave the systems; every cell pins all of its systems to the same CPUs. A ratio "
           "is how many times faster simloom is (above 1: faster). Each row ends with the "
           "command that measures it again. `make bench` runs the full matrices (about an hour "
           "on 16 CPUs); the `--quick` runs take a minute or two each.", ""]
    short = []
    if run:
        rows = batch_rows(run)
        out += ["## Batch: simloom against a C++ loop and mujoco.rollout", "",
                "Physics steps per second of N simulations of one model. The limit is a C++ loop "
                "over the same libmujoco doing only `mj_setState`, `mj_step`, `mj_getState` per "
                "simulation on a thread pool: what no batching layer can beat. mujoco.rollout is "
                "MuJoCo's own batched rollout (with its checks skipped); Python threads step one "
                "`MjData` per simulation with `mujoco.mj_step`. \"results equal\": simloom's "
                "states equal the C++ loop's bit for bit.", "", _provenance_line(run), ""]
        out += batch_table(run, rows) + [""]
        big = max(rows, key=lambda r: (r["key"][3], r["key"][1], r["key"][2]), default=None)
        for r in rows:
            if big and r["key"][1:] == big["key"][1:]:
                short.append(("Batch", f"{r['key'][0]}, {r['key'][1]} sims, {r['key'][3]} threads",
                              r["rates"]["simloom"], "mujoco.rollout", r["rates"]["rollout_skip"]))
    for data, script, title, columns, peer, extra in (
            (envs, "envs.py", "Vector environments: Gymnasium's MuJoCo tasks", ENV_COLUMNS,
             "envpool", ""),
            (suite, "dm_control.py", "The Control Suite", SUITE_COLUMNS, "envpool", "")):
        if not data:
            continue
        rows = env_rows(data, script, extra)
        out += [f"## {title}", "",
                "Environment steps per second with random actions, nothing between steps. "
                "Batch.step alone is simloom's physics without the env layer; Gymnasium's sync "
                "and async vector envs run one env per sub-environment (async: one process "
                "each); EnvPool runs its own C++ tasks on its own MuJoCo.", "",
                _provenance_line(data), ""]
        out += env_table(rows, columns) + [""]
        for r in rows:
            if r["key"][2] == max(x["key"][2] for x in rows) and r["key"][1] == max(
                    x["key"][1] for x in rows):
                other = r["rates"].get(peer)
                short.append((title.split(":")[0], f"{r['key'][0]}, {r['key'][1]} envs, "
                              f"{r['key'][2]} threads", r["rates"].get("simloom"),
                              "EnvPool" if other else "Gymnasium async",
                              other if other else r["rates"].get("gym_async")))
    if memory:
        out += ["## Memory per environment", "",
                "Resident memory of a process that made the env and stepped it, at two sizes: "
                "the growth per env between them, and the whole process at the smaller size.",
                "", _provenance_line(memory), ""]
        out += memory_table(memory) + [""]
    if not (run or envs or suite or memory):
        out += ["No bench run found in bench/results/: run `make bench`, or the `--quick` forms "
                "of bench/run.py, bench/envs.py and bench/dm_control.py, then "
                "`python bench/report.py`.", ""]
    readme = ["| what | case | simloom steps/s | against | its steps/s | simloom / it |",
              "|---|---|---|---|---|---|"]
    readme += [f"| {w} | {case} | {_rate(a)} | {peer} | {_rate(b)} | {_x(a, b)} |"
               for w, case, a, peer, b in short]
    return "\n".join(out), "\n".join(readme)


def main():
    import argparse
    p = argparse.ArgumentParser(description="docs/performance.md and README.md's table from a "
                                            "bench run")
    p.add_argument("--results", default=os.path.join(ROOT, "bench", "results"))
    p.add_argument("--page", default=os.path.join(ROOT, "docs", "performance.md"))
    p.add_argument("--readme", default=os.path.join(ROOT, "README.md"))
    args = p.parse_args()
    text, table = page(args.results)
    with open(args.page, "w") as f:
        f.write(text)
    with open(args.readme) as f:
        readme = f.read()
    if README_START in readme and README_END in readme:
        head, rest = readme.split(README_START, 1)
        readme = (head + README_START + "\n" + table + "\n\nAbove 1: simloom is that many times faster. "
                  "[The performance page](docs/performance.md) has every row, the machine, its load, "
                  "the date, the commit and the command that measures each row again.\n" + README_END + rest.split(README_END, 1)[1])
        with open(args.readme, "w") as f:
            f.write(readme)
    print(f"wrote {args.page}" + (" and README.md's table" if README_START in readme else ""))


if __name__ == "__main__":
    main()
