"""A PNG of a few recorded signals across simulations (matplotlib, no display needed)."""

import warnings

import numpy as np

from simloom.cli.names import element_labels

_MAX_LINES = 64  # beyond this a plot is ink, not information
_MAX_FIELDS = 3
_MAX_SIGNALS = 3


def spread(values):
    """Per flat element, the spread across simulations and time (NaN rows ignored)."""
    flat = values.reshape(values.shape[0], values.shape[1], -1).astype(np.float64)
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # elements NaN in every row
        return np.nan_to_num(np.nanstd(flat, axis=(0, 1)), nan=0.0)


def pick_signals(values, count=_MAX_SIGNALS):
    """Flat indices of up to `count` entries that vary most, and how many entries are constant."""
    s = spread(values)
    varying = np.flatnonzero(s > 0)
    chosen = varying[np.argsort(-s[varying], kind="stable")][:count]
    return sorted(chosen.tolist()), int(s.size - varying.size)


def plot_rollout(path, model, times, data, failed, title=""):
    """One row of panels per recorded field: each panel one signal, one line per simulation.

    Returns what the figure says: the panel titles, the notes and the title.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fields = [(n, v) for n, v in data.items() if v.dtype.kind in "fiub" and v[0, 0].size][
        :_MAX_FIELDS]
    rows = max(1, len(fields))
    fig, axes = plt.subplots(rows, _MAX_SIGNALS, figsize=(4 * _MAX_SIGNALS, 2.6 * rows),
                             squeeze=False, constrained_layout=True)
    nsims = times.shape[0]
    shown = np.arange(min(nsims, _MAX_LINES))
    said = {"panels": [], "notes": []}
    for row, (name, values) in zip(axes, fields):
        flat = values.reshape(values.shape[0], values.shape[1], -1)
        labels = element_labels(model, name, values.shape[2:])
        signals, constant = pick_signals(values)
        for ax, j in zip(row, signals):
            for s in shown:
                ax.plot(times[s], flat[s, :, j], lw=0.8, alpha=0.6,
                        color="tab:red" if failed[s] else "tab:blue")
            ax.set_title(labels[j], fontsize=9)
            said["panels"].append(labels[j])
            ax.set_xlabel("time (s)", fontsize=8)
            ax.tick_params(labelsize=7)
        for ax in row[len(signals):]:
            ax.axis("off")
        if constant:
            # said, not drawn: a flat panel tells nothing
            note = f"{name}: {constant} of {flat.shape[2]} entries constant, not drawn"
            row[-1].text(1.0, -0.3 if signals else 0.5, note, transform=row[-1].transAxes,
                         ha="right", fontsize=7, color="0.4")
            said["notes"].append(note)
    nfailed = int(np.sum(failed))
    drawn = f"{shown.size} of {nsims} simulations drawn"
    extra = f", {nfailed} failed in red" if nfailed else ""
    said["title"] = f"{title}  ({drawn}{extra})"
    fig.suptitle(said["title"], fontsize=10)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return said
