"""RLlib's PPO (new API stack) on a simloom env, with one remote env runner that never
imported simloom; inside a loopback-only network namespace, as every Ray test."""

import os
import shutil
import tempfile

import pytest

# torch first: without it (make test's venv) ray.rllib may fail to import for other reasons
pytest.importorskip("torch")
pytest.importorskip("ray.rllib")
pytestmark = pytest.mark.no_tsan("Ray's own servers inherit the ThreadSanitizer preload and do not start under it")

import ray  # noqa: E402
from conftest import (inside_loopback_namespace, rerun_in_loopback_namespace,  # noqa: E402
                      service_environ)

# the id names the module that registers it: a remote env runner imports it from there
ENV_ID = "simloom.envs:simloom/HalfCheetah-v5"


def test_ppo_with_a_remote_env_runner_in_a_loopback_only_namespace():
    rerun_in_loopback_namespace(__file__, "one_iteration", timeout=480)


@pytest.fixture
def loopback_ray():
    inside_loopback_namespace()
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    folder = tempfile.mkdtemp(prefix="simloom-rllib-")
    with service_environ():
        ray.init(address="local", num_cpus=2, include_dashboard=False, _temp_dir=folder,
                 log_to_driver=False)
    yield
    ray.shutdown()
    shutil.rmtree(folder, ignore_errors=True)


def test_one_iteration(loopback_ray):
    from ray.rllib.algorithms.ppo import PPOConfig

    config = (
        PPOConfig()
        .environment(ENV_ID, env_config={"max_episode_steps": 100})
        .env_runners(num_env_runners=1, num_envs_per_env_runner=4, num_cpus_per_env_runner=1,
                     gym_env_vectorize_mode="vector_entry_point")
        .learners(num_learners=0)
        .training(train_batch_size_per_learner=400, minibatch_size=100, num_epochs=1)
    )
    algo = config.build_algo()
    try:
        result = algo.train()
        assert result["env_runners"]["num_env_steps_sampled"] >= 400
        assert result["env_runners"]["num_episodes"] >= 4   # episodes of 100 steps ended
        # the runner's Batch took the one CPU Ray gave the runner, not the machine's
        threads = algo.env_runner_group.foreach_env_runner(
            lambda runner: runner.env.unwrapped.batch.num_threads, local_env_runner=False)
        assert threads == [1]
    finally:
        algo.stop()
