// The docstrings Python users read, kept in one place.
#ifndef SIMLOOM_MODULE_DOCSTRINGS_H_
#define SIMLOOM_MODULE_DOCSTRINGS_H_

// the texts every call's docstring shares: its selection and what a physics call raises
#define SIMLOOM_DOC_IDS \
  "  ids: int32/int64 (k,) sorted unique simulation indices, or a bool (num_sims,) mask;\n" \
  "    None for every simulation."
// Ordinary literals with explicit \n, because a macro body must be one logical line; the compiler
// joins them to the raw strings beside them. The last piece ends without a newline, so a docstring
// can stop right after the macro. Where a text uses it, keep the space between the closing quote
// and the macro's name: joined, the name would be read as a literal suffix and not expanded.
#define SIMLOOM_DOC_CALL_RAISES \
  "  ValueError: an argument out of range, of the wrong shape or dtype, a MuJoCo global\n" \
  "    physics callback set, or an expanded integer the index rules refuse; nothing ran.\n" \
  "  SimulationError: MuJoCo errors in simulations; `failed` (int64) names them, they keep\n" \
  "    their rows from before the call, and the others ran.\n" \
  "  KeyboardInterrupt: Ctrl-C on the main thread; the call stops between simulations.\n" \
  "  RuntimeError: called from a signal handler inside a call on this Batch."

namespace simloom::doc {

// The view and copy rules here rest on field_array in arrays.cc: a binding whose is_view() holds
// gets strides into the state rows, and another gets its own block, so a change there has to be
// matched in this text. The RuntimeError it promises for a MuJoCo error is met by SimulationError,
// which derives from it, so a handler for either class catches the failure.
constexpr const char* kBatch = R"doc(N MuJoCo simulations stepped on a C++ thread pool.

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
write, and updates no bound field.)doc";

// The clamp means that 8 threads asked for with 3 simulations come to 3, the caller and two more.
// The copy is what lets the model be edited or dropped afterwards without changing the batch, and
// it is also why an edit made later has no effect on it.
constexpr const char* kInit =
    R"doc(Copies model and makes num_sims simulations of it, each at mj_resetData's state.

Args:
  model: mujoco.MjModel; copied, so edit it before. Models with sleep enabled are
    refused: sleep bookkeeping lives outside mjtState.
  num_sims: int >= 1, the number of simulations.
  num_threads: int, the workers' threads; 0 for one per CPU this process may run on (its
    affinity mask, as os.sched_getaffinity reports it, which in a container limited to a
    few CPUs is fewer than the machine has), clamped to num_sims; the calling thread is
    one of them.
  forward: bool; True ends every step with mj_forward, so derived fields are current
    with the state.
  rne_post_constraint: bool; True ends every step with mj_rnePostConstraint (cfrc_ext,
    cfrc_int, cacc).

Raises:
  TypeError: the class mujoco.MjModel instead of a model.
  AttributeError: another object (a model's name, say), with a note on how to load a
    model.
  ValueError: num_sims < 1, a model with sleep enabled, or a model MuJoCo or the index
    rules refuse.)doc";

// The set_const-derived kind is found by running mj_setConst and not read from a fixed table, so
// it can differ from one model to the next. The kind strings are values a user may compare
// against, so a renamed kind has to change here as well.
constexpr const char* kFields =
    R"doc(Every field bind and expand accept, with its table, shape, dtype and kind.

mjData kinds: "view" (a native binding is a view into the state rows), "input copy"
(kept per simulation, copied in where written), "derived copy" (computed by the
physics, copied out after every call). mjModel and mjOption kinds: "expandable" (an
input you may expand), "set_const-derived" (mj_setConst writes it from the inputs:
expand the inputs and call set_const rather than writing it), "asset" (mesh, texture
and other asset data: cannot be expanded, but for hfield_data with asset=True).
set_const-derived is found by running mj_setConst once on a copy of the model, so a
listing costs one mj_setConst.

Returns:
  list[dict]: one per field, with name, table ("mjData", "mjModel" or "mjOption"),
  shape (one simulation's, without the leading num_sims), dtype (native; mjtNum fields
  also bind as float32) and kind.)doc";

// mjcb_time is a global of the MuJoCo library, so the switch reaches every batch in the process,
// not one. Without the callback MuJoCo's timers read zero. The returned flag lets a caller put
// back the setting it found.
constexpr const char* kSetTimers =
    R"doc(Clears (False) or puts back (True) MuJoCo's process-wide mjcb_time callback; returns whether it was set before.)doc";

// The order matters because mj_rnePostConstraint works from the accelerations and constraint
// forces already in mjData: run before the closing mj_forward, it would describe the values that
// call is about to replace. The zeros after a reset come from mj_resetData, which clears these
// arrays.
constexpr const char* kRnePostConstraint =
    R"doc(True if every step ends, after its substeps and the mj_forward of forward=True, with mj_rnePostConstraint, which fills cfrc_ext, cfrc_int and cacc. forward and reset do not run it: reset leaves them zero, forward leaves each simulation's values from its last step.)doc";

// register_errors assigns this text to __doc__ after the class is made from Python source, so the
// source itself carries no docstring. The Args must match __init__ there: failed and messages may
// be left out and default to empty, and __reduce__ passes the same three values in the same order,
// which is what makes pickling work.
constexpr const char* kSimulationError =
    R"doc(Simulations failed in a Batch call: MuJoCo raised an error while they ran.

str() names the first failure recorded, "sim N: <MuJoCo's message>". failed holds
every failed simulation (int64, ascending) and messages their MuJoCo texts, in the
same order. A failed simulation keeps the state it had before the call, its writes
still pending; every other simulation ran. It pickles, so it crosses process pools.

Args:
  message: str, the text str() gives.
  failed: the failed simulations' indices, kept as an int64 array.
  messages: their MuJoCo texts, a list of str in the order of failed.)doc";

// This is the width of a row in bind("state"), and so the last dimension that step's history and
// the state arguments must have. It is also the distance, in elements, between one simulation and
// the next in a view binding.
constexpr const char* kNstate =
    R"doc(The length of a simulation's integration state.)doc";

// The leading axis is added in front of the field's own shape, so with 8 simulations gravity is
// (8, 3) and timestep is (8,), not (8, 1). Integer fields take no float32, and their rows go
// through check_expansions before a call uses them, so a bad value written here raises at that
// call and not at the write.
constexpr const char* kExpand =
    R"doc(Per-simulation values of an mjModel or mjOption field, applied before every call.

Args:
  name: str, an mjModel field name ("body_mass", "geom_friction", ...) or an mjOption
    one ("gravity", "timestep", ...).
  dtype: None for the field's own dtype, or float32 for mjtNum fields.
  asset: bool; True only for hfield_data: (num_sims, nhfielddata) float32 height-field
    samples seeded from the model, which collisions and rays read as they are, so each
    simulation has its own terrain.

Returns:
  ndarray: (num_sims, *shape) seeded from the model; a scalar option is (num_sims,).

Raises:
  ValueError: unknown field, an mjData field, asset data (mesh, texture, height field,
    ...) without asset=True, or asset=True for another field: other asset data has
    structure compiled from it (convex hulls, bounding volumes, textures uploaded once).)doc";

// A float32 binding has to be a copy because the state rows hold doubles, and a view cannot change
// the width of an element. Writes to such an array therefore wait for the next physics call, while
// writes to a native qpos view change the state row at once.
constexpr const char* kBind =
    R"doc(An (num_sims, ...) array over an mjData field of every simulation, or their states.

Args:
  name: str, an mjData field name ("qpos", "ctrl", "sensordata", ...) or "state".
  dtype: None for the field's own dtype, or float32 for mjtNum fields (a copy).

Returns:
  ndarray: (num_sims, *shape) in MjData's layout; for "state", the (num_sims, nstate)
  float64 rows themselves. See the class's text for views and copies.

Raises:
  ValueError: unknown field (with a did-you-mean note), an mjModel field, or a dtype the
    field cannot take.)doc";

// For example, ids [0, 1] with reset [1, 2] steps simulation 0, steps and then resets 1, and only
// resets 2. state then needs two rows, the first for 1 and the second for 2, because its rows
// follow the reset ids and not the stepped ones. history is the other way round: its k counts ids,
// so 4 selected simulations with nstep 10 need (4, 10, nstate).
constexpr const char* kStep =
    R"doc(nstep mj_step calls for each selected simulation, on one worker each.

Args:
)doc" SIMLOOM_DOC_IDS R"doc(
  nstep: int >= 1, substeps per simulation.
  history: optional caller-allocated float64 (k, nstep, nstate) array, filled with each
    selected simulation's state after every substep, in bind("state") order; the rows
    of a simulation that raises are undefined. Cannot be combined with reset.
  reset: ids or a mask of simulations also reset in the same dispatch, to `state`, as
    reset(reset, state=state) would, after their step if ids selects them too; a
    simulation in reset only does not step.
  state: float64 (r, nstate) rows, one per reset simulation in id order.
  end_with_step1: bool; finish with mj_step1 instead of the forward setting, as
    dm_control's Physics steps: position- and velocity-stage fields then belong to the
    new state, acceleration-stage ones (qacc, acceleration and force sensors) to the
    last substep's; simulations reset in the same call end with their reset's
    mj_forward.

Raises:
)doc" SIMLOOM_DOC_CALL_RAISES;

// With 8 simulations, set_const(ids=[3]) first runs for 3 alone. If that changes a field not
// expanded yet, the field gains rows for all 8, and the further pass fills them for all 8, which
// is how simulation 5 can raise in a call that never named it. Once the changed fields are all
// expanded, the same call stays within its ids.
constexpr const char* kSetConst =
    R"doc(mj_setConst for each selected simulation on its own expanded fields.

Each runs from a fresh mjData. Every field it changed that was not expanded yet is
expanded and recomputed in a further pass, and such a pass runs for every simulation,
not only the selected ones: set_const(ids=...) can then raise for simulations outside
ids (a refused expanded integer, a MuJoCo error).

Args:
)doc" SIMLOOM_DOC_IDS R"doc(

Raises:
)doc" SIMLOOM_DOC_CALL_RAISES;

// The order is mj_resetData, then the given rows, then pending writes, then mj_forward.
// mj_setState writes only the state components, so the reset before it is what clears the rest of
// mjData, and the forward comes last so that derived fields reflect the writes too. Copying the
// rows at the call lets a user pass a slice of bind("state"), whose memory the reset itself
// overwrites.
constexpr const char* kReset =
    R"doc(mj_resetData (or mj_resetDataKeyframe, or given states), then mj_forward.

Pending writes of copied fields are applied on top of the reset state.

Args:
)doc" SIMLOOM_DOC_IDS R"doc(
  keyframe: int, a keyframe index, or -1 for mj_resetData.
  state: instead of a keyframe, float64 (k, nstate) rows in bind("state") order, one
    per selected simulation, put in as mj_setState after mj_resetData. The rows are
    copied at the call, so they may be any array, the batch's own included.

Raises:
)doc" SIMLOOM_DOC_CALL_RAISES;

// With steps 50 and nstep 4, each simulation runs 200 substeps but reads 50 control rows and
// records 50 values, one after every fourth substep. The first axis follows the selection: for ids
// [2, 5], row 0 of ctrl and of each result belongs to simulation 2 and row 1 to simulation 5. A
// recorded name may be missing from out, but out may not hold a name that is not recorded.
constexpr const char* kRollout =
    R"doc(Open-loop rollouts of every selected simulation in one dispatch.

Each simulation runs `steps` control steps of nstep substeps, ctrl[i, k] as its control
during step k, exactly as `steps` calls of step with ctrl written before each would run
it (forward=True and rne_post_constraint apply after each control step). The batch's
rows and bound fields end where the last step left them, ctrl included.

Args:
  ctrl: float64 or float32 (widened, as bind's float32 arrays are) (k, steps, nu), one
    row per selected simulation.
)doc" SIMLOOM_DOC_IDS R"doc(
  nstep: int >= 1, substeps per control step.
  record: names bind accepts, "state" included.
  out: optional dict name -> caller-allocated array of the returned shape and dtype, to
    fill instead; every name must be recorded.

Returns:
  dict: name -> (k, steps, *shape) array of the field's native dtype, the value after
  every control step; a simulation that raises has undefined rows.

Raises:
)doc" SIMLOOM_DOC_CALL_RAISES;

// The Raises section is written out here instead of using the shared macro, because a MuJoCo error
// cannot be known when the call returns: it comes from wait(). For a queued step the same goes for
// a refused expanded integer, since that check runs in the step's turn. Add a new error to this
// list only if it is raised before the call returns.
constexpr const char* kStepAsync =
    R"doc(Starts step(ids, nstep, reset=, state=, end_with_step1=) and returns at once.

The workers step while the caller runs Python. Until it finishes, every other call on
the batch (step, bind, ...) waits for it; calls are never interleaved. Another
step_async returns at once too, queued: the steps run in the order they were made, each
as soon as the one before ends, and a queued step's remaining checks (the expanded
fields) run in its turn and raise at its wait(). Arrays bound from the batch show work
in progress meanwhile: read or write the rows of the simulations in flight only after
wait() (or done() returned True). With as many threads as the caller's CPUs, the
workers leave one thread's place to the caller, which steps in it while it waits. The
step is not interrupted by Ctrl-C.

Args:
)doc" SIMLOOM_DOC_IDS R"doc(
  nstep: int >= 1, substeps per simulation.
  reset: as for step.
  state: as for step.
  end_with_step1: as for step.

Returns:
  AsyncStep: the step in flight; its wait() raises the step's SimulationError, or a
  queued step's refused check.

Raises:
  ValueError: an argument or callback check failed; nothing started.
  KeyboardInterrupt: Ctrl-C while waiting for another thread's call on this Batch.
  RuntimeError: called from a signal handler inside a call on this Batch.)doc";

// A fork carries over only the thread that called it, so the workers running the step do not exist
// in the child and the step could never finish there. That is why wait() raises in the child
// instead of blocking.
constexpr const char* kAsyncStep =
    R"doc(A step in flight, from Batch.step_async: done() polls it, wait() waits for it.

A handle dropped without wait() loses its error; the failed simulations still keep
their rows as before the step. In a process forked while the step was in flight, the
step belongs to the parent: wait() raises a SimulationError naming its simulations.)doc";

// Unlike step, this does not advance the state: mj_forward computes from positions and velocities
// without integrating them. Unlike rays and jac, it consumes the pending writes and copies bound
// fields out, so it is the call to make after editing state when current derived fields are
// wanted.
constexpr const char* kForward =
    R"doc(mj_forward for each selected simulation, its pending writes applied first.

Every derived field is then current with its state.

Args:
)doc" SIMLOOM_DOC_IDS R"doc(

Raises:
)doc" SIMLOOM_DOC_CALL_RAISES;

// True means finished, not succeeded: a step whose simulations failed also reports True, and the
// error shows only when wait() is called. Once it is True, the rows the step worked on may be read
// and written.
constexpr const char* kAsyncStepDone =
    R"doc(Whether the step has finished; never waits.

Returns:
  bool: True once it finished; wait() then returns (or raises) at once.)doc";

// Releasing the GIL lets other Python threads run during the wait. The error is kept in the handle
// and raised again by a second wait(), so catching it once does not clear it. After a
// KeyboardInterrupt the step is still running, so its rows must be left alone until a later wait()
// returns or done() is True.
constexpr const char* kAsyncStepWait =
    R"doc(Waits for the step with the GIL released.

Raises:
  SimulationError: MuJoCo errors in the step's simulations (at every call), or a step
    that was in flight when this process forked, naming all of its simulations.
  KeyboardInterrupt: Ctrl-C on the main thread; the step stays in flight, and wait()
    can be called again.)doc";

// The arrays are sized by num_sims and not by the selection, unlike step's history: with 8
// simulations, ids [2, 5] and 100 rays, dist is (8, 100) and only rows 2 and 5 are written. mj_ray
// measures distance in lengths of vec, so a surface 4 units away along a vec of length 2 gives 2;
// pass unit vectors to get world distances. The text after the ids macro opens with a space
// because the macro ends without one.
constexpr const char* kRays =
    R"doc(mj_ray for every ray of every selected simulation, against its own geometry.

A query: it runs only the stages it needs, consumes no pending write and updates no
bound field.

Args:
  pnt: float64 or float32 (num_sims, nray, 3) ray origins in the world frame.
  vec: float64 or float32 (num_sims, nray, 3) ray directions.
  dist: caller-allocated float64 (num_sims, nray), filled with each hit's distance
    along vec, -1 where the ray hits nothing.
  geomid: optional caller-allocated int32 (num_sims, nray), the geom hit, -1 for none.
  normal: optional caller-allocated float64 (num_sims, nray, 3), the surface normal at
    the hit, zero for none.
  geomgroup: optional uint8 (6,), mj_ray's group mask.
  flg_static: bool, whether static geoms count.
  bodyexclude: optional int32 (num_sims, nray) body ids to skip, -1 for none.
)doc" SIMLOOM_DOC_IDS R"doc( Unselected rows are left as they are.

Raises:
  ValueError: an array of the wrong shape, dtype or layout.)doc";

// Rows are indexed by simulation number, as for rays, so point and body need an entry for
// unselected simulations as well. mj_jac reads the motion axes that mj_comPos fills after
// mj_kinematics, so those two stages are the part of the pipeline it depends on. Each output is 3
// by nv, one column per degree of freedom.
constexpr const char* kJac =
    R"doc(mj_jac for one point per selected simulation, at its own state and geometry.

A query, as rays is.

Args:
  jacp: caller-allocated float64 (num_sims, 3, nv), filled with the translational
    Jacobian; or None.
  jacr: caller-allocated float64 (num_sims, 3, nv), filled with the rotational
    Jacobian; or None.
  point: float64 or float32 (num_sims, 3), a point in the world frame.
  body: int32 (num_sims,), the body the point moves with.
)doc" SIMLOOM_DOC_IDS R"doc( Unselected rows are left as they are.

Raises:
  ValueError: an array of the wrong shape, dtype or layout, or a body out of range.)doc";

// mj_kinematics has to come first because mj_collision reads the geom poses it computes. ncon is
// indexed by simulation number: with ids [1, 3] and 4 simulations, entries 1 and 3 are filled, and
// 0 and 2 keep what the caller put there, so preset them if the whole array is read afterwards.
constexpr const char* kCountContacts =
    R"doc(The number of contacts of each selected simulation at its state.

mj_kinematics then mj_collision, the stages contacts depend on, without the rest of a
forward (as a search for a contact-free pose needs them). The Batch's rows do not change.

Args:
  ncon: caller-allocated int32 (num_sims,), filled for the selected simulations; the
    others' entries are left as they are.
)doc" SIMLOOM_DOC_IDS R"doc(

Raises:
)doc" SIMLOOM_DOC_CALL_RAISES;

// Each on=True needs its own on=False: after on, on, off the messages are still kept, and only a
// second off lets them print again. A caller that can fail in between should end its request in a
// finally block.
constexpr const char* kHoldLog =
    R"doc(on=True starts keeping MuJoCo's warning messages instead of printing them, process-wide; on=False ends one such request. Requests nest.)doc";

// Two warnings that differ only in a number, such as a time, make one pair with count 2 and the
// text of the later one. Because taking them also forgets them, a second call straight afterwards
// returns only what arrived in between.
constexpr const char* kTakeHeldLog =
    R"doc(The kept warnings as (count, last text) pairs, one per kind of text (numbers aside), then forgets them.)doc";

}  // namespace simloom::doc

#undef SIMLOOM_DOC_IDS
#undef SIMLOOM_DOC_CALL_RAISES

#endif  // SIMLOOM_MODULE_DOCSTRINGS_H_
