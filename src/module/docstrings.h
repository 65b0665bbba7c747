// The docstrings Python users read, kept in one place.
#ifndef SIMLOOM_MODULE_DOCSTRINGS_H_
#define SIMLOOM_MODULE_DOCSTRINGS_H_

namespace simloom::doc {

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

constexpr const char* kInit =
    R"doc(num_threads=0 uses one thread per CPU this process may run on (its affinity mask, as os.sched_getaffinity reports it, which in a container limited to a few CPUs is fewer than the machine has), clamped to num_sims; the calling thread is one of them. forward=True ends every step with mj_forward, so derived fields are current with the state.)doc";

constexpr const char* kFields =
    R"doc(Every field bind and expand accept, as a list of dicts with name, table ("mjData", "mjModel" or "mjOption"), shape (one simulation's, without the leading num_sims), dtype (native; mjtNum fields also bind as float32) and kind. mjData kinds: "view" (a native binding is a view into the state rows), "input copy" (kept per simulation, copied in where written), "derived copy" (computed by the physics, copied out after every call). mjModel and mjOption kinds: "expandable" (an input you may expand), "set_const-derived" (mj_setConst writes it from the inputs: expand the inputs and call set_const rather than writing it), "asset" (mesh, texture and other asset data: cannot be expanded, but for hfield_data with asset=True). set_const-derived is found by running mj_setConst once on a copy of the model, so a listing costs one mj_setConst.)doc";

constexpr const char* kSetTimers =
    R"doc(Clears (False) or puts back (True) MuJoCo's process-wide mjcb_time callback; returns whether it was set before.)doc";

constexpr const char* kRnePostConstraint =
    R"doc(True if every step ends, after its substeps and the mj_forward of forward=True, with mj_rnePostConstraint, which fills cfrc_ext, cfrc_int and cacc. forward and reset do not run it: reset leaves them zero, forward leaves each simulation's values from its last step.)doc";

constexpr const char* kSimulationError =
    R"doc(Simulations failed in a Batch call: MuJoCo raised an error while they ran.

str() names the first failure recorded, "sim N: <MuJoCo's message>". failed holds
every failed simulation (int64, ascending) and messages their MuJoCo texts, in the
same order. A failed simulation keeps the state it had before the call, its writes
still pending; every other simulation ran.)doc";

constexpr const char* kNstate =
    R"doc(The length of a simulation's integration state.)doc";

constexpr const char* kExpand =
    R"doc(dtype is the field's own or float32 for mjtNum fields. Asset data (mesh, texture, height field, ...) is refused, except hfield_data with asset=True: (N, nhfielddata) float32 height-field samples seeded from the model, which collisions and rays read as they are, so each simulation has its own terrain. No other field takes asset=True: other asset data has structure compiled from it (convex hulls, bounding volumes, textures uploaded once).)doc";

constexpr const char* kBind =
    R"doc(dtype is the field's own or float32 for mjtNum fields.)doc";

constexpr const char* kStep =
    R"doc(nstep mj_step calls per simulation, on one worker. ids: sorted unique ints or a bool mask. history: an optional caller-allocated (sims, nstep, nstate) array filled with each selected simulation's state after every substep, in bind("state") order; the rows of a simulation that raises are undefined. reset (ids or a mask) with state (one float64 row of nstate per reset simulation, in id order): those simulations are also reset to the given states in the same dispatch, as reset(reset, state=state) would, after their step if ids selects them too; a simulation in reset only does not step. history cannot be combined with reset. end_with_step1: finish with mj_step1 instead of the forward setting, as dm_control's Physics steps: position- and velocity-stage fields then belong to the new state, acceleration-stage ones (qacc, acceleration and force sensors) to the last substep's; simulations reset in the same call end with their reset's mj_forward.)doc";

constexpr const char* kSetConst =
    R"doc(mj_setConst for each selected simulation on its own expanded fields, from a fresh mjData. Every field it changed that was not expanded yet is expanded and recomputed in a further pass, and such a pass runs for every simulation, not only the selected ones: set_const(ids=...) can then raise for simulations outside ids (a refused expanded integer, a MuJoCo error).)doc";

constexpr const char* kReset =
    R"doc(mj_resetData, or mj_resetDataKeyframe when keyframe >= 0, then mj_forward. state: instead of a keyframe, (sims, nstate) float64 rows in bind("state") order, one per selected simulation: mj_resetData, then the row as mj_setState, then pending writes of copied fields on top, then mj_forward. The rows are copied at the call, so they may be any array, the batch's own included.)doc";

constexpr const char* kRollout =
    R"doc(Open-loop rollouts in one dispatch. ctrl: (sims, steps, nu), float64 or float32 (widened, as bind's float32 arrays are), one row per selected simulation (ids as for step). Each simulation runs `steps` control steps of nstep substeps, ctrl[i, k] as its control during step k, exactly as `steps` calls of step with ctrl written before each would run it (forward=True and rne_post_constraint apply after each control step). record: names bind accepts, "state" included, each returned as a new (sims, steps, ...) array of the field's native dtype holding the value after every control step; out: a dict of caller-allocated arrays of those shapes to fill instead (name -> array). The batch's rows and bound fields end where the last step left them, ctrl included. A simulation that raises keeps its rows as before the call and its recorded rows are undefined; the others run, then SimulationError names the failures.)doc";

constexpr const char* kStepAsync =
    R"doc(Starts step(ids, nstep, reset=, state=, end_with_step1=) and returns an AsyncStep at once, with the workers stepping while the caller runs Python. Argument and callback checks raise here. Until it finishes, every other call on the batch (step, bind, another step_async, ...) waits for it; calls are never interleaved. Arrays bound from the batch show work in progress meanwhile: read or write the rows of the simulations in flight only after wait() (or done() returned True). The step is not interrupted by Ctrl-C.)doc";

constexpr const char* kAsyncStep =
    R"doc(A step in flight. done(): whether it finished. wait(): waits for it with the GIL released and raises its SimulationError, if any (at every wait). A handle dropped without wait() loses its error; the failed simulations still keep their rows as before the step.)doc";

constexpr const char* kForward =
    R"doc(mj_forward for each selected simulation (ids as for step), its pending writes applied first, so that every derived field is current with its state.)doc";

constexpr const char* kAsyncStepDone =
    R"doc(Whether the step has finished; never waits. After True, wait() returns (or raises) at once.)doc";

constexpr const char* kAsyncStepWait =
    R"doc(Waits for the step with the GIL released, then raises its SimulationError, if any, at every call.)doc";

constexpr const char* kRays =
    R"doc(mj_ray for every ray of every simulation. pnt and vec are (num_sims, nray, 3) origins and directions in the world frame, float32 or the native dtype. dist (num_sims, nray), and the optional geomid (int32) and normal (num_sims, nray, 3), are caller-allocated and filled in place: dist is -1 and normal zero where a ray hits nothing. geomgroup is mj_ray's six-entry uint8 mask, bodyexclude one int32 body id per ray (-1 for none), and ids restricts which rows are computed.)doc";

constexpr const char* kJac =
    R"doc(mj_jac for one point per simulation. point is (num_sims, 3) in the world frame, float32 or the native dtype, and body (num_sims,) int32 is the body it moves with. jacp and jacr are caller-allocated (num_sims, 3, nv) arrays filled in place with the translational and rotational Jacobians; either may be None. ids restricts which rows are computed.)doc";

constexpr const char* kCountContacts =
    R"doc(The number of contacts of each selected simulation at its state: mj_kinematics then mj_collision, the stages contacts depend on, without the rest of a forward (as a search for a contact-free pose needs them). ncon is a caller-allocated (num_sims,) int32 array; the rows of the simulations outside ids are left as they are, and the Batch's rows do not change.)doc";

constexpr const char* kHoldLog =
    R"doc(on=True starts keeping MuJoCo's warning messages instead of printing them, process-wide; on=False ends one such request. Requests nest.)doc";

constexpr const char* kTakeHeldLog =
    R"doc(The kept warnings as (count, last text) pairs, one per kind of text (numbers aside), then forgets them.)doc";

}  // namespace simloom::doc

#endif  // SIMLOOM_MODULE_DOCSTRINGS_H_
