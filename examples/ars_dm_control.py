"""Augmented Random Search (ARS V2-t) of a linear policy on a Control Suite task,
simloom/dm_control-cheetah-run-v0 by default, with per-environment randomised masses.

The algorithm, the mass randomisation and the rollouts are those of
ars_half_cheetah.py; here the observations are the suite's dicts, flattened for
the linear policy by Gymnasium's vector FlattenObservation, and the returns are
the suite's (at most 1 per control step, 1000 per episode).

    python ars_dm_control.py [--task cheetah-run] [--iters 100] [--minutes 10]
                             [--out ars_dm_control.png]
"""

import gymnasium as gym
from ars_half_cheetah import arguments, save_curve, train

import simloom.envs  # noqa: F401  (registers simloom/dm_control-<domain>-<task>-v0)


def main() -> None:
    parser = arguments(__doc__, "ars_dm_control.png", top=8, iters=100)
    parser.add_argument("--task", default="cheetah-run", help="cheetah-run, walker-walk, ...")
    args = parser.parse_args()
    assert 1 <= args.top <= args.directions

    n = 2 * args.directions + args.eval_envs
    domain, task = args.task.split("-", 1)
    suite_envs = gym.make_vec(f"simloom/dm_control-{domain}-{task}-v0", num_envs=n,
                              num_threads=args.threads,
                              autoreset_mode=gym.vector.AutoresetMode.DISABLED)
    envs = gym.wrappers.vector.FlattenObservation(suite_envs)
    envs.reset(seed=args.seed)
    print(args.task)
    curve = train(envs, suite_envs, args)
    envs.close()
    print(f"best evaluation return {max(c['eval_return'] for c in curve):.1f}")
    save_curve(curve, args.out, f"ARS V2-t, linear policy, simloom/dm_control-{args.task}-v0")


if __name__ == "__main__":
    main()
