"""A PNG of a few recorded signals across simulations (matplotlib, no display needed)."""

import numpy as np

_MAX_LINES = 64  # beyond this a plot is ink, not information
_MAX_FIELDS = 3
_MAX_SIGNALS = 3


def pick_signals(values, count=_MAX_SIGNALS):
    """Flat indices of the `count` entries that vary most across simulations and time."""
    flat = values.reshape(values.shape[0], values.shape[1], -1).astype(np.float64)
    with np.errstate(invalid="ignore"):
        spread = np.nan_to_num(np.nanstd(flat, axis=(0, 1)), nan=-1.0)
    return sorted(np.argsort(-spread, kind="stable")[:count].tolist())


def plot_rollout(path, times, data, failed, title=""):
    """One row of panels per recorded field: each panel one signal, one line per simulation."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fields = [(n, v) for n, v in data.items() if v.dtype.kind in "fiub" and v[0, 0].size][
        :_MAX_FIELDS]
    rows = max(1, len(fields))
    fig, axes = plt.subplots(rows, _MAX_SIGNALS, figsize=(4 * _MAX_SIGNALS, 2.6 * rows),
                             squeeze=False, constrained_layout=True)
    shown = np.arange(min(times.shape[0], _MAX_LINES))
    for row, (name, values) in zip(axes, fields):
        flat = values.reshape(values.shape[0], values.shape[1], -1)
        signals = pick_signals(values)
        for ax, j in zip(row, signals):
            for s in shown:
                ax.plot(times[s], flat[s, :, j], lw=0.8, alpha=0.6,
                        color="tab:red" if failed[s] else "tab:blue")
            index = np.unravel_index(j, values.shape[2:]) if values.ndim > 2 else ()
            ax.set_title(f"{name}[{', '.join(map(str, index))}]", fontsize=9)
            ax.set_xlabel("time (s)", fontsize=8)
            ax.tick_params(labelsize=7)
        for ax in row[len(signals):]:
            ax.axis("off")
    nfailed = int(np.sum(failed))
    fig.suptitle(f"{title}  ({nfailed} failed, in red)" if nfailed else title, fontsize=10)
    fig.savefig(path, dpi=100)
    plt.close(fig)
