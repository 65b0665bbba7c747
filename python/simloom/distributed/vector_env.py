"""RayVectorEnv: a simloom vector environment whose sub-environments are split over Ray actors.

Each actor holds one local vector environment of a contiguous run of the environments;
seeds, actions and reset masks are cut at the shard bounds, and observations, rewards and
infos are joined back, so the whole is the local vector environment, bit for bit.
"""

import numpy as np
import ray
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from simloom import _rules as rules
from simloom.distributed import errors
from simloom.distributed.ray_batch import PLACEMENT_TIMEOUT, collect, placements, wait_placed
from simloom.envs.base import NO_RESET_YET, PENDING_RESET
from simloom.distributed.selection import shard_bounds
from simloom.distributed.shard import guarded


class EnvShard:
    """One local vector environment of num_envs environments."""

    def __init__(self, task_id, num_envs, task_kwargs):
        self.broken = None
        try:
            import gymnasium
            import simloom.envs  # noqa: F401  (registers the simloom/ ids)

            self.env = gymnasium.make_vec(task_id, num_envs=num_envs, **task_kwargs)
        except Exception as exc:  # noqa: BLE001  (reported by spaces())
            self.broken = exc

    @guarded
    def spaces(self):
        env = self.env
        return env.single_observation_space, env.single_action_space, env.metadata

    @guarded
    def reset(self, seed, options):
        return self.env.reset(seed=seed, options=options)

    @guarded
    def step(self, actions):
        return self.env.step(actions)

    @guarded
    def close(self):
        self.env.close()


EnvShardActor = ray.remote(EnvShard)


CLOSED = "this RayVectorEnv is closed: its shards' actors have ended"


def join_infos(parts, sizes):
    """One info dict from the shards' dicts: each key's rows in shard order.

    A shard without a key contributes what a vector env holds for rows it did not set:
    zeros (False for a `_key` mask), None in object arrays, and empty dicts nested.
    """
    keys = list(dict.fromkeys(key for part in parts for key in part))
    joined = {}
    for key in keys:
        present = [part[key] for part in parts if key in part]
        if isinstance(present[0], dict):
            joined[key] = join_infos([part.get(key, {}) for part in parts], sizes)
            continue
        like = np.asarray(present[0])
        rows = []
        for part, size in zip(parts, sizes):
            if key in part:
                rows.append(np.asarray(part[key]))
            elif like.dtype == object:
                rows.append(np.full((size,) + like.shape[1:], None, dtype=object))
            else:
                rows.append(np.zeros((size,) + like.shape[1:], like.dtype))
        joined[key] = np.concatenate(rows)
    return joined


class RayVectorEnv(VectorEnv):
    """gym.make_vec(task_id, num_envs, **task_kwargs), its environments sharded over Ray.

    Same spaces, seeding (environment i takes seed + i) and autoreset as the local vector
    environment, and bit for bit its results. A call the local environment would refuse is
    refused here before any shard runs, with its exception. As the local one, each shard
    runs its Batch calls with MuJoCo's timer callback cleared (in the shard's process)
    unless mujoco_timers=True. After close(), reset and step raise RuntimeError.

    Args:
      task_id: str, a registered simloom vector environment id, e.g. "simloom/Ant-v5".
      num_envs: int >= 1, the number of environments.
      num_shards: int >= 1, or None for one shard per alive node with a free CPU.
      timeout: float seconds to wait for the shards' actors to be placed and built, or
        None.
      mujoco_timers: bool, keep MuJoCo's timer callback during the shards' calls.
      **task_kwargs: passed to gymnasium.make_vec in every shard.

    Raises:
      TimeoutError: shards not placed within timeout (the ones made are ended).
      Exception: what gymnasium.make_vec raised in a shard.
    """

    def __init__(self, task_id, num_envs, *, num_shards=None, timeout=PLACEMENT_TIMEOUT,
                 mujoco_timers=False, **task_kwargs):
        super().__init__()
        if mujoco_timers:
            # the shards' default is off: only the request to keep them travels
            task_kwargs["mujoco_timers"] = True
        if not ray.is_initialized():
            ray.init()
        plan = placements(num_shards, None)
        self.bounds = shard_bounds(num_envs, [threads for threads, _ in plan])
        self.sizes = np.diff(self.bounds).tolist()
        self.lost, self.num_envs = set(), num_envs
        self.actors = [
            EnvShardActor.options(num_cpus=threads, scheduling_strategy=where).remote(
                task_id, size, {"num_threads": threads, **task_kwargs})
            for (threads, where), size in zip(plan, self.sizes)]
        try:
            refs = {s: actor.spaces.remote() for s, actor in enumerate(self.actors)}
            wait_placed(refs, [threads for threads, _ in plan], timeout)
            obs_space, action_space, metadata = collect(self, refs)[0]
        except BaseException:
            self._kill()
            raise
        self.single_observation_space, self.single_action_space = obs_space, action_space
        self.observation_space = batch_space(obs_space, num_envs)
        self.action_space = batch_space(action_space, num_envs)
        self.metadata = dict(metadata)
        self.obs = np.zeros(self.observation_space.shape, self.observation_space.dtype)
        # what the local environment refuses a step for, known here before any shard runs
        self.started, self.ended = False, np.zeros(num_envs, np.bool_)

    @property
    def num_shards(self):
        """int: the number of shards (0 once closed)."""
        return len(self.actors)

    def _lost_error(self, shards, simulation_error=None):
        sims = np.concatenate([np.arange(self.bounds[s], self.bounds[s + 1]) for s in shards])
        return errors.ShardLostError(sorted(shards), sims, False, simulation_error)

    def _call(self, method, shard_args):
        """Runs method on the shards with arguments, skipping those whose arguments are None."""
        if self.closed:
            raise RuntimeError(CLOSED)
        if self.lost:
            raise self._lost_error(self.lost)
        refs = {s: getattr(self.actors[s], method).remote(*args)
                for s, args in enumerate(shard_args) if args is not None}
        return collect(self, refs)

    def _cut(self, values):
        return [values[self.bounds[s]:self.bounds[s + 1]] for s in range(self.num_shards)]

    def reset(self, *, seed=None, options=None):
        """Resets every environment, or those of options["reset_mask"].

        Args:
          seed: None, an int (environment i takes seed + i) or a list of num_envs ints.
          options: None or a dict; "reset_mask" a (num_envs,) bool array.

        Returns:
          tuple: (observations, infos), as the local vector environment's.

        Raises:
          ValueError: a bad seed or reset mask.
          RuntimeError: the environment is closed.
          ShardLostError: a shard's actor or node died.
        """
        if self.closed:
            raise RuntimeError(CLOSED)
        options = dict(options or {})
        mask = rules.pop_reset_mask(options, self.num_envs)
        seeds = self._cut(rules.env_seeds(seed, self.num_envs))
        masks = [None] * self.num_shards if mask is None else self._cut(mask)
        shard_args = []
        for s in range(self.num_shards):
            if masks[s] is not None and not masks[s].any():
                shard_args.append(None)   # none of its environments resets
                continue
            shard_options = dict(options) if masks[s] is None else dict(options,
                                                                       reset_mask=masks[s])
            shard_args.append((seeds[s], shard_options or None))
        results = self._call("reset", shard_args)
        # a shard that did not reset keeps its observations, as the local env does
        for s, (obs, _) in results.items():
            self.obs[self.bounds[s]:self.bounds[s + 1]] = obs
        self.started = True
        self.ended[slice(None) if mask is None else mask] = False
        infos = [results[s][1] if s in results else {} for s in range(self.num_shards)]
        return self.obs.copy(), join_infos(infos, self.sizes)

    def _check_step(self, actions):
        """The local environment's refusals of step(actions), for the whole call."""
        if not self.started:
            raise RuntimeError(NO_RESET_YET)
        expected = (self.num_envs, *(self.single_action_space.shape or ()))
        if actions.shape != expected:
            raise ValueError(f"actions must have shape {expected}, got {actions.shape}")
        if self.metadata.get("autoreset_mode") == AutoresetMode.DISABLED and self.ended.any():
            raise RuntimeError(PENDING_RESET.format(ids=np.flatnonzero(self.ended)))

    def step(self, actions):
        """Steps every environment.

        Args:
          actions: (num_envs, *single_action_space.shape) array.

        Returns:
          tuple: (observations, rewards, terminations, truncations, infos), as the
            local vector environment's.

        Raises:
          ValueError: actions of the wrong shape.
          RuntimeError: no reset yet, a reset pending (autoreset disabled), or closed.
          ShardLostError: a shard's actor or node died.
        """
        if self.closed:
            raise RuntimeError(CLOSED)
        actions = np.asarray(actions)
        self._check_step(actions)
        results = self._call("step", [(a,) for a in self._cut(actions)])
        parts = [results[s] for s in range(self.num_shards)]
        self.obs = np.concatenate([p[0] for p in parts])
        reward, terminated, truncated = (np.concatenate([p[k] for p in parts]) for k in (1, 2, 3))
        self.ended = terminated | truncated
        return (self.obs.copy(), reward, terminated, truncated,
                join_infos([p[4] for p in parts], self.sizes))

    def _kill(self):
        for actor in self.actors:
            ray.kill(actor)
        self.actors = []

    def close_extras(self, **kwargs):
        """Closes every shard's environment and ends the actors (close() calls it).

        Args:
          **kwargs: Gymnasium's close() options; unused.
        """
        if self.actors and not self.lost:
            self._call("close", [()] * self.num_shards)
        self._kill()
