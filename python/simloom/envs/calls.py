"""Every Batch call of an env goes through here: MuJoCo's timers, threads, async handles.

MuJoCo's process-wide timer callback (set by some profilers and viewers) costs
a call per timed section; an env clears it for the span of each of its Batch
calls unless made with `mujoco_timers=True` (see docs/envs/index.md). An asynchronous
call keeps it cleared until its result is taken.
"""

from __future__ import annotations

from typing import Any, Callable

import mujoco

from simloom import _bindings
from simloom._bindings import Batch
from simloom.envs.copies import EnvBatch
from simloom.envs.threads import resolve_threads


class BatchCalls:
    """The env's side of its Batch: made here, called through `_call` and `_start_async`."""

    mujoco_timers: bool
    _timers_cleared: bool
    _model_sync: Any
    batch: Batch
    # what _make_batch makes: an EnvBatch, so that copies of the env remake its views
    batch_class: type[EnvBatch] = EnvBatch

    def _init_calls(self, mujoco_timers: bool) -> None:
        self.mujoco_timers = bool(mujoco_timers)
        self._timers_cleared = False   # by an asynchronous call not yet taken

    def _make_batch(self, model: mujoco.MjModel, num_envs: int, num_threads: int,
                    **kwargs: Any) -> Batch:
        """The env's Batch; num_threads=0 inside a Ray worker means the CPUs Ray gave it."""
        return self.batch_class(model, num_envs, num_threads=resolve_threads(num_threads),
                                **kwargs)

    def _call(self, method: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        """A Batch call, with MuJoCo's timer callback cleared for its span unless mujoco_timers."""
        self._sync_model()
        return self._call_synced(method, *args, **kwargs)

    def _call_synced(self, method: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        """_call for a caller that carried the writes to the model just before."""
        if self.mujoco_timers:
            return method(*args, **kwargs)
        cleared = _bindings.set_mujoco_timers(False)
        try:
            return method(*args, **kwargs)
        finally:
            if cleared:
                _bindings.set_mujoco_timers(True)

    def _step_all(self, nstep: int) -> None:
        """batch.step(None, nstep) through _call, written out: the single env makes this call
        at every step, and each layer of Python calls around it costs what its task's own
        terms do."""
        sync = self._model_sync
        if sync is not None and sync.changed(False):
            sync.carry(False)
        if self.mujoco_timers:
            self.batch.step(None, nstep)
            return
        cleared = _bindings.set_mujoco_timers(False)
        try:
            self.batch.step(None, nstep)
        finally:
            if cleared:
                _bindings.set_mujoco_timers(True)

    def _start_async(self, method: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        """A Batch call left running; the timers stay cleared until _restore_timers()."""
        self._sync_model()
        return self._start_async_synced(method, *args, **kwargs)

    def _start_async_synced(self, method: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        """_start_async for a caller that carried the writes to the model just before."""
        if not self.mujoco_timers and not self._timers_cleared:
            self._timers_cleared = bool(_bindings.set_mujoco_timers(False))
        try:
            return method(*args, **kwargs)
        except BaseException:
            self._restore_timers()
            raise

    def _sync_model(self, assets: bool = False) -> None:
        """Carries writes to the env's model into its Batch (model_sync.py)."""
        sync = self._model_sync
        if sync is not None and sync.changed(assets):
            sync.carry(assets)

    def _in_flight(self) -> bool:
        """Whether an asynchronous call of this env still runs (the async API says)."""
        return False

    def _restore_timers(self) -> None:
        """Gives MuJoCo its timer callback back once no asynchronous call runs."""
        if self._timers_cleared and not self._in_flight():
            _bindings.set_mujoco_timers(True)
            self._timers_cleared = False
