# make test: build and run the whole suite; make demo: batched rollouts of a
# shipped model; make bench: the side-by-side benchmarks (bench-envs: the vector
# environments alone). Each creates what it needs (a virtualenv in .venv and the
# build) from nothing.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DEPS := "scikit-build-core>=0.10" "nanobind>=2.4" "mujoco==3.14.0" "numpy>=1.24" cmake ninja

.PHONY: all install test demo bench bench-envs clean osmesa

all: test

$(VENV)/.deps: pyproject.toml Makefile
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q $(BUILD_DEPS)
	$(MAKE) -s osmesa
	touch $@

# headless rendering (MUJOCO_GL=osmesa) for the tests that draw frames: Debian's
# libosmesa6, installed when missing and when apt-get can (as root)
osmesa:
	@if ! ldconfig -p | grep -q libOSMesa; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libosmesa6 >/dev/null; \
	  else echo "libosmesa6 missing: tests that render will be skipped" >&2; fi; \
	fi

# the build environment is the venv itself: no isolation, so rebuilds are incremental
install: $(VENV)/.deps
	$(PY) -m pip install -q --no-build-isolation ".[test,cli,ray]"

test: install
	$(PY) -m pytest -q -p no:cacheprovider tests

# throughput of the shipped quadruped (timers on and off), then a randomised rollout; both run in
# demo/ so that the installed package is imported, not the source folder
demo: install
	mkdir -p demo
	cd demo && ../$(PY) -m simloom throughput quadruped --sims 1024 --steps 50
	cd demo && ../$(PY) -m simloom rollout quadruped --sims 64 --steps 1000 \
	  --nstep-per-call 10 --randomize 'body_mass*=0.7:1.3' \
	  --randomize 'geom_friction[0,0]=0.4:1.2' --randomize 'gravity[2]=-10.5:-9' \
	  --record qpos,sensordata --out traj.npz --plot rollout.png

# the plot needs matplotlib, which nothing else uses
bench: install
	$(PY) -m pip install -q matplotlib
	$(PY) bench/run.py
	$(MAKE) bench-envs

# EnvPool ships its own MuJoCo, so it lives in a venv of its own and
# bench/envs.py runs it in a subprocess; Gymnasium's MuJoCo envs need imageio
ENVPOOL_VENV := bench/.venv-envpool
$(ENVPOOL_VENV)/.deps: Makefile
	test -x $(ENVPOOL_VENV)/bin/python || $(PYTHON) -m venv $(ENVPOOL_VENV)
	$(ENVPOOL_VENV)/bin/python -m pip install -q "envpool==1.2.5"
	touch $@

bench-envs: install $(ENVPOOL_VENV)/.deps
	$(PY) -m pip install -q imageio
	$(PY) bench/envs.py

clean:
	rm -rf build demo bench/results $(ENVPOOL_VENV)
