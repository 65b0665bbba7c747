"""Module entry and the Python surface of Batch: the import-time version check,
argument matching, properties, instance layout and the fixed docstrings."""

import os
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import simloom
from conftest import gym_model

Batch = simloom.Batch

CLASS_DOC = """\
N MuJoCo simulations stepped on a C++ thread pool.

The model is copied at construction; edit it before. Calls are serialized.

Each simulation is an mjSTATE_INTEGRATION vector plus warning counters, loaded
into a per-thread mjData for each call, so memory scales with threads, not
simulations. Models with sleep enabled are rejected: sleep bookkeeping lives
outside mjtState.

bind("state") returns the (N, nstate) integration states themselves, in
mj_getState's mjSTATE_INTEGRATION order: opaque rows for copying, saving and
restoring simulations, native dtype only. A row written is the simulation's
state at its next call, with pending writes to copied fields (below) applied on
top. reset applies it element by element where it changed, like a field write.

bind(field) returns an (N, ...) array over an mjData field in MjData's layout.
An mjtNum state component bound in its native dtype (qpos, qvel, ctrl,
mocap_pos, ...) is a strided view into the state rows, so a write through it and
a write to the row are one write, the later winning. The other input fields
(eq_active, warning, and float32 bindings) are copies, copied in before a
physics call, element by element, where they changed since we last wrote them;
after a state write they are stale until the next call, and a write of the
stale value goes unseen. Every bound field is copied out after a call, and a
derived field bound between calls is filled for a simulation by its next call.
reset applies pending writes after mj_resetData and then runs mj_forward, so
derived fields are valid. After step, sensordata and every derived field are
one substep behind qpos and qvel, as with mj_step itself, unless the batch was
made with forward=True, which ends every step with mj_forward so they are
current, at the cost of one forward per simulation per call.

expand(field) returns (N, ...) per-simulation values of an mjModel field, seeded
from the model and applied before every physics call for that simulation.
mjOption fields expand too, a scalar as (N,) and a vector as (N, size), so
gravity, timestep, integrator and the solver settings are per simulation. Raising
iterations or ls_iterations, or switching cone to elliptic, can make a simulation
need more arena than the template sized the worker's mjData for; that surfaces as
the usual trapped MuJoCo error naming it. enableflags cannot turn sleep on, for
the reason the constructor rejects it. The first call allocates one model copy
per thread. set_const runs mj_setConst per simulation and expands every field it
changed, so derived constants are per simulation too; mjModel scalars it writes
(flags, stat) are kept per simulation as well.

Derived constants follow expanded inputs only after set_const, as with
mj_setConst on one model. A MuJoCo error on a worker raises RuntimeError naming
the first failing simulation; the others still ran, and the failing one keeps the
state it had before the call, its writes still pending. The trap is a MuJoCo log
handler installed at import; installing another handler later disables it.

rays and jac are queries: mj_ray and mj_jac for each simulation against its own
geometry, which is its state with pending writes on top and its expanded model
fields. A query runs only the part of the pipeline it needs, consumes no pending
write, and updates no bound field."""

# members without an entry here carry only the rendered signature
# the Raises section every physics call shares
CALL_RAISES = (
    'Raises:\n'
    '  ValueError: an argument out of range, of the wrong shape or dtype, a MuJoCo global\n'
    '    physics callback set, or an expanded integer the index rules refuse; nothing ran.\n'
    '  SimulationError: MuJoCo errors in simulations; `failed` (int64) names them, they keep\n'
    '    their rows from before the call, and the others ran.\n'
    '  KeyboardInterrupt: Ctrl-C on the main thread; the call stops between simulations.\n'
    '  RuntimeError: called from a signal handler inside a call on this Batch.'
)

MEMBER_DOCS = {
    '__init__': (
        "Copies model and makes num_sims simulations of it, each at mj_resetData's state.\n"
        '\n'
        'Args:\n'
        '  model: mujoco.MjModel; copied, so edit it before. Models with sleep enabled are\n'
        '    refused: sleep bookkeeping lives outside mjtState.\n'
        '  num_sims: int >= 1, the number of simulations.\n'
        "  num_threads: int, the workers' threads; 0 for one per CPU this process may run on (its\n"
        '    affinity mask, as os.sched_getaffinity reports it, which in a container limited to a\n'
        '    few CPUs is fewer than the machine has), clamped to num_sims; the calling thread is\n'
        '    one of them.\n'
        '  forward: bool; True ends every step with mj_forward, so derived fields are current\n'
        '    with the state.\n'
        '  rne_post_constraint: bool; True ends every step with mj_rnePostConstraint (cfrc_ext,\n'
        '    cfrc_int, cacc).\n'
        '\n'
        'Raises:\n'
        '  TypeError: the class mujoco.MjModel instead of a model.\n'
        "  AttributeError: another object (a model's name, say), with a note on how to load a\n"
        '    model.\n'
        '  ValueError: num_sims < 1, a model with sleep enabled, or a model MuJoCo or the index\n'
        '    rules refuse.'
    ),
    'nstate': (
        "The length of a simulation's integration state."
    ),
    'bind': (
        'An (num_sims, ...) array over an mjData field of every simulation, or their states.\n'
        '\n'
        'Args:\n'
        '  name: str, an mjData field name ("qpos", "ctrl", "sensordata", ...) or "state".\n'
        "  dtype: None for the field's own dtype, or float32 for mjtNum fields (a copy).\n"
        '\n'
        'Returns:\n'
        '  ndarray: (num_sims, *shape) in MjData\'s layout; for "state", the (num_sims, nstate)\n'
        "  float64 rows themselves. See the class's text for views and copies.\n"
        '\n'
        'Raises:\n'
        '  ValueError: unknown field (with a did-you-mean note), an mjModel field, or a dtype the\n'
        '    field cannot take.'
    ),
    'expand': (
        'Per-simulation values of an mjModel or mjOption field, applied before every call.\n'
        '\n'
        'Args:\n'
        '  name: str, an mjModel field name ("body_mass", "geom_friction", ...) or an mjOption\n'
        '    one ("gravity", "timestep", ...).\n'
        "  dtype: None for the field's own dtype, or float32 for mjtNum fields.\n"
        '  asset: bool; True only for hfield_data: (num_sims, nhfielddata) float32 height-field\n'
        '    samples seeded from the model, which collisions and rays read as they are, so each\n'
        '    simulation has its own terrain.\n'
        '\n'
        'Returns:\n'
        '  ndarray: (num_sims, *shape) seeded from the model; a scalar option is (num_sims,).\n'
        '\n'
        'Raises:\n'
        '  ValueError: unknown field, an mjData field, asset data (mesh, texture, height field,\n'
        '    ...) without asset=True, or asset=True for another field: other asset data has\n'
        '    structure compiled from it (convex hulls, bounding volumes, textures uploaded once).'
    ),
    'step': (
        'nstep mj_step calls for each selected simulation, on one worker each.\n'
        '\n'
        'Args:\n'
        '  ids: int32/int64 (k,) sorted unique simulation indices, or a bool (num_sims,) mask;\n'
        '    None for every simulation.\n'
        '  nstep: int >= 1, substeps per simulation.\n'
        '  history: optional caller-allocated float64 (k, nstep, nstate) array, filled with each\n'
        '    selected simulation\'s state after every substep, in bind("state") order; the rows\n'
        '    of a simulation that raises are undefined. Cannot be combined with reset.\n'
        '  reset: ids or a mask of simulations also reset in the same dispatch, to `state`, as\n'
        '    reset(reset, state=state) would, after their step if ids selects them too; a\n'
        '    simulation in reset only does not step.\n'
        '  state: float64 (r, nstate) rows, one per reset simulation in id order.\n'
        '  end_with_step1: bool; finish with mj_step1 instead of the forward setting, as\n'
        "    dm_control's Physics steps: position- and velocity-stage fields then belong to the\n"
        '    new state, acceleration-stage ones (qacc, acceleration and force sensors) to the\n'
        "    last substep's; simulations reset in the same call end with their reset's\n"
        '    mj_forward.\n'
        '\n'
        + CALL_RAISES
    ),
    'reset': (
        'mj_resetData (or mj_resetDataKeyframe, or given states), then mj_forward.\n'
        '\n'
        'Pending writes of copied fields are applied on top of the reset state.\n'
        '\n'
        'Args:\n'
        '  ids: int32/int64 (k,) sorted unique simulation indices, or a bool (num_sims,) mask;\n'
        '    None for every simulation.\n'
        '  keyframe: int, a keyframe index, or -1 for mj_resetData.\n'
        '  state: instead of a keyframe, float64 (k, nstate) rows in bind("state") order, one\n'
        '    per selected simulation, put in as mj_setState after mj_resetData. The rows are\n'
        "    copied at the call, so they may be any array, the batch's own included.\n"
        '\n'
        + CALL_RAISES
    ),
    'rollout': (
        'Open-loop rollouts of every selected simulation in one dispatch.\n'
        '\n'
        'Each simulation runs `steps` control steps of nstep substeps, ctrl[i, k] as its control\n'
        'during step k, exactly as `steps` calls of step with ctrl written before each would run\n'
        "it (forward=True and rne_post_constraint apply after each control step). The batch's\n"
        'rows and bound fields end where the last step left them, ctrl included.\n'
        '\n'
        'Args:\n'
        "  ctrl: float64 or float32 (widened, as bind's float32 arrays are) (k, steps, nu), one\n"
        '    row per selected simulation.\n'
        '  ids: int32/int64 (k,) sorted unique simulation indices, or a bool (num_sims,) mask;\n'
        '    None for every simulation.\n'
        '  nstep: int >= 1, substeps per control step.\n'
        '  record: names bind accepts, "state" included.\n'
        '  out: optional dict name -> caller-allocated array of the returned shape and dtype, to\n'
        '    fill instead; every name must be recorded.\n'
        '\n'
        'Returns:\n'
        "  dict: name -> (k, steps, *shape) array of the field's native dtype, the value after\n"
        '  every control step; a simulation that raises has undefined rows.\n'
        '\n'
        + CALL_RAISES
    ),
    'step_async': (
        'Starts step(ids, nstep, reset=, state=, end_with_step1=) and returns at once.\n'
        '\n'
        'The workers step while the caller runs Python. Until it finishes, every other call on\n'
        'the batch (step, bind, ...) waits for it; calls are never interleaved. Another\n'
        'step_async returns at once too, queued: the steps run in the order they were made, each\n'
        "as soon as the one before ends, and a queued step's remaining checks (the expanded\n"
        'fields) run in its turn and raise at its wait(). Arrays bound from the batch show work\n'
        'in progress meanwhile: read or write the rows of the simulations in flight only after\n'
        "wait() (or done() returned True). With as many threads as the caller's CPUs, the\n"
        "workers leave one thread's place to the caller, which steps in it while it waits. The\n"
        'step is not interrupted by Ctrl-C.\n'
        '\n'
        'Args:\n'
        '  ids: int32/int64 (k,) sorted unique simulation indices, or a bool (num_sims,) mask;\n'
        '    None for every simulation.\n'
        '  nstep: int >= 1, substeps per simulation.\n'
        '  reset: as for step.\n'
        '  state: as for step.\n'
        '  end_with_step1: as for step.\n'
        '\n'
        'Returns:\n'
        "  AsyncStep: the step in flight; its wait() raises the step's SimulationError, or a\n"
        "  queued step's refused check.\n"
        '\n'
        'Raises:\n'
        '  ValueError: an argument or callback check failed; nothing started.\n'
        "  KeyboardInterrupt: Ctrl-C while waiting for another thread's call on this Batch.\n"
        '  RuntimeError: called from a signal handler inside a call on this Batch.'
    ),
    'set_const': (
        'mj_setConst for each selected simulation on its own expanded fields.\n'
        '\n'
        'Each runs from a fresh mjData. Every field it changed that was not expanded yet is\n'
        'expanded and recomputed in a further pass, and such a pass runs for every simulation,\n'
        'not only the selected ones: set_const(ids=...) can then raise for simulations outside\n'
        'ids (a refused expanded integer, a MuJoCo error).\n'
        '\n'
        'Args:\n'
        '  ids: int32/int64 (k,) sorted unique simulation indices, or a bool (num_sims,) mask;\n'
        '    None for every simulation.\n'
        '\n'
        + CALL_RAISES
    ),
    'rays': (
        'mj_ray for every ray of every selected simulation, against its own geometry.\n'
        '\n'
        'A query: it runs only the stages it needs, consumes no pending write and updates no\n'
        'bound field.\n'
        '\n'
        'Args:\n'
        '  pnt: float64 or float32 (num_sims, nray, 3) ray origins in the world frame.\n'
        '  vec: float64 or float32 (num_sims, nray, 3) ray directions.\n'
        "  dist: caller-allocated float64 (num_sims, nray), filled with each hit's distance\n"
        '    along vec, -1 where the ray hits nothing.\n'
        '  geomid: optional caller-allocated int32 (num_sims, nray), the geom hit, -1 for none.\n'
        '  normal: optional caller-allocated float64 (num_sims, nray, 3), the surface normal at\n'
        '    the hit, zero for none.\n'
        "  geomgroup: optional uint8 (6,), mj_ray's group mask.\n"
        '  flg_static: bool, whether static geoms count.\n'
        '  bodyexclude: optional int32 (num_sims, nray) body ids to skip, -1 for none.\n'
        '  ids: int32/int64 (k,) sorted unique simulation indices, or a bool (num_sims,) mask;\n'
        '    None for every simulation. Unselected rows are left as they are.\n'
        '\n'
        'Raises:\n'
        '  ValueError: an array of the wrong shape, dtype or layout.'
    ),
    'jac': (
        'mj_jac for one point per selected simulation, at its own state and geometry.\n'
        '\n'
        'A query, as rays is.\n'
        '\n'
        'Args:\n'
        '  jacp: caller-allocated float64 (num_sims, 3, nv), filled with the translational\n'
        '    Jacobian; or None.\n'
        '  jacr: caller-allocated float64 (num_sims, 3, nv), filled with the rotational\n'
        '    Jacobian; or None.\n'
        '  point: float64 or float32 (num_sims, 3), a point in the world frame.\n'
        '  body: int32 (num_sims,), the body the point moves with.\n'
        '  ids: int32/int64 (k,) sorted unique simulation indices, or a bool (num_sims,) mask;\n'
        '    None for every simulation. Unselected rows are left as they are.\n'
        '\n'
        'Raises:\n'
        '  ValueError: an array of the wrong shape, dtype or layout, or a body out of range.'
    ),
}


@pytest.fixture(scope="module")
def model():
    return gym_model("hopper")


@pytest.fixture(scope="module")
def batch(model):
    return Batch(model, 2, 2)


# ---------------------------------------------------------------- import

# a stand-in for mj_version that lies only to the extension, so that the
# mujoco package itself still imports
FAKE_VERSION_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
int mj_version(void) {
  Dl_info info;
  if (dladdr(__builtin_return_address(0), &info) && info.dli_fname &&
      strstr(info.dli_fname, "_bindings")) {
    return 3013999;
  }
  int (*real)(void) = (int (*)(void))dlsym(RTLD_NEXT, "mj_version");
  return real();
}
"""

# after the refused import: which library does MuJoCo's current log handler
# live in? (swapped out and straight back in)
PROBE = textwrap.dedent("""
    import ctypes, os, mujoco
    try:
        import simloom
    except ImportError as e:
        print("IMPORT", e)
    lib = ctypes.CDLL(os.path.join(os.path.dirname(mujoco.__file__), "libmujoco.so.3.14.0"))
    lib.mju_setLogHandler.restype = ctypes.c_void_p
    lib.mju_setLogHandler.argtypes = [ctypes.c_void_p]
    stub = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda msg: None)
    current = lib.mju_setLogHandler(ctypes.cast(stub, ctypes.c_void_p))
    lib.mju_setLogHandler(current)
    for line in open("/proc/self/maps"):
        lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
        if lo <= current < hi:
            print("HANDLER", os.path.basename(line.split()[-1]))
""")


@pytest.mark.no_sanitizer("it preloads its own libmujoco shim, which displaces the sanitizer runtime")
@pytest.mark.parametrize("version, refusal", [
    (3013999, "simloom was built against MuJoCo 3014000 but 3013999 is installed"),
    # the right version from a library without MuJoCo's undeclared exports: the shim stands
    # in for a libmujoco that lacks them
    (3014000, "simloom needs mj_validateReferences from libmujoco 3.14.0, but {lib} does not "
              "export it: install the MuJoCo release simloom was built for"),
])
def test_wrong_mujoco_refuses_import_and_keeps_handler(tmp_path, version, refusal):
    src = tmp_path / "fake_version.c"
    src.write_text(FAKE_VERSION_C.replace("3013999", str(version)))
    lib = tmp_path / "libfake_version.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(lib), str(src), "-ldl"], check=True,
                   timeout=120)
    env = dict(os.environ, LD_PRELOAD=str(lib), PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "IMPORT " + refusal.format(lib=lib) in lines, out.stdout
    handler = [line for line in lines if line.startswith("HANDLER")]
    assert len(handler) == 1 and handler[0].startswith("HANDLER _bindings"), out.stdout


# ---------------------------------------------------------------- surface

def test_constructor_defaults_and_keywords(model):
    def stepped_xpos(b):
        xpos = b.bind("xpos")
        b.bind("qvel")[:] = 1.0
        b.step()
        return xpos.copy()

    default = Batch(model, 3)
    assert default.num_threads == min(3, len(os.sched_getaffinity(0)))
    explicit = Batch(model=model, num_sims=3, num_threads=0, forward=False)
    current = Batch(model, 3, 2, True)
    assert current.num_threads == 2
    # forward defaults to False: derived fields stay one substep behind
    assert np.array_equal(stepped_xpos(default), stepped_xpos(explicit))
    assert not np.array_equal(stepped_xpos(default), stepped_xpos(current))


@pytest.mark.parametrize("kwargs", [
    dict(forward=1),
    dict(forward=None),
    dict(forward=np.float64(1.0)),
    dict(forward=np.True_),
    dict(num_sims=4.0),
    dict(num_sims=None),
    dict(num_sims="4"),
    dict(num_sims=2**31),
    dict(num_threads=1.0),
    dict(num_threads=None),
    dict(threads=2),
], ids=lambda kw: ",".join(f"{k}={v!r}" for k, v in kw.items()))
def test_constructor_type_errors(model, kwargs):
    args = dict(model=model, num_sims=4)
    args.update(kwargs)
    with pytest.raises(TypeError):
        Batch(**args)


def test_integer_arguments_accept_index_objects(model):
    class Four:
        def __index__(self):
            return 4
    assert Batch(model, np.int64(3), np.int32(2)).num_threads == 2
    assert Batch(model, Four()).num_sims == 4


ids2 = np.array([0, 1], dtype=np.int64)


@pytest.mark.parametrize("call", [
    lambda b: b.bind(None),
    lambda b: b.bind("qpos", dtype=np.float32, extra=1),
    lambda b: b.step(ids=[0, 1]),
    lambda b: b.step(ids=np.arange(4)[::2]),
    lambda b: b.step(ids=np.zeros((1, 2), np.int64)),
    lambda b: b.step(nstep=1.0),
    lambda b: b.step(nstep=None),
    lambda b: b.forward(ids=(0,)),
    lambda b: b.reset(keyframe=None),
    lambda b: b.set_const(ids=[0]),
    lambda b: b.jac(None, None, np.zeros((2, 3)), None),
    lambda b: b.jac(None, None, np.zeros((2, 3)), np.zeros(2, np.int64)),
    lambda b: b.jac(None, None, np.zeros((2, 3)), np.zeros(4, np.int32)[::2]),
    lambda b: b.jac(jacp=None, point=np.zeros((2, 3)), body=np.zeros(2, np.int32)),
    lambda b: b.rays([[[0, 0, 1]]] * 2, np.zeros((2, 1, 3)), np.zeros((2, 1))),
    lambda b: b.rays(np.zeros((2, 1, 3)), np.zeros((2, 1, 3)), np.zeros((2, 1)),
                     geomgroup=np.ones(6, np.int32)),
    lambda b: b.rays(np.zeros((2, 1, 3)), np.zeros((2, 1, 3)), np.zeros((2, 1)),
                     geomgroup=np.ones(5, np.uint8)),
    lambda b: b.rays(np.zeros((2, 1, 3)), np.zeros((2, 1, 3)), np.zeros((2, 1)),
                     flg_static=1),
    lambda b: b.rays(np.zeros((2, 1, 3)), np.zeros((2, 1, 3)), np.zeros((2, 1)),
                     bodyexclude=np.zeros(1, np.int64)),
])
def test_method_type_errors(batch, call):
    with pytest.raises(TypeError):
        call(batch)


def test_read_only_and_optional_arrays_pass_the_surface(model):
    b = Batch(model, 2)
    frozen = lambda a: (a.setflags(write=False), a)[1]  # noqa: E731
    body = frozen(np.ones(2, np.int32))
    # both Jacobian outputs may be omitted; body may be a read-only view
    b.jac(None, None, np.zeros((2, 3)), body)
    jacp = np.zeros((2, 3, model.nv))
    b.jac(jacp=jacp, jacr=None, point=np.zeros((2, 3)), body=body, ids=None)
    dist = np.zeros((2, 1))
    b.rays(np.tile([0.0, 0.0, 3.0], (2, 1, 1)), np.tile([0.0, 0.0, -1.0], (2, 1, 1)), dist,
           geomgroup=frozen(np.ones(6, np.uint8)), bodyexclude=frozen(np.full(1, -1, np.int32)),
           flg_static=False, ids=np.array([True, False]))
    assert dist[0, 0] > 0 and dist[1, 0] == 0  # the torso is below; sim 1 not selected
    b.step(None, 1, None)
    b.forward(None)
    b.reset(None, -1)
    b.set_const(None)


def test_properties_are_read_only(batch):
    for name in ("num_sims", "num_threads", "nstate"):
        with pytest.raises(AttributeError):
            setattr(batch, name, 1)
    assert (batch.num_sims, batch.num_threads) == (2, 2)


def test_no_instance_dict_and_no_weakref(batch):
    with pytest.raises(AttributeError):
        batch.anything = 1
    assert not hasattr(batch, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(batch)


def test_subclass(model):
    class Labelled(Batch):
        def __init__(self, model, n, label):
            super().__init__(model, n, num_threads=1)
            self.label = label  # a Python subclass gets the usual instance dict

    b = Labelled(model, 3, "x")
    assert isinstance(b, Batch) and (b.num_sims, b.label) == (3, "x")
    assert b.bind("qpos").shape == (3, model.nq)


def test_docstrings():
    assert Batch.__doc__ == CLASS_DOC
    assert Batch.nstate.__doc__ == MEMBER_DOCS["nstate"]
    for name, text in MEMBER_DOCS.items():
        if name != "nstate":
            doc = getattr(Batch, name).__doc__
            # the binding layer renders the signature first, then the text
            assert doc.split("\n\n", 1)[1] == text, name
    assert getattr(Batch, "forward").__doc__.split("\n\n", 1)[1].startswith("mj_forward for each")
    for name in ("num_sims", "num_threads"):
        assert getattr(Batch, name).__doc__ in (None, "(self) -> int"), name
