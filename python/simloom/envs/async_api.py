"""EnvPool's asynchronous API over a vector env: async_reset, send and recv.

`send(actions, env_id)` starts a step of some environments and returns; `recv()`
returns the next `batch_size` results, oldest sends first, with `info["env_id"]`
naming the environment of each row. A send returns at once, queued behind the
sends still in flight (the Batch runs their steps one after another, each
starting as the one before it ends), and recv() makes the results of each from
its own environments' rows while the next one steps: a family whose hooks can
read those rows alone says so with `_own_rows`. Elsewhere a send first finishes
the one before it, while no simulation runs.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
from gymnasium.vector import AutoresetMode

from simloom._bindings import SimulationError
from simloom.envs.infos import concat_obs, obs_rows

PENDING_RESET = (
    "with autoreset_mode=DISABLED, environments {ids} ended and must be reset "
    "(reset(options={{'reset_mask': mask}})) before they are stepped again"
)
# the Batch's error says what became of their rows (kept from before the step, or
# as a fork found them): their next send() resets them either way
ENVS_FAILED = ("environments {ids} failed in the step sent ({error}): the others' results are "
               "received, and their next send() resets them")
SAME_STEP_ASYNC = "send/recv follow EnvPool's autoreset: use autoreset_mode NEXT_STEP or DISABLED"


@dataclass
class PendingStep:
    """One step in the making: what its second half needs once the physics ran.

    `stepping` and `resetting` are masks over every environment (None: all step and
    none resets); `handle` is the Batch's AsyncStep, None once the physics ran.
    """

    actions: np.ndarray
    stepping: np.ndarray | None
    resetting: np.ndarray | None
    before: dict[str, Any]
    handle: Any


class Received(NamedTuple):
    """Results of some environments, one row each, in the order of `ids`."""

    ids: np.ndarray
    obs: Any
    reward: np.ndarray
    terminated: np.ndarray
    truncated: np.ndarray
    info: dict[str, np.ndarray]

    def rows(self, rows: Any) -> Received:
        return Received(self.ids[rows], obs_rows(self.obs, rows), self.reward[rows],
                        self.terminated[rows], self.truncated[rows],
                        {key: value[rows] for key, value in self.info.items()})

    def info_rows(self, key: str) -> np.ndarray:
        if key in self.info:
            return self.info[key]
        return np.zeros(len(self.ids))


class Group(NamedTuple):
    """A send in flight: its environments and its step."""

    ids: np.ndarray
    step: PendingStep


class AsyncAPI:
    """send/recv and async_reset, on the vector env's step halves (`_dispatch`, ...)."""

    if TYPE_CHECKING:
        # what the vector env (vector.py) gives this layer
        num_envs: int
        batch_size: int
        autoreset_mode: AutoresetMode
        _pending: PendingStep | None
        _autoreset: np.ndarray
        _elapsed: np.ndarray

        def _settle(self) -> None: ...
        def _refuse_pending(self, name: str) -> None: ...
        def _reset_now(self, seed: Any, options: Any) -> np.ndarray: ...
        def _check_actions(self, actions: Any, count: int) -> np.ndarray: ...
        def _dispatch(self, actions: np.ndarray, stepping: np.ndarray | None,
                      resets: tuple[np.ndarray, np.ndarray] | None, wait: bool) -> Any: ...
        def _restore_timers(self) -> None: ...
        def _truncated(self) -> np.ndarray: ...
        def _before(self) -> dict[str, Any]: ...
        def _observe(self, rows: Any) -> Any: ...
        def _evaluate(self, before: dict[str, Any], actions: np.ndarray) -> Any: ...
        def _reset_info(self) -> dict[str, np.ndarray]: ...
        def _after_reset(self, ids: np.ndarray) -> None: ...

    def _init_async(self, num_envs: int) -> None:
        self._groups: list[Group] = []            # the send() in flight
        self._ready: list[Received] = []          # received results not yet returned
        self._busy = np.zeros(num_envs, dtype=np.bool_)  # sent or awaiting recv

    def async_reset(self, *, seed: int | list[int | None] | None = None,
                    options: dict[str, Any] | None = None) -> None:
        """Resets the environments (all, or options["reset_mask"]); recv() returns them.

        Args:
          seed: an int seeding every environment (seed + i), a list of one seed (or
            None) per environment, or None.
          options: dict; "reset_mask", a bool (num_envs,) array, resets only those.

        Raises:
          AlreadyPendingCallError: a step_async() waits for its step_wait().
          NotImplementedError: autoreset_mode SAME_STEP, which send/recv do not follow.
        """
        self._check_async_mode()
        self._refuse_pending("async_reset")
        self._settle()
        ids = np.flatnonzero(self._reset_now(seed, options))
        obs = self._observe(ids)
        rows = {key: value[ids] for key, value in self._reset_info().items()}
        zeros = np.zeros(len(ids), dtype=np.bool_)
        self._ready.append(Received(ids, obs, np.zeros(len(ids)), zeros, zeros.copy(), rows))
        self._busy[ids] = True

    def send(self, actions: Any, env_id: Any = None) -> None:
        """Starts a step of the environments env_id (all if None), actions[j] for env_id[j].

        Args:
          actions: (len(env_id), *action_shape) array of a real dtype.
          env_id: int32/int64 environment indices, each not sent since its last
            recv(); None for all.

        Raises:
          RuntimeError: a step_async() waits for step_wait(), an environment was sent
            and not received yet, or (DISABLED) an ended environment was not reset.
          NotImplementedError: autoreset_mode SAME_STEP, which send/recv do not follow.
          ValueError: env_id empty, not unique or out of range, or actions of the wrong
            shape.
          TypeError: env_id or actions of the wrong dtype.
        """
        self._check_async_mode()
        if self._pending is not None:
            raise RuntimeError("send() while a step_async() waits for step_wait()")
        ids = self._check_env_ids(env_id)
        actions = self._check_actions(actions, len(ids))
        # the sends in flight go on where this one's halves read its own rows
        # alone: it queues behind them, and none of them touches these rows (they
        # are not busy). Elsewhere their results are made first, while no
        # simulation runs
        own = self._own_rows(ids)
        if own is None:
            while self._groups:
                self._ready.append(self._receive_group())
        group = np.zeros(self.num_envs, dtype=np.bool_)
        group[ids] = True
        if self.autoreset_mode == AutoresetMode.DISABLED and (self._autoreset & group).any():
            raise RuntimeError(PENDING_RESET.format(ids=np.flatnonzero(self._autoreset & group)))
        full = np.zeros((self.num_envs, *actions.shape[1:]), dtype=actions.dtype)
        full[ids] = actions
        resetting = group & self._autoreset
        stepping = group & ~resetting
        before = (self if own is None else own)._before()
        resets = (np.flatnonzero(resetting), resetting) if resetting.any() else None
        handle = self._dispatch(full, stepping, resets, wait=False)
        self._elapsed[stepping] += 1
        self._busy[ids] = True
        self._groups.append(Group(ids, PendingStep(full, stepping, resetting, before, handle)))

    def recv(self):
        """The next batch_size results, oldest sends first: (obs, reward, terminated,
        truncated, info) with info["env_id"] the environment of each row. Waits for the
        step in flight when the results at hand are fewer."""
        while sum(len(part.ids) for part in self._ready) < self.batch_size:
            if not self._groups:
                raise RuntimeError("recv() with fewer than batch_size environments sent")
            self._ready.append(self._receive_group())
        taken: list[Received] = []
        need = self.batch_size
        while need:
            part = self._ready[0]
            if len(part.ids) <= need:
                taken.append(self._ready.pop(0))
            else:
                taken.append(part.rows(slice(0, need)))
                self._ready[0] = part.rows(slice(need, None))
            need -= len(taken[-1].ids)
        ids = np.concatenate([part.ids for part in taken])
        self._busy[ids] = False
        obs = concat_obs([part.obs for part in taken])
        reward, terminated, truncated = (np.concatenate([getattr(part, name) for part in taken])
                                         for name in ("reward", "terminated", "truncated"))
        keys = list(dict.fromkeys(key for part in taken for key in part.info))
        info = {key: np.concatenate([part.info_rows(key) for part in taken]) for key in keys}
        info["env_id"] = ids.astype(np.int32)
        info["elapsed_step"] = self._elapsed[ids].astype(np.int32)
        return obs, reward, terminated, truncated, info

    def _receive_group(self) -> Received:
        """The results of the oldest send, once its physics ran.

        Ctrl-C in the wait leaves the send in flight, for the next recv(). A
        SimulationError is raised once the others' results are at hand: it names
        the environments that failed, and their next send() resets them (with
        DISABLED, a reset with their mask).
        """
        ids, step = self._groups[0]
        failed = None
        try:
            if step.handle is not None:   # None: finished before the env was copied
                step.handle.wait()
        except SimulationError as error:
            failed = error
        except KeyboardInterrupt:
            # the send stays in flight (with MuJoCo's timers as they are) even where its
            # physics has finished meanwhile, and the next recv()'s wait returns at once
            raise
        except BaseException:
            if step.handle.done():
                # a step queued behind others that its checks refused ran nothing:
                # its environments can be sent again
                self._groups.pop(0)
                self._busy[ids] = False
                self._restore_timers()
            raise
        self._groups.pop(0)
        self._restore_timers()
        received = self._results(ids, step)
        if failed is None:
            return received
        lost = np.isin(received.ids, failed.failed)
        self._autoreset[received.ids[lost]] = True
        self._busy[received.ids[lost]] = False
        self._ready.append(received.rows(np.flatnonzero(~lost)))
        raise SimulationError(ENVS_FAILED.format(ids=received.ids[lost], error=failed),
                              failed.failed, failed.messages) from failed

    def _results(self, ids: np.ndarray, step: PendingStep) -> Received:
        """The send's rows: from the task over its environments alone where the family
        has one (its `before` is of those rows too), else from every environment's."""
        stepping, resetting = step.stepping, step.resetting
        assert stepping is not None and resetting is not None, "a send's masks are given"
        if resetting.any():
            self._after_reset(np.flatnonzero(resetting))
        own = self._own_rows(ids)
        # the rows of the send within what the hooks give
        mine: Any = ids if own is None else slice(None)
        task, actions = (self, step.actions) if own is None else (own, step.actions[ids])
        stepping, resetting = stepping[ids], resetting[ids]
        obs = task._observe(mine)
        reward, terminated, info = task._evaluate(step.before, actions)
        reward, terminated = reward[mine], terminated[mine]
        truncated = self._truncated()[ids] & stepping
        resets = resetting.any()
        if resets:
            reward[resetting] = 0.0
            terminated[resetting] = False
        reset_info = task._reset_info() if resets else {}
        if not resets and stepping.all():
            # every environment of the send stepped: its info rows are the step's
            rows = {key: np.array(value[mine]) for key, value in info.items()}
        else:
            rows = {}
            for key in dict.fromkeys([*info, *reset_info]):
                like = info[key][mine] if key in info else reset_info[key][mine]
                value = np.zeros_like(like)
                if key in info:
                    value[stepping] = info[key][mine][stepping]
                if key in reset_info:
                    value[resetting] = reset_info[key][mine][resetting]
                rows[key] = value
        self._autoreset[ids] = terminated | truncated
        return Received(ids, obs, reward, terminated, truncated, rows)

    def _own_rows(self, ids: np.ndarray) -> Any:
        """The task over environments `ids` alone (vector.rows_view), whose halves read
        those rows and no other, so that a send's results are made while other sends
        step; None (the default) where the hooks or a layer read every environment's
        rows or keep one step's records of their own: then one send is in flight at a
        time."""
        return None

    def _check_env_ids(self, env_id: Any) -> np.ndarray:
        if env_id is None:
            ids = np.arange(self.num_envs)
        else:
            ids = np.asarray(env_id).reshape(-1)
            if ids.dtype.kind not in "iu":
                raise TypeError(f"env_id must hold integers, got {ids.dtype}")
            ids = ids.astype(np.int64)
        if len(ids) == 0:
            raise ValueError("env_id is empty")
        if np.min(ids) < 0 or np.max(ids) >= self.num_envs or np.max(np.bincount(ids)) > 1:
            raise ValueError(f"env_id must be unique ids in [0, {self.num_envs})")
        if self._busy[ids].any():
            raise RuntimeError(f"environments {ids[self._busy[ids]]} were sent or reset and "
                               "not received yet")
        return ids

    def _check_async_mode(self) -> None:
        if self.autoreset_mode == AutoresetMode.SAME_STEP:
            raise NotImplementedError(SAME_STEP_ASYNC)
