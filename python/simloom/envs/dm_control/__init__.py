"""The DeepMind Control Suite's tasks, registered as ``simloom/dm_control-<domain>-<task>-v0``:
gym.make gives one environment (single.py), gym.make_vec the vector env by default;
`load(domain, task, num_envs=N)` a batched dm_env environment (batched.py).

Registering needs no dm_control: making an environment does (``simloom[dm_control]``).
"""

import gymnasium

# every (domain, task) of dm_control.suite.ALL_TASKS (dm_control 1.0.47), with the module
# and class of its domain; the tests check the list against the suite
DOMAINS = {
    "acrobot": ("acrobot", "AcrobotEnv"),
    "ball_in_cup": ("ball_in_cup", "BallInCupEnv"),
    "cartpole": ("cartpole", "CartpoleEnv"),
    "cheetah": ("cheetah", "CheetahEnv"),
    "dog": ("dog", "DogEnv"),
    "finger": ("finger", "FingerEnv"),
    "fish": ("fish", "FishEnv"),
    "hopper": ("hopper", "HopperEnv"),
    "humanoid": ("humanoid", "HumanoidEnv"),
    "humanoid_CMU": ("humanoid", "HumanoidCMUEnv"),
    "lqr": ("lqr", "LqrEnv"),
    "manipulator": ("manipulator", "ManipulatorEnv"),
    "pendulum": ("pendulum", "PendulumEnv"),
    "point_mass": ("point_mass", "PointMassEnv"),
    "quadruped": ("quadruped", "QuadrupedEnv"),
    "reacher": ("reacher", "ReacherEnv"),
    "stacker": ("manipulator", "StackerEnv"),
    "swimmer": ("swimmer", "SwimmerEnv"),
    "walker": ("walker", "WalkerEnv"),
}
TASKS = [
    ("acrobot", "swingup"), ("acrobot", "swingup_sparse"), ("ball_in_cup", "catch"),
    ("cartpole", "balance"), ("cartpole", "balance_sparse"), ("cartpole", "swingup"),
    ("cartpole", "swingup_sparse"), ("cartpole", "two_poles"), ("cartpole", "three_poles"),
    ("cheetah", "run"), ("dog", "stand"), ("dog", "walk"), ("dog", "trot"), ("dog", "run"),
    ("dog", "fetch"), ("finger", "spin"), ("finger", "turn_easy"), ("finger", "turn_hard"),
    ("fish", "upright"), ("fish", "swim"), ("hopper", "stand"), ("hopper", "hop"),
    ("humanoid", "stand"), ("humanoid", "walk"), ("humanoid", "run"),
    ("humanoid", "run_pure_state"), ("humanoid_CMU", "stand"), ("humanoid_CMU", "walk"),
    ("humanoid_CMU", "run"), ("lqr", "lqr_2_1"), ("lqr", "lqr_6_2"),
    ("manipulator", "bring_ball"), ("manipulator", "bring_peg"), ("manipulator", "insert_ball"),
    ("manipulator", "insert_peg"), ("pendulum", "swingup"), ("point_mass", "easy"),
    ("point_mass", "hard"), ("quadruped", "walk"), ("quadruped", "run"), ("quadruped", "escape"),
    ("quadruped", "fetch"),
    ("reacher", "easy"), ("reacher", "hard"), ("stacker", "stack_2"), ("stacker", "stack_4"),
    ("swimmer", "swimmer6"), ("swimmer", "swimmer15"), ("walker", "stand"), ("walker", "walk"),
    ("walker", "run"),
]
# the suite's tasks not registered here: none with dm_control 1.0.47 (the tests check
# TASKS + MISSING against the suite, so a task a later release adds shows up)
MISSING: list[tuple[str, str]] = []


def env_id(domain: str, task: str) -> str:
    return f"simloom/dm_control-{domain}-{task}-v0"


def register() -> None:
    for domain, task in TASKS:
        name = env_id(domain, task)
        if name in gymnasium.registry:
            continue
        module, cls = DOMAINS[domain]
        gymnasium.register(
            id=name,
            entry_point=f"simloom.envs.dm_control.single:{cls}",
            vector_entry_point=f"simloom.envs.dm_control.{module}:{cls}",
            kwargs={"domain_name": domain, "task_name": task},
        )


def load(domain_name: str, task_name: str, **kwargs):
    """num_envs environments of one task as a batched dm_env environment (batched.py)."""
    # imported when called: registering needs no dm_control
    from importlib import import_module
    return import_module("simloom.envs.dm_control.batched").load(domain_name, task_name, **kwargs)


__all__ = ["DOMAINS", "MISSING", "TASKS", "env_id", "load", "register"]
