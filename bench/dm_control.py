"""The Control Suite vector envs side by side: simloom's, its own Batch.step with the
suite's substeps, Shimmy's env of dm_control in Gymnasium's SyncVectorEnv and
AsyncVectorEnv, and EnvPool's tasks of the same names.

    python bench/dm_control.py            # the full matrix (tens of minutes)
    python bench/dm_control.py --quick    # a smoke run

The measurement is bench/envs.py's (the same cells, repetitions, pinning, busy
Python between steps, and env-layer profile); only the systems differ. The
AsyncVectorEnv runs Shimmy's env with FlattenObservation, since its chunks pass
one array per step; both Shimmy systems run up to --sync-max-n environments.
Writes dm_control.json / dm_control.md to bench/results/.
"""

import functools
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# this file is named like the package it measures: import the package before this
# folder goes on the path (spawned workers re-run these lines first)
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != HERE]
import dm_control.suite  # noqa: E402,F401
sys.path.insert(0, HERE)

import gymnasium as gym  # noqa: E402
import numpy as np  # noqa: E402

import envs  # noqa: E402
import vecloop  # noqa: E402

# suite task -> EnvPool's id
TASKS = {"cheetah-run": "CheetahRun-v1", "walker-walk": "WalkerWalk-v1",
         "humanoid-walk": "HumanoidWalk-v1", "finger-spin": "FingerSpin-v1",
         "cartpole-swingup": "CartpoleSwingup-v1"}


def make_flat(domain, task):
    import shimmy  # noqa: F401
    return gym.wrappers.FlattenObservation(gym.make(f"dm_control/{domain}-{task}-v0"))


def flat_id(name):
    """An id of Shimmy's env with flat observations, registered in every process."""
    env_id = f"bench/{name}-flat-v0"
    if env_id not in gym.registry:
        domain, task = name.split("-")
        gym.register(env_id, entry_point=functools.partial(make_flat, domain, task))
    return env_id


for _name in TASKS:
    flat_id(_name)


class SuiteBatchStep(envs.BatchStep):
    """Batch.step of the env's substeps, ending as dm_control's Physics does."""

    def step(self, action):
        self.ctrl[:] = action
        self.env.step(nstep=self.frame_skip, end_with_step1=True)


def build_systems(name, n, t, cpus, cfg, shared):
    import shimmy  # noqa: F401  (registers dm_control/<domain>-<task>-v0)
    import simloom.envs  # noqa: F401
    domain, task = name.split("-")
    env = gym.make_vec(f"simloom/dm_control-{domain}-{task}-v0", num_envs=n, num_threads=t)
    env.reset(seed=0)
    actions = vecloop.random_actions(env.single_action_space, n)
    ours = envs.VectorSystem(env, actions, "simloom")
    ours.step = env.step
    unwrapped = env.unwrapped
    systems = [ours, SuiteBatchStep(unwrapped, unwrapped.model, unwrapped.n_sub_steps, actions)]
    if "gym_sync" not in cfg.skip and t == 1 and n <= cfg.sync_max_n:
        sync = gym.make_vec(f"dm_control/{domain}-{task}-v0", num_envs=n,
                            vectorization_mode="sync")
        sync.reset(seed=0)
        systems.append(envs.VectorSystem(sync, actions, "gym_sync"))
    # Shimmy's envs are made one by one (0.1-1 s each): --sync-max-n bounds both
    if "gym_async" not in cfg.skip and n <= cfg.sync_max_n:
        flat = [np.ascontiguousarray(a) for a in actions]
        systems.append(envs.gym_async(flat_id(name), n, t, flat))
    if "envpool" not in cfg.skip:
        systems.append(envs.EnvPool(cfg.envpool_python, TASKS[name], n, t, cpus))
    return systems, unwrapped.n_sub_steps


def main():
    envs.TASKS[:] = list(TASKS)
    envs.build_systems = build_systems
    envs.main("dm_control", __doc__, quick_tasks=("cheetah-run", "walker-walk"))


if __name__ == "__main__":
    main()
