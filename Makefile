# make test: build and run the whole suite; make demo: batched rollouts of a
# shipped model; make bench: the side-by-side benchmarks (bench-envs: the vector
# environments alone). Each creates what it needs (a virtualenv in $(VENV) and
# the build) from nothing.
# make test-rl: Stable-Baselines3, RLlib, skrl and TorchRL on simloom's envs, and the
# Gymnasium parity tests on the Gymnasium ray[rllib] pins (1.2.2), in $(RL_VENV).
# make train-pixels: examples/sac_pixels.py (SAC from 84x84 frames) in $(TRAIN_VENV), which has
# torch; ARGS: its options (make train-pixels ARGS="--envs loop --env-steps 20000").
# make docs: the documentation site into site/, with --strict (a broken link or reference fails).
# make fuzz: the fuzz, stress, fault, lifecycle and pickle fuzz tests at full size.
# make sanitize / make tsan: the suite against an AddressSanitizer +
# UndefinedBehaviorSanitizer / ThreadSanitizer build of the extension.
# Another interpreter: make test PYTHON=/path/to/python3.13 VENV=.venv313
# (scikit-build-core builds into build/<wheel tag>, one folder per interpreter).
# TESTS: what pytest runs (make sanitize TESTS=tests/test_distributed.py).
PYTHON ?= python3
VENV ?= .venv
TESTS ?= tests
PY := $(VENV)/bin/python
PYTEST := $(PY) -m pytest -q -p no:cacheprovider
BUILD_DEPS := "scikit-build-core>=0.10" "nanobind>=2.4" "mujoco==3.14.0" "numpy>=1.24" cmake ninja

.PHONY: all install test test-rl train-pixels docs fuzz sanitize tsan demo bench bench-envs clean osmesa

# With ccache on the PATH every build here compiles through it, so a fresh clone compiles
# nothing this machine has compiled before. Paths inside the clone are hashed relative to it and
# the working folder stays out of the hash of the -g builds: clones in different folders share
# one cache (their debug info may then name the folder of the clone that compiled first).
# CMake reads the launcher when it first configures a build folder.
ifneq ($(shell command -v ccache 2>/dev/null),)
export CMAKE_C_COMPILER_LAUNCHER ?= ccache
export CMAKE_CXX_COMPILER_LAUNCHER ?= ccache
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
endif

all: test

# a venv ($(1), its python $(2)) with the build requirements and OSMesa
define make_venv
	test -x $(2) || $(PYTHON) -m venv $(1)
	$(2) -m pip install -q $(BUILD_DEPS)
	$(MAKE) -s osmesa
	touch $@
endef

$(VENV)/.deps: pyproject.toml Makefile
	$(call make_venv,$(VENV),$(PY))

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

# with the whole suite, every code block of README.md and docs/ runs as a test (pytest-codeblocks;
# conftest.py runs each in a scratch folder); make test TESTS=docs runs the blocks alone
DOC_BLOCKS := $(if $(filter tests,$(TESTS)),README.md docs)
test: install
	$(PYTEST) --codeblocks $(TESTS) $(DOC_BLOCKS)

# its own venv and build folder: torch and the pinned Gymnasium stay out of $(VENV)
RL_VENV ?= .venv-rl
RL_PY := $(RL_VENV)/bin/python
# docs/envs: the RL libraries' pages, whose scripts need the libraries installed here
RL_TESTS ?= tests/rl tests/test_envs.py tests/test_single_env.py tests/test_render.py docs/envs

$(RL_VENV)/.deps: pyproject.toml Makefile
	$(call make_venv,$(RL_VENV),$(RL_PY))

test-rl: $(RL_VENV)/.deps
	$(RL_PY) -m pip install -q --no-build-isolation --config-settings=build-dir=build/rl/{wheel_tag} \
	  ".[test-rl]"
	$(RL_PY) -m pytest -q -p no:cacheprovider --codeblocks $(RL_TESTS)

# the pixel training example: torch's CPU wheel and dm_control, in a venv and build folder of
# their own (out of make test); frames through OSMesa unless MUJOCO_GL says otherwise
TRAIN_VENV ?= .venv-train
TRAIN_PY := $(TRAIN_VENV)/bin/python
ARGS ?=

$(TRAIN_VENV)/.deps: pyproject.toml Makefile
	$(call make_venv,$(TRAIN_VENV),$(TRAIN_PY))

train-pixels: $(TRAIN_VENV)/.deps
	$(TRAIN_PY) -m pip install -q --no-build-isolation --config-settings=build-dir=build/train/{wheel_tag} \
	  ".[envs]" "dm_control==1.0.47" "torch==2.13.0"
	MUJOCO_GL=$${MUJOCO_GL:-osmesa} PYOPENGL_PLATFORM=$${PYOPENGL_PLATFORM:-osmesa} \
	  $(TRAIN_PY) examples/sac_pixels.py $(ARGS)

# the API reference is read from the package installed in $(VENV) (docstrings and the native
# module's stub), so the site documents what was built
docs: install
	$(PY) -m pip install -q --no-build-isolation ".[docs]"
	NO_MKDOCS_2_WARNING=1 $(PY) -m mkdocs build --strict

# the reliability tests with their large budgets: hypothesis examples, 10,000
# failing calls, 2,000 create/step/delete cycles, 5,000 crafted pickles
fuzz: install
	SIMLOOM_LONG=1 $(PYTEST) -s tests/test_fuzz.py tests/test_stress.py tests/test_faults.py \
	  tests/test_lifecycle.py tests/test_pickle_fuzz.py

# Sanitizer builds go to build/san/<name>, outside build/*/ where the tests look
# for the newest test module, and run the suite from a package laid out there.
# Their runtime must be loaded first; the ASan one needs libstdc++ preloaded with
# it, or every C++ throw aborts. pytest -s: its capture would hide the report.
# Tests that cannot run under a sanitizer are marked no_sanitizer (no_tsan: under
# ThreadSanitizer only). tools/tsan.supp: the reports TSan makes in glibc, which it cannot follow.
SAN_CXX_asan := -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined \
  -fno-omit-frame-pointer -g -U__SANITIZE_ADDRESS__
SAN_CXX_tsan := -fsanitize=thread -fno-omit-frame-pointer -g
SAN_MARKS_asan := not no_sanitizer
SAN_MARKS_tsan := not no_sanitizer and not no_tsan
SAN_LD_asan := -fsanitize=address,undefined
SAN_LD_tsan := -fsanitize=thread
SAN_ENV_asan = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
SAN_ENV_tsan = LD_PRELOAD="$$(gcc -print-file-name=libtsan.so) $$(gcc -print-file-name=libstdc++.so)" \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tools/tsan.supp
define sanitized_suite
	VENV=$(VENV) tools/dev-build build/san/$(1) -DSIMLOOM_STUBS=OFF -DSIMLOOM_NOSTRIP=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=$(SAN_CXX_$(1))" \
	  "-DCMAKE_SHARED_LINKER_FLAGS=$(SAN_LD_$(1))" "-DCMAKE_MODULE_LINKER_FLAGS=$(SAN_LD_$(1))" >/dev/null
	$(SAN_ENV_$(1)) SIMLOOM_SANITIZER=$(1) PYTHONPATH=$(CURDIR)/build/san/$(1)/pkg \
	  SIMLOOM_TESTING_DIR=$(CURDIR)/build/san/$(1) $(PYTEST) -s -m "$(SAN_MARKS_$(1))" $(TESTS)
endef

sanitize: install
	$(call sanitized_suite,asan)

tsan: install
	$(call sanitized_suite,tsan)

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

bench-envs: install osmesa $(ENVPOOL_VENV)/.deps
	$(PY) -m pip install -q imageio
	$(PY) bench/envs.py
	$(PY) bench/dm_control.py
	$(PY) bench/pixels.py

clean:
	rm -rf build demo site bench/results $(ENVPOOL_VENV)
