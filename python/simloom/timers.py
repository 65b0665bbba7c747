"""mujoco_timers: MuJoCo's process-wide timer callback, off or on."""

import os
import threading

from simloom import _bindings

# the contexts in force, in the order they were entered, and the setting from
# before the first of them: contexts of two threads or two generators overlap
# without nesting, so each exit applies the newest one still held
_lock = threading.Lock()
_holders: list["mujoco_timers"] = []
_base = True


def _new_lock_in_child() -> None:
    global _lock
    _lock = threading.Lock()   # a parent's thread may have held it at the fork


os.register_at_fork(after_in_child=_new_lock_in_child)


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

    Contexts that overlap without nesting (two threads, two generators) count
    as holders: the timers follow the newest context still open, and the
    setting from before the first comes back when the last one closes.

    The cost to others: the pointer is global to libmujoco, so while timers are
    off every MuJoCo call in this process, plain `mujoco.mj_step` on your own
    MjData included, adds nothing to `mjData.timer[i].duration`, which stays
    zero (`.number` still counts the calls); profilers and viewers that show
    those timers show zero times. Results are unchanged bit for bit: the timers feed nothing back.
    Change it between calls, not while another thread is inside MuJoCo.
    The default is MuJoCo's own: on after `import mujoco`.

    Args:
      enabled: bool; False clears the callback, True puts back the one cleared.
    """

    def __init__(self, enabled: bool) -> None:
        self.enabled = bool(enabled)
        with _lock:
            self.previous = _bindings.set_mujoco_timers(self.enabled)

    def __enter__(self) -> "mujoco_timers":
        global _base
        with _lock:
            if not _holders:
                _base = self.previous
            _holders.append(self)
        return self

    def __exit__(self, *exc: object) -> None:
        with _lock:
            if not any(h is self for h in _holders):
                _bindings.set_mujoco_timers(self.previous)   # never entered
                return
            del _holders[next(i for i, h in enumerate(_holders) if h is self)]
            _bindings.set_mujoco_timers(_holders[-1].enabled if _holders else _base)

    def __repr__(self) -> str:
        return f"mujoco_timers({self.enabled})"


def mujoco_timers_enabled() -> bool:
    """Whether MuJoCo's timer callback is set now.

    Returns:
      bool: True while `mjcb_time` is set (MuJoCo fills mjData.timer's durations).
    """
    return bool(_bindings.mujoco_timers_enabled())
