# make test: build and run the whole suite; make demo: batched rollouts of a
# shipped model; make bench: the side-by-side benchmark. Each creates what it
# needs (a virtualenv in .venv and the build) from nothing.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DEPS := "scikit-build-core>=0.10" "nanobind>=2.4" "mujoco==3.14.0" "numpy>=1.24" cmake ninja

.PHONY: all install test demo bench clean

all: test

$(VENV)/.deps: pyproject.toml Makefile
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q $(BUILD_DEPS)
	touch $@

# the build environment is the venv itself: no isolation, so rebuilds are incremental
install: $(VENV)/.deps
	$(PY) -m pip install -q --no-build-isolation ".[test]"

test: install
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider .

demo: install
	$(PY) -m simloom demo --out demo

bench: install
	$(PY) bench/run.py

clean:
	rm -rf build demo bench/results
