"""Augmented Random Search (ARS V2-t) of a linear HalfCheetah policy, on
simloom/HalfCheetah-v5 with per-environment randomised masses.

ARS V2-t (Mania, Guy and Recht, 2018): each iteration draws `directions`
random perturbations d_k of the policy matrix M, runs the policies
(M + nu d_k) and (M - nu d_k) for one episode each, keeps the `top` directions
with the best max(r+, r-), and steps M by alpha / (top * sigma_R) times
sum (r+ - r-) d_k, sigma_R being the spread of the returns kept. The policy sees
observations normalised by the running mean and deviation of every state the
perturbed policies have visited (V2).

All 2 x directions + eval_envs episodes of an iteration run at once, in one
vector env over one Batch. Every iteration draws new body masses (x 0.8..1.2,
per body), the same for the two runs of a direction, so that r+ - r- measures
the direction rather than the masses; the evaluation runs the unperturbed
policy on the nominal masses.

    python ars_half_cheetah.py [--iters 60] [--minutes 10] [--out ars_half_cheetah.png]
"""

import argparse
import json
import time

import gymnasium as gym
import numpy as np

import simloom.envs  # noqa: F401  (registers simloom/HalfCheetah-v5)


class RunningStats:
    """Mean and variance of observations, merged batch by batch (Chan et al.)."""

    def __init__(self, size: int) -> None:
        self.count = 0
        self.mean = np.zeros(size)
        self.m2 = np.zeros(size)

    def merge(self, count: int, total: np.ndarray, squares: np.ndarray) -> None:
        mean = total / count
        m2 = squares - count * mean**2
        both = self.count + count
        delta = mean - self.mean
        self.m2 += m2 + delta**2 * self.count * count / both
        self.mean += delta * count / both
        self.count = both

    def std(self) -> np.ndarray:
        if self.count < 2:
            return np.ones_like(self.mean)
        sd = np.sqrt(self.m2 / (self.count - 1))
        # a coordinate that never moved is left unscaled
        return np.where(sd < 1e-6, 1.0, sd)


def randomise_masses(envs: gym.vector.VectorEnv, nominal: np.ndarray, pairs: int,
                     rng: np.random.Generator) -> None:
    """Per direction one draw for its two runs; the evaluation envs keep nominal."""
    mass = envs.unwrapped.batch.expand("body_mass")  # type: ignore[attr-defined]
    scale = rng.uniform(0.8, 1.2, (pairs,) + nominal.shape)
    mass[:] = nominal
    mass[:2 * pairs] *= np.repeat(scale, 2, axis=0)
    envs.unwrapped.batch.set_const()  # type: ignore[attr-defined]


def rollout(envs: gym.vector.VectorEnv, policies: np.ndarray, stats: RunningStats,
            train: int, horizon: int) -> tuple[np.ndarray, int]:
    """One episode per env (policy i drives env i); returns the episode returns
    and feeds the first `train` envs' observations into the running stats."""
    n = policies.shape[0]
    obs, _ = envs.reset()
    mean, std = stats.mean.copy(), stats.std()
    returns = np.zeros(n)
    alive = np.ones(n, dtype=bool)
    total, squares, count = np.zeros_like(mean), np.zeros_like(mean), 0
    for _ in range(horizon):
        live = obs[:train][alive[:train]]
        total += live.sum(axis=0)
        squares += (live**2).sum(axis=0)
        count += len(live)
        action = np.einsum("nao,no->na", policies, (obs - mean) / std)
        obs, reward, terminated, truncated, _ = envs.step(np.clip(action, -1.0, 1.0))
        returns += np.where(alive, reward, 0.0)
        alive &= ~(terminated | truncated)
        if not alive.any():
            break
    if count:
        stats.merge(count, total, squares)
    return returns, count


def plot(curve: list[dict[str, float]], path: str,
         title: str = "ARS V2-t, linear policy, simloom/HalfCheetah-v5",
         mark: float = 1000) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    it = [c["iteration"] for c in curve]
    fig, axes = plt.subplots(1, 2, figsize=(9, 3.4))
    for ax, x, label in ((axes[0], it, "iteration"),
                         (axes[1], [c["seconds"] for c in curve], "wall time, s")):
        ax.plot(x, [c["eval_return"] for c in curve], label="unperturbed policy, nominal masses")
        ax.plot(x, [c["train_median"] for c in curve], alpha=0.6,
                label="perturbed policies, random masses (median)")
        ax.axhline(mark, color="grey", lw=0.8, ls="--")
        ax.set_xlabel(label)
        ax.set_ylabel("episode return")
        ax.grid(alpha=0.3)
    axes[0].legend(fontsize=7)
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def train(envs: gym.vector.VectorEnv, model_envs: gym.vector.VectorEnv,
          args: argparse.Namespace) -> list[dict[str, float]]:
    """The ARS iterations on `envs` (Box observations; `model_envs` is the env whose
    Batch holds the masses, `envs` itself or the env a wrapper wraps); the curve."""
    pairs = args.directions
    rng = np.random.default_rng(args.seed)
    batch = model_envs.unwrapped.batch  # type: ignore[attr-defined]
    nominal = batch.expand("body_mass")[0].copy()
    act = envs.single_action_space.shape[0]  # type: ignore[index]
    obs_size = envs.single_observation_space.shape[0]  # type: ignore[index]
    policy = np.zeros((act, obs_size))
    stats = RunningStats(obs_size)
    sign = np.array([1.0, -1.0])[None, :, None, None]  # env 2k runs +d_k, env 2k+1 -d_k
    curve: list[dict[str, float]] = []
    steps, start = 0, time.perf_counter()
    print(f"{envs.num_envs} environments ({pairs} directions x 2 + {args.eval_envs} "
          f"evaluation), {batch.num_threads} threads")
    for it in range(1, args.iters + 1):
        deltas = rng.standard_normal((pairs, act, obs_size))
        perturbed = policy + args.noise * deltas[:, None] * sign
        policies = np.concatenate([perturbed.reshape(2 * pairs, act, obs_size),
                                   np.repeat(policy[None], args.eval_envs, axis=0)])
        randomise_masses(model_envs, nominal, pairs, rng)
        returns, seen = rollout(envs, policies, stats, 2 * pairs, args.horizon)
        steps += seen
        plus, minus = returns[0:2 * pairs:2], returns[1:2 * pairs:2]
        best = np.argsort(-np.maximum(plus, minus))[:args.top]
        spread = np.concatenate([plus[best], minus[best]]).std()
        if spread > 0:
            grad = np.einsum("k,kao->ao", plus[best] - minus[best], deltas[best])
            policy += args.step_size / (args.top * spread) * grad
        seconds = time.perf_counter() - start
        row = {"iteration": it, "seconds": seconds, "env_steps": steps,
               "eval_return": float(returns[2 * pairs:].mean()),
               "train_median": float(np.median(returns[:2 * pairs]))}
        curve.append(row)
        print(f"iter {it:3d}  {seconds:6.1f} s  {steps:9d} steps  eval {row['eval_return']:8.1f}"
              f"  train median {row['train_median']:8.1f}", flush=True)
        if seconds > args.minutes * 60:
            break
    return curve


def arguments(doc: str, out: str, top: int, iters: int) -> argparse.ArgumentParser:
    """The ARS options; each example adds its own."""
    parser = argparse.ArgumentParser(
        description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--iters", type=int, default=iters)
    parser.add_argument("--minutes", type=float, default=10.0, help="stop after this long")
    parser.add_argument("--directions", type=int, default=32)
    parser.add_argument("--top", type=int, default=top)
    parser.add_argument("--step-size", type=float, default=0.02)
    parser.add_argument("--noise", type=float, default=0.03)
    parser.add_argument("--horizon", type=int, default=1000)
    parser.add_argument("--eval-envs", type=int, default=4)
    parser.add_argument("--threads", type=int, default=0, help="0: every usable CPU")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", default=out)
    return parser


def save_curve(curve: list[dict[str, float]], out: str, title: str) -> None:
    plot(curve, out, title=title)
    with open(out.rsplit(".", 1)[0] + ".json", "w") as f:
        json.dump(curve, f, indent=1)
    print(f"wrote {out}")


def main() -> None:
    args = arguments(__doc__, "ars_half_cheetah.png", top=4, iters=60).parse_args()
    assert 1 <= args.top <= args.directions

    n = 2 * args.directions + args.eval_envs
    envs = gym.make_vec("simloom/HalfCheetah-v5", num_envs=n, num_threads=args.threads,
                        max_episode_steps=args.horizon,
                        autoreset_mode=gym.vector.AutoresetMode.DISABLED)
    envs.reset(seed=args.seed)
    curve = train(envs, envs, args)
    envs.close()

    passed = next((c for c in curve if c["eval_return"] >= 1000), None)
    if passed:
        print(f"return 1000 passed at iteration {passed['iteration']}, "
              f"{passed['seconds']:.1f} s, {passed['env_steps']} training env steps")
    else:
        print(f"return 1000 not reached; best {max(c['eval_return'] for c in curve):.1f}")
    save_curve(curve, args.out, "ARS V2-t, linear policy, simloom/HalfCheetah-v5")


if __name__ == "__main__":
    main()
