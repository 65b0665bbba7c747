"""Models by name: the shipped one, Gymnasium's task models and the Control Suite's, in the
library and in the command line."""

import importlib.util

import mujoco
import numpy as np
import pytest

from simloom import cli, models

SUITE = importlib.util.find_spec("dm_control") is not None


@pytest.mark.parametrize("name, package_file", [
    ("quadruped", "simloom/models/quadruped.xml"),
    ("ant", "gymnasium/envs/mujoco/assets/ant.xml"),
    ("half_cheetah", "gymnasium/envs/mujoco/assets/half_cheetah.xml"),
    pytest.param("dm_control/cheetah", "dm_control/suite/cheetah.xml",
                 marks=pytest.mark.skipif(not SUITE, reason="dm_control is not installed")),
    pytest.param("dm_control/quadruped", "dm_control/suite/quadruped.xml",
                 marks=pytest.mark.skipif(not SUITE, reason="dm_control is not installed")),
])
def test_a_name_loads_the_packages_own_file(name, package_file):
    path = models.path(name)
    assert path.as_posix().endswith(package_file) and name in models.names()
    loaded, plain = models.load(name), mujoco.MjModel.from_xml_path(str(path))
    assert (loaded.nq, loaded.nbody, loaded.nu) == (plain.nq, plain.nbody, plain.nu)
    assert np.array_equal(loaded.body_mass, plain.body_mass)


def test_an_unknown_name_lists_the_known_ones():
    with pytest.raises(ValueError, match=r"no model named 'anty'; known: .*\bant\b.*quadruped"):
        models.path("anty")
    assert models.shipped() == ["quadruped"]


def test_the_command_line_takes_a_gymnasium_model_by_name(tmp_path, capsys):
    out = tmp_path / "ant.npz"
    assert cli.main(["rollout", "ant", "--sims", "2", "--steps", "3", "--out", str(out)]) == 0
    assert np.load(out)["qpos"].shape[0] == 2
