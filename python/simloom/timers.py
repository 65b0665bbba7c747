"""mujoco_timers: MuJoCo's process-wide timer callback, off or on."""

from simloom import _bindings


class mujoco_timers:
    """Turns MuJoCo's timer callback (`mjcb_time`) off or back on, at once.

    `import mujoco` installs a callback that MuJoCo calls around every pipeline
    stage to fill `mjData.timer`. A Batch never shows those timers, and on small
    models the calls are a large share of a step. `mujoco_timers(False)` clears
    the callback for the whole process; `mujoco_timers(True)` puts back the one
    it cleared (a callback installed meanwhile by someone else is kept).

    Used as a context manager, the previous setting comes back on exit:

        with simloom.mujoco_timers(False):
            batch.step(nstep=100)

    The cost to others: the pointer is global to libmujoco, so while timers are
    off every MuJoCo call in this process, plain `mujoco.mj_step` on your own
    MjData included, adds nothing to `mjData.timer[i].duration`, which stays
    zero (`.number` still counts the calls); profilers and viewers that show
    those timers show zero times. Results are unchanged bit for bit: the timers feed nothing back.
    Change it between calls, not while another thread is inside MuJoCo.
    The default is MuJoCo's own: on after `import mujoco`.
    """

    def __init__(self, enabled: bool) -> None:
        self.enabled = bool(enabled)
        self.previous = _bindings.set_mujoco_timers(self.enabled)

    def __enter__(self) -> "mujoco_timers":
        return self

    def __exit__(self, *exc: object) -> None:
        _bindings.set_mujoco_timers(self.previous)

    def __repr__(self) -> str:
        return f"mujoco_timers({self.enabled})"


def mujoco_timers_enabled() -> bool:
    """Whether MuJoCo's timer callback is set now."""
    return bool(_bindings.mujoco_timers_enabled())
