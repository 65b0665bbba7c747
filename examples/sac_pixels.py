"""Soft actor-critic from pixels, with DrQ-style random shifts, on a Control Suite task.

The agent sees only 84x84 frames of camera 0 (the last 3 stacked, with action repeat 8
for cartpole-swingup, 2 for walker-walk), never the states: a small convolutional
encoder trained by the critic, twin Q heads, a tanh-Gaussian actor on the encoder's
features (not back-propagated into it), a learned temperature, and every sampled batch
shifted by up to 4 pixels (replicate padding, then a random 84x84 crop).

`--envs simloom` steps N environments with simloom's pixel env, its frames drawn by
`--render-threads` renderers; `--envs loop` runs the same agent on a loop of dm_control
envs doing what the pixel env does (action repeat, frame stack, an episode's next start
in the same step), each frame from `physics.render(84, 84, camera_id=0)`. The curve
(the training episodes' returns against env steps and wall time) goes to a CSV file.

    python sac_pixels.py [--envs simloom|loop] [--task cartpole-swingup] [--num-envs 8]
                         [--env-steps 50000] [--torch-threads 4] [--render-threads 4]
                         [--csv sac_pixels.csv]

"Env steps" are control steps (agent steps x action repeat), as pixel papers count them.
Needs torch (`make train-pixels` builds a venv with it and runs this).
"""

from __future__ import annotations

import argparse
import csv
import time
from typing import Any

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

SIZE, CAMERA, STACK = 84, 0, 3
ACTION_REPEAT = {"cartpole-swingup": 8, "walker-walk": 2}


# -- the environments ---------------------------------------------------------------
# Both give (N, H, W, 3 * STACK) uint8 frame stacks; step() returns the next stacks,
# the summed rewards, which episodes ended (and which of those by termination), and
# the stacks those episodes ended on (the observations after an end start the next).

class SimloomFrames:
    def __init__(self, task: str, n: int, seed: int, repeat: int, render_threads: int):
        import gymnasium as gym

        import simloom.envs  # noqa: F401  (registers simloom/dm_control-<domain>-<task>-v0)

        self.envs = gym.make_vec(
            f"simloom/dm_control-{task}-v0", num_envs=n, num_threads=render_threads,
            pixels={"height": SIZE, "width": SIZE, "camera_id": CAMERA}, action_repeat=repeat,
            frame_stack=STACK, render_threads=render_threads,
            autoreset_mode=gym.vector.AutoresetMode.SAME_STEP)
        self.seed = seed
        space: Any = self.envs.single_action_space  # a Box
        self.low, self.high = space.low, space.high

    def reset(self) -> np.ndarray:
        obs, _ = self.envs.reset(seed=self.seed)
        return obs["pixels"]

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray,
                                                 np.ndarray, np.ndarray]:
        obs, reward, terminated, truncated, info = self.envs.step(actions)
        ended = terminated | truncated
        final = obs["pixels"].copy()
        for i in np.flatnonzero(ended):
            final[i] = info["final_obs"][i]["pixels"]
        return obs["pixels"], reward, ended, terminated, final

    def close(self) -> None:
        self.envs.close()


class LoopFrames:
    """N dm_control envs in a Python loop, as a user writes them."""

    def __init__(self, task: str, n: int, seed: int, repeat: int):
        from dm_control import suite

        domain, name = task.split("-", 1)
        self.envs = [suite.load(domain, name, task_kwargs={"random": seed + i})
                     for i in range(n)]
        self.repeat = repeat
        bounds = self.envs[0].action_spec()
        self.low, self.high = bounds.minimum, bounds.maximum
        self.stacks = np.zeros((n, SIZE, SIZE, 3 * STACK), np.uint8)

    def _start(self, i: int) -> None:
        self.envs[i].reset()
        self.stacks[i] = np.tile(self._frame(i), (1, 1, STACK))

    def _frame(self, i: int) -> np.ndarray:
        return self.envs[i].physics.render(SIZE, SIZE, camera_id=CAMERA)

    def reset(self) -> np.ndarray:
        for i in range(len(self.envs)):
            self._start(i)
        return self.stacks.copy()

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray,
                                                 np.ndarray, np.ndarray]:
        n = len(self.envs)
        reward, ended, terminated = np.zeros(n), np.zeros(n, bool), np.zeros(n, bool)
        for i, env in enumerate(self.envs):
            for _ in range(self.repeat):
                step = env.step(actions[i])
                reward[i] += step.reward or 0.0
                if step.last():
                    ended[i], terminated[i] = True, step.discount == 0
                    break
            self.stacks[i] = np.concatenate([self.stacks[i, :, :, 3:], self._frame(i)], axis=-1)
        final = self.stacks.copy()
        for k in np.flatnonzero(ended):
            self._start(int(k))
        return self.stacks.copy(), reward, ended, terminated, final

    def close(self) -> None:
        for env in self.envs:
            env.physics.free()  # its GL context, before the interpreter's exit would


# -- the agent ----------------------------------------------------------------------

class Encoder(nn.Module):
    """Four 3x3 convolutions (the first three of stride 2): 84x84 -> 32 x 7 x 7."""

    def __init__(self, channels: int):
        super().__init__()
        self.convs = nn.Sequential(
            nn.Conv2d(channels, 32, 3, stride=2), nn.ReLU(),
            nn.Conv2d(32, 32, 3, stride=2), nn.ReLU(),
            nn.Conv2d(32, 32, 3, stride=2), nn.ReLU(),
            nn.Conv2d(32, 32, 3, stride=1), nn.ReLU(), nn.Flatten())
        with torch.no_grad():
            self.size = self.convs(torch.zeros(1, channels, SIZE, SIZE)).shape[1]

    def forward(self, obs: torch.Tensor) -> torch.Tensor:
        return self.convs(obs / 255.0 - 0.5)


def trunk(features: int, hidden: int, out: int) -> nn.Module:
    return nn.Sequential(nn.Linear(features, 50), nn.LayerNorm(50), nn.Tanh(),
                         nn.Linear(50, hidden), nn.ReLU(), nn.Linear(hidden, hidden), nn.ReLU(),
                         nn.Linear(hidden, out))


class Critic(nn.Module):
    def __init__(self, features: int, actions: int, hidden: int):
        super().__init__()
        self.trunk = nn.Sequential(nn.Linear(features, 50), nn.LayerNorm(50), nn.Tanh())
        self.q = nn.ModuleList(
            nn.Sequential(nn.Linear(50 + actions, hidden), nn.ReLU(), nn.Linear(hidden, hidden),
                          nn.ReLU(), nn.Linear(hidden, 1)) for _ in range(2))

    def forward(self, features: torch.Tensor, action: torch.Tensor) -> tuple[torch.Tensor, ...]:
        h = torch.cat([self.trunk(features), action], dim=-1)
        return tuple(q(h) for q in self.q)


def shift(images: np.ndarray, rng: np.random.Generator, pad: int = 4) -> np.ndarray:
    """Each image moved by up to `pad` pixels each way, its edge pixels repeated (DrQ's
    random shift), on the stored bytes."""
    n, _, h, w = images.shape
    padded = np.pad(images, ((0, 0), (0, 0), (pad, pad), (pad, pad)), mode="edge")
    dx, dy = rng.integers(0, 2 * pad + 1, (2, n))
    return np.stack([padded[i, :, dy[i]:dy[i] + h, dx[i]:dx[i] + w] for i in range(n)])


class Agent:
    def __init__(self, channels: int, actions: int, args: argparse.Namespace):
        self.encoder = Encoder(channels)
        self.actor = trunk(self.encoder.size, args.hidden, 2 * actions)
        self.critic = Critic(self.encoder.size, actions, args.hidden)
        self.target = Critic(self.encoder.size, actions, args.hidden)
        self.target.load_state_dict(self.critic.state_dict())
        self.log_alpha = torch.tensor(np.log(args.init_temperature), requires_grad=True)
        self.target_entropy = -float(actions)
        self.critic_opt = torch.optim.Adam([*self.encoder.parameters(),
                                            *self.critic.parameters()], lr=args.lr)
        self.actor_opt = torch.optim.Adam(self.actor.parameters(), lr=args.lr)
        self.alpha_opt = torch.optim.Adam([self.log_alpha], lr=args.lr)
        self.gamma, self.tau, self.updates = args.gamma, args.tau, 0

    def policy(self, features: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """A tanh-squashed Gaussian sample in [-1, 1] and its log-probability."""
        mean, log_std = self.actor(features).chunk(2, dim=-1)
        log_std = -10 + 6 * (torch.tanh(log_std) + 1)  # in [-10, 2]
        noise = torch.randn_like(mean)
        raw = mean + noise * log_std.exp()
        action = torch.tanh(raw)
        log_prob = (-0.5 * noise.pow(2) - log_std - 0.5 * np.log(2 * np.pi)
                    - torch.log(1 - action.pow(2) + 1e-6)).sum(-1, keepdim=True)
        return action, log_prob

    @torch.no_grad()
    def act(self, obs: np.ndarray) -> np.ndarray:
        frames = torch.as_tensor(obs).permute(0, 3, 1, 2).float()
        action, _ = self.policy(self.encoder(frames))
        return action.numpy()

    def update(self, batch: dict[str, torch.Tensor]) -> None:
        obs, next_obs = batch["obs"], batch["next_obs"]
        alpha = self.log_alpha.exp().detach()
        with torch.no_grad():
            next_features = self.encoder(next_obs)
            next_action, next_log_prob = self.policy(next_features)
            target = torch.min(*self.target(next_features, next_action)) - alpha * next_log_prob
            target = batch["reward"] + self.gamma * batch["not_done"] * target
        features = self.encoder(obs)
        q1, q2 = self.critic(features, batch["action"])
        critic_loss = F.mse_loss(q1, target) + F.mse_loss(q2, target)
        self.critic_opt.zero_grad(set_to_none=True)
        critic_loss.backward()
        self.critic_opt.step()
        self.updates += 1
        if self.updates % 2:
            return
        # the actor and the temperature every second update, on the encoder's features
        features = features.detach()
        action, log_prob = self.policy(features)
        actor_loss = (alpha * log_prob - torch.min(*self.critic(features, action))).mean()
        self.actor_opt.zero_grad(set_to_none=True)
        actor_loss.backward()
        self.actor_opt.step()
        alpha_loss = (self.log_alpha.exp() * (-log_prob.detach() - self.target_entropy)).mean()
        self.alpha_opt.zero_grad(set_to_none=True)
        alpha_loss.backward()
        self.alpha_opt.step()
        with torch.no_grad():
            for mine, theirs in zip(self.target.parameters(), self.critic.parameters()):
                mine.lerp_(theirs, self.tau)


class Replay:
    """Transitions, each frame stack stored once: the next stack is the stack shifted by
    one frame, with the step's new frame last."""

    def __init__(self, capacity: int, channels: int, actions: int):
        self.obs = np.zeros((capacity, channels, SIZE, SIZE), np.uint8)
        self.new_frame = np.zeros((capacity, 3, SIZE, SIZE), np.uint8)
        self.action = np.zeros((capacity, actions), np.float32)
        self.reward = np.zeros((capacity, 1), np.float32)
        self.not_done = np.zeros((capacity, 1), np.float32)
        self.size = self.at = 0

    def add(self, obs: np.ndarray, action: np.ndarray, reward: np.ndarray, next_obs: np.ndarray,
            terminated: np.ndarray) -> None:
        for i in range(len(obs)):
            k = self.at
            self.obs[k] = obs[i].transpose(2, 0, 1)
            self.new_frame[k] = next_obs[i, :, :, -3:].transpose(2, 0, 1)
            self.action[k], self.reward[k], self.not_done[k] = action[i], reward[i], \
                not terminated[i]
            self.at = (k + 1) % len(self.obs)
            self.size = min(self.size + 1, len(self.obs))

    def sample(self, rng: np.random.Generator, n: int) -> dict[str, torch.Tensor]:
        k = rng.integers(0, self.size, n)
        obs = self.obs[k]
        next_obs = np.concatenate([obs[:, 3:], self.new_frame[k]], axis=1)
        return {"obs": torch.as_tensor(shift(obs, rng)).float(),
                "next_obs": torch.as_tensor(shift(next_obs, rng)).float(),
                "action": torch.as_tensor(self.action[k]),
                "reward": torch.as_tensor(self.reward[k]),
                "not_done": torch.as_tensor(self.not_done[k])}


# -- training -----------------------------------------------------------------------

def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--envs", choices=("simloom", "loop"), default="simloom")
    parser.add_argument("--task", default="cartpole-swingup")
    parser.add_argument("--num-envs", type=int, default=8)
    parser.add_argument("--env-steps", type=int, default=50_000,
                        help="control steps, all environments together")
    parser.add_argument("--seed-steps", type=int, default=1000,
                        help="control steps of uniform random actions first")
    parser.add_argument("--updates-per-step", type=float, default=1.0,
                        help="gradient updates per agent step (a transition)")
    parser.add_argument("--batch", type=int, default=128)
    parser.add_argument("--hidden", type=int, default=256)
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--gamma", type=float, default=0.99)
    parser.add_argument("--tau", type=float, default=0.01)
    parser.add_argument("--init-temperature", type=float, default=0.1)
    parser.add_argument("--torch-threads", type=int, default=4)
    parser.add_argument("--render-threads", type=int, default=4)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--csv", default="sac_pixels.csv")
    return parser.parse_args()


def main() -> None:
    args = arguments()
    torch.set_num_threads(args.torch_threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    repeat = ACTION_REPEAT.get(args.task, 4)
    envs: Any = (SimloomFrames(args.task, args.num_envs, args.seed, repeat, args.render_threads)
                 if args.envs == "simloom" else
                 LoopFrames(args.task, args.num_envs, args.seed, repeat))
    n, width = args.num_envs, len(envs.low)
    scale, middle = (envs.high - envs.low) / 2, (envs.high + envs.low) / 2
    agent = Agent(3 * STACK, width, args)
    steps_per_call = n * repeat
    calls = max(1, args.env_steps // steps_per_call)
    replay = Replay(calls * n, 3 * STACK, width)
    print(f"{args.envs}: {args.task}, {n} environments, action repeat {repeat}, "
          f"frame stack {STACK}, {calls * steps_per_call} env steps")

    start = time.perf_counter()
    env_seconds = update_seconds = 0.0
    returns, ended_returns = np.zeros(n), []
    rows = []
    credit = 0.0
    t0 = time.perf_counter()
    obs = envs.reset()
    env_seconds += time.perf_counter() - t0
    for call in range(calls):
        env_steps = call * steps_per_call
        if env_steps < args.seed_steps:
            action = rng.uniform(-1, 1, (n, width)).astype(np.float32)
        else:
            action = agent.act(obs)
        t0 = time.perf_counter()
        next_obs, reward, ended, terminated, final = envs.step(middle + scale * action)
        env_seconds += time.perf_counter() - t0
        replay.add(obs, action, reward, final, terminated)
        returns += reward
        ended_returns += list(returns[ended])
        returns[ended] = 0.0
        obs = next_obs
        if env_steps + steps_per_call >= args.seed_steps:
            t0 = time.perf_counter()
            credit += n * args.updates_per_step
            while credit >= 1:
                agent.update(replay.sample(rng, args.batch))
                credit -= 1
            update_seconds += time.perf_counter() - t0
        if ended_returns:
            done = env_steps + steps_per_call
            row = {"env_steps": done, "agent_steps": done // repeat,
                   "wall_s": round(time.perf_counter() - start, 2),
                   "env_s": round(env_seconds, 2), "update_s": round(update_seconds, 2),
                   "episodes": len(ended_returns),
                   "return_mean": round(float(np.mean(ended_returns)), 2),
                   "return_min": round(float(np.min(ended_returns)), 2),
                   "return_max": round(float(np.max(ended_returns)), 2)}
            rows.append(row)
            ended_returns = []
            print(" ".join(f"{key} {value}" for key, value in row.items()), flush=True)
    envs.close()
    if rows:
        with open(args.csv, "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(rows[0]))
            writer.writeheader()
            writer.writerows(rows)
    total = time.perf_counter() - start
    frames = calls * n
    print(f"{frames} frames in {total:.1f} s: env {env_seconds:.1f} s "
          f"({frames / max(env_seconds, 1e-9):.0f} frames/s), updates {update_seconds:.1f} s")


if __name__ == "__main__":
    main()
