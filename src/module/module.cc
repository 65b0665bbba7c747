// The extension module: import-time work and the Python surface of Batch.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "batch/batch.h"
#include "trap/held_log.h"
#include "trap/trap.h"
#include "calls/calls.h"
#include "calls/step_async.h"
#include "fields/fields.h"
#include "module/arrays.h"
#include "module/docstrings.h"
#include "module/errors.h"
#include "module/pickle.h"
#include "module/python_host.h"
#include "module/surface.h"
#include "registry/mujoco_exports.h"
#include "calls/dispatch.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace simloom {

namespace {

// Struct layouts such as mjModel's are compiled in from the header, so a library of another
// version could place fields at other offsets. Any difference is refused, newer or older: 330
// against 331 raises.
void check_mujoco_version() {
  if (mj_version() != mjVERSION_HEADER) {
    throw std::runtime_error("simloom was built against MuJoCo " +
                             std::to_string(mjVERSION_HEADER) + " but " +
                             std::to_string(mj_version()) + " is installed");
  }
}

// an MjData, MjSpec, ... has an _address too, of memory that is no mjModel
void refuse_other_mujoco_types(const nb::object& model) {
  // The type's own module name is used, so an instance of a class defined outside the mujoco
  // package passes through here and is judged by its _address in construct.
  nb::handle type = model.type();
  std::string module = nb::cast<std::string>(type.attr("__module__"));
  // rfind with position 0 is a starts-with test. The dot matters: "mujoco._structs" matches, while
  // a separate package called "mujoco_tools" does not.
  if (module != "mujoco" && module.rfind("mujoco.", 0) != 0) return;
  nb::object mj_model = nb::module_::import_("mujoco").attr("MjModel");
  if (PyObject_IsInstance(model.ptr(), mj_model.ptr()) == 1) return;
  throw nb::type_error(("model must be a mujoco.MjModel, not " + module + "." +
                        nb::cast<std::string>(type.attr("__qualname__")))
                           .c_str());
}

constexpr const char* kModelHint =
    "model must be a mujoco.MjModel, such as mujoco.MjModel.from_xml_path(path) or "
    "simloom.models.load(name) gives";

// the attribute's own error, as it was, with a note that says what a model is
nb::object model_address(const nb::object& model) {
  // Passing mujoco.MjModel itself instead of an instance is caught first, because looking up
  // _address on a class can return the property object rather than raise.
  if (PyType_Check(model.ptr())) {
    throw nb::type_error((std::string(kModelHint) + ", not the class " +
                          nb::cast<std::string>(model.attr("__qualname__")))
                             .c_str());
  }
  try {
    return nb::getattr(model, "_address");
  } catch (nb::python_error& e) {
    // Only a missing attribute gets the note; an error of another type passes unchanged.
    // Exceptions have add_note from Python 3.11 on, so older versions raise without the hint.
    if (e.matches(PyExc_AttributeError) && nb::hasattr(e.value(), "add_note")) {
      e.value().attr("add_note")(std::string(kModelHint) + ", not " +
                                 nb::cast<std::string>(model.type().attr("__qualname__")));
    }
    // Rethrows the same exception object, so its type, message and traceback survive along with
    // the added note.
    throw;
  }
}

// Serves as __init__: nanobind has allocated the storage and the Batch is built in place. The
// argument checks that need Python all run before the interpreter lock is released.
void construct(Batch* self, nb::object model, int32_t num_sims, int32_t num_threads,
               bool forward, bool rne_post_constraint) {
  if (num_sims < 1) throw std::invalid_argument("num_sims must be >= 1");
  refuse_other_mujoco_types(model);
  uint64_t address = 0;
  {
    // attr lives in this inner block so that its reference is dropped while the interpreter lock
    // is still held.
    nb::object attr = model_address(model);
    // Fails for a value that is no integer, is negative, or exceeds 64 bits; address is used only
    // after a successful cast.
    if (!nb::try_cast<uint64_t>(attr, address)) {
      throw nb::type_error("model._address must be an unsigned 64-bit integer");
    }
  }
  // filling millions of rows takes seconds: other threads run meanwhile
  nb::gil_scoped_release release;
  // The model parameter keeps the memory at address alive throughout. Parameters are destroyed
  // after locals, so release has taken the interpreter lock back before the model reference is
  // dropped.
  new (self) Batch(static_cast<uintptr_t>(address), num_sims, num_threads, forward,
                   rne_post_constraint);
}

// NumPy's name for the requested dtype, then the field's rule for it. numpy.dtype
// runs arbitrary Python (a dtype argument's __index__, a subclass), so callers
// resolve it before they take CallMutex; the field tables never change after
// construction and need no lock
bool requested_float32(const FieldInfo& f, const nb::object& dtype) {
  // None asks for the field's own type, so NumPy is not consulted.
  if (dtype.is_none()) return false;
  // Normalizes whatever NumPy accepts: "f4", numpy.float32 and numpy.dtype("float32") all end up
  // with the name "float32".
  nb::object np_dtype = nb::module_::import_("numpy").attr("dtype")(dtype);
  std::string name = nb::cast<std::string>(np_dtype.attr("name"));
  // NumPy names both byte orders alike; the arrays are native
  if (!nb::cast<bool>(np_dtype.attr("isnative"))) {
    // On a little-endian machine ">f4" also has the name "float32", so the name alone would let it
    // through; the message prints the dtype's string, which shows the byte order.
    throw std::invalid_argument(std::string(f.name) + " cannot be " +
                                nb::cast<std::string>(nb::str(np_dtype)));
  }
  return resolve_dtype(f, name.c_str());
}

// Must match the start of the message that lookup_field raises for a name in neither table. If the
// two drift apart, lookup_named rethrows the plain error and the hint disappears.
constexpr const char* kUnknownField = "unknown field ";

// a name that neither table knows raises the ValueError of lookup_field with a
// note naming the nearest names of the table searched, by the rule the CLI's
// hints use (simloom._suggest)
[[noreturn]] void raise_with_hint(const std::invalid_argument& e, const std::string& name,
                                  const FieldTable& table, bool with_state) {
  nb::list names;
  for (const auto& entry : table) names.append(nb::str(entry.first.c_str()));
  // "state" is no entry of the data table, yet bind accepts it, so it has to be added for a near
  // miss such as "stat" to find it.
  if (with_state) names.append(nb::str("state"));
  nb::object near = nb::module_::import_("simloom._suggest").attr("nearest")(name, names);
  // With nothing close enough the C++ exception goes on as it is; nanobind turns
  // std::invalid_argument into ValueError.
  if (nb::len(near) == 0) throw e;
  // The exception object is built by hand because a note can only be attached to an instance,
  // before it is raised.
  nb::object error = nb::handle(PyExc_ValueError)(e.what());
  if (nb::hasattr(error, "add_note")) {  // Python 3.11 and later
    nb::object joined = nb::str(", ").attr("join")(near);
    error.attr("add_note")(nb::str("did you mean {}?").attr("format")(joined));
  }
  // Makes the prepared object the current Python error; nb::python_error then captures it from the
  // interpreter.
  PyErr_SetObject(PyExc_ValueError, error.ptr());
  throw nb::python_error();
}

const FieldInfo& lookup_named(const Batch& b, TableKind which, const std::string& name) {
  try {
    return b.lookup(which, name);
  } catch (const std::invalid_argument& e) {
    // Any message with another beginning is rethrown untouched; only an unknown name is worth a
    // spelling suggestion.
    if (std::string(e.what()).rfind(kUnknownField, 0) != 0) throw;
    const bool data = which == TableKind::Data;
    raise_with_hint(e, name, data ? b.data_fields() : b.model_fields(), data);
  }
}

nb::object bind(Batch& b, const std::string& name, nb::object dtype) {
  if (name == "state") {
    // The state rows come in one type only, so any explicit dtype is refused, whatever it names.
    if (!dtype.is_none()) throw std::invalid_argument("state cannot be float32");
    auto lock = lock_attached(b);
    return state_array(b);
  }
  const FieldInfo& f = lookup_named(b, TableKind::Data, name);
  // Runs before lock_attached because it can execute arbitrary Python, which must not happen while
  // this Batch is locked.
  bool float32 = requested_float32(f, dtype);
  auto lock = lock_attached(b);
  // The returned array is built before lock goes out of scope, so binding the field and wrapping
  // its memory happen under one hold of the lock.
  return field_array(b, b.bind(f, float32, CallLock(b, lock)));
}

// Follows the order of bind, on the model table: look up the name, resolve the dtype, then lock.
// asset is handed on for Batch::expand to judge.
nb::object expand(Batch& b, const std::string& name, nb::object dtype, bool asset) {
  const FieldInfo& f = lookup_named(b, TableKind::Model, name);
  bool float32 = requested_float32(f, dtype);
  auto lock = lock_attached(b);
  return field_array(b, b.expand(f, float32, asset, CallLock(b, lock)));
}

void py_step(Batch& b, std::optional<IdsArray> ids, int32_t nstep,
             std::optional<AnyArray> history, std::optional<IdsArray> reset_ids,
             std::optional<AnyArray> state, bool end_with_step1) {
  // Each OptionalView is a temporary that lives until the end of this full expression, so the
  // views stay valid for the whole of step.
  step(b, OptionalView(ids).get(), nstep, OptionalView(history).get(),
       OptionalView(reset_ids).get(), OptionalView(state).get(), end_with_step1);
}

void py_forward(Batch& b, std::optional<IdsArray> ids) { forward(b, OptionalView(ids).get()); }

void py_reset(Batch& b, std::optional<IdsArray> ids, int32_t keyframe,
              std::optional<AnyArray> state) {
  reset(b, OptionalView(ids).get(), keyframe, OptionalView(state).get());
}

std::shared_ptr<AsyncStep> py_step_async(Batch& b, std::optional<IdsArray> ids, int32_t nstep,
                                         std::optional<IdsArray> reset_ids,
                                         std::optional<AnyArray> state, bool end_with_step1) {
  // These temporaries die when step_async returns, which may be before the step has finished, so
  // the running step must not keep pointers to the OptionalView objects.
  return step_async(b, OptionalView(ids).get(), nstep, OptionalView(reset_ids).get(),
                    OptionalView(state).get(), end_with_step1);
}

// one recorded name: the field (none for "state") and its array, the caller's
// from out or a new one
struct Recorded {
  std::string name;
  // Points into the Batch's data table, whose entries keep their addresses for the table's life.
  const FieldInfo* field;
  nb::object array;
};

Recorded recorded_array(const Batch& b, const std::string& name, int64_t sims, int64_t steps,
                        const std::optional<nb::dict>& out) {
  // "state" has no descriptor, so f is null from here on and each use has to allow for it.
  const FieldInfo* f = name == "state" ? nullptr : &b.lookup(TableKind::Data, name);
  if (f && f->elem_type == ElemType::Unsupported) {
    throw std::invalid_argument(name + " cannot be recorded");
  }
  // The caller's object is returned without a look at its type; py_rollout checks later that it is
  // an array.
  if (out && out->contains(name.c_str())) return {name, f, (*out)[name.c_str()]};
  nb::list shape;
  for (int64_t extent : rollout_shape(b, f, sims, steps)) shape.append(extent);
  const char* dtype = dtype_name(f ? f->elem_type : ElemType::Float64);
  // numpy.empty does not clear the memory, so the new array holds arbitrary values until the
  // rollout writes to it.
  nb::object array = nb::module_::import_("numpy").attr("empty")(nb::tuple(shape), dtype);
  return {name, f, array};
}

nb::dict py_rollout(Batch& b, AnyArray ctrl, std::optional<IdsArray> ids, int32_t nstep,
                    std::vector<std::string> record, std::optional<nb::dict> out) {
  // Parsed first because the number of selected simulations sizes the arrays made below.
  Selection selection = parse_ids(b.num_sims(), OptionalView(ids).get());
  ArrayView c = view_of(ctrl);
  // The step count is the middle axis: ctrl of shape (8, 100, 3) gives 100. Any other rank gives
  // 0, so shape[1] is read only where three axes exist.
  const int64_t steps = c.ndim == 3 ? c.shape[1] : 0;
  std::vector<Recorded> arrays;
  for (const std::string& name : record) {
    for (const Recorded& r : arrays) {
      // A repeated name would need two outputs but has one key in the result dict, and with out
      // both would share one array.
      if (r.name == name) throw std::invalid_argument("record names " + name + " twice");
    }
    arrays.push_back(recorded_array(b, name, selection.count(b.num_sims()), steps, out));
  }
  // an out array that record does not name would be left as it was, silently
  if (out) {
    for (auto [key, value] : *out) {
      // Keys are compared by their str() text, so a key that is no string is reported in the same
      // message rather than failing a cast.
      std::string name = nb::str(key).c_str();
      if (std::find(record.begin(), record.end(), name) == record.end()) {
        throw std::invalid_argument("out names " + name + ", which record does not: add it to "
                                    "record or leave it out of out");
      }
    }
  }
  // the views borrow shapes and strides from `held`, which lives for the call
  std::vector<AnyArray> held(arrays.size());
  // held already has its final size and arrays no longer grows, so the borrowed shapes, strides
  // and name pointers in outputs stay put while outputs itself is filled.
  std::vector<RolloutOutput> outputs;
  for (size_t i = 0; i < arrays.size(); ++i) {
    if (!nb::try_cast<AnyArray>(arrays[i].array, held[i])) {
      throw std::invalid_argument("out[" + arrays[i].name + "] must be an array");
    }
    outputs.push_back({arrays[i].field, arrays[i].name.c_str(), view_of(held[i])});
  }
  rollout(b, c, selection, nstep, outputs);
  nb::dict result;
  // Arrays supplied through out come back as the same Python objects, not copies; the keys follow
  // the order of record.
  for (const Recorded& r : arrays) result[r.name.c_str()] = r.array;
  return result;
}

void py_set_const(Batch& b, std::optional<IdsArray> ids) { set_const(b, OptionalView(ids).get()); }

void py_preflight(Batch& b, std::optional<IdsArray> ids) {
  preflight_only(b, OptionalView(ids).get());
}

void py_rays(Batch& b, AnyArray pnt, AnyArray vec, AnyArray dist, std::optional<AnyArray> geomid,
             std::optional<AnyArray> normal, std::optional<GroupArray> geomgroup, bool flg_static,
             std::optional<IndexArray> bodyexclude, std::optional<IdsArray> ids) {
  ArrayView p = view_of(pnt), v = view_of(vec), d = view_of(dist);
  // Named locals rather than temporaries: RayArgs carries what get() returns, so the wrappers have
  // to outlive the call to rays.
  OptionalView g(geomid), n(normal), gg(geomgroup), be(bodyexclude), sel(ids);
  rays(b, RayArgs{p, v, d, g.get(), n.get(), gg.get(), flg_static, be.get(), sel.get()});
}

void py_jac(Batch& b, std::optional<AnyArray> jacp, std::optional<AnyArray> jacr, AnyArray point,
            IndexArray body, std::optional<IdsArray> ids) {
  // jacp and jacr may each be None, but the binding gives them no default, so a caller must state
  // which one to leave out.
  OptionalView p(jacp), r(jacr), sel(ids);
  jac(b, p.get(), r.get(), view_of(point), view_of(body), sel.get());
}

void py_count_contacts(Batch& b, AnyArray ncon, std::optional<IdsArray> ids) {
  count_contacts(b, view_of(ncon), OptionalView(ids).get());
}

}  // namespace

}  // namespace simloom

// Runs once at import. An exception from the checks makes the import fail before any class is
// registered.
NB_MODULE(_bindings, m) {
  using namespace simloom;
  // Silences nanobind's report of objects still alive when the interpreter exits.
  nb::set_leak_warnings(false);
  install_trap_handler();
  install_python_host();
  // Comes before the export lookup, so a wrong MuJoCo version is reported as such and not as a
  // missing symbol.
  check_mujoco_version();
  require_mujoco_exports();
  register_errors(m);

  nb::class_<Batch> batch(m, "Batch", doc::kBatch);
  // noconvert stops nanobind from making a converted temporary of an array; results written to
  // such a copy would never reach the caller's array. none() lets None through to the
  // std::optional parameters. On step_async, keep_alive<0, 1> makes the returned AsyncStep hold a
  // reference to the Batch, which therefore cannot be freed while the handle exists.
  batch
      .def("__init__", &construct, "model"_a, "num_sims"_a, "num_threads"_a = 0,
           "forward"_a = false, nb::kw_only(), "rne_post_constraint"_a = false, doc::kInit)
      .def_prop_ro("num_sims", [](const Batch& b) { return b.num_sims(); })
      .def_prop_ro("num_threads", [](const Batch& b) { return b.num_threads(); })
      .def_prop_ro("rne_post_constraint", [](const Batch& b) { return b.rne_post_constraint(); },
                   doc::kRnePostConstraint)
      .def_prop_ro("nstate", [](const Batch& b) { return b.nstate(); }, doc::kNstate)
      .def("bind", &bind, "name"_a, "dtype"_a.none() = nb::none(), doc::kBind)
      .def("expand", &expand, "name"_a, "dtype"_a.none() = nb::none(), nb::kw_only(),
           "asset"_a = false, doc::kExpand)
      .def("step", &py_step, "ids"_a.noconvert().none() = nb::none(), "nstep"_a = 1,
           "history"_a.noconvert().none() = nb::none(), nb::kw_only(),
           "reset"_a.noconvert().none() = nb::none(), "state"_a.noconvert().none() = nb::none(),
           "end_with_step1"_a = false, doc::kStep)
      .def("step_async", &py_step_async, "ids"_a.noconvert().none() = nb::none(), "nstep"_a = 1,
           nb::kw_only(), "reset"_a.noconvert().none() = nb::none(),
           "state"_a.noconvert().none() = nb::none(), "end_with_step1"_a = false,
           nb::keep_alive<0, 1>(), doc::kStepAsync)
      .def("rollout", &py_rollout, "ctrl"_a.noconvert(), nb::kw_only(),
           "ids"_a.noconvert().none() = nb::none(), "nstep"_a = 1,
           "record"_a = std::vector<std::string>{"qpos", "qvel"}, "out"_a.none() = nb::none(),
           doc::kRollout)
      .def("forward", &py_forward, "ids"_a.noconvert().none() = nb::none(), doc::kForward)
      .def("reset", &py_reset, "ids"_a.noconvert().none() = nb::none(), "keyframe"_a = -1,
           nb::kw_only(), "state"_a.noconvert().none() = nb::none(), doc::kReset)
      .def("set_const", &py_set_const, "ids"_a.noconvert().none() = nb::none(), doc::kSetConst)
      // for simloom.distributed: a sharded call is checked on every shard before it runs
      .def("_preflight", &py_preflight, "ids"_a.noconvert().none() = nb::none())
      .def("rays", &py_rays, "pnt"_a.noconvert(), "vec"_a.noconvert(), "dist"_a.noconvert(),
           "geomid"_a.noconvert().none() = nb::none(), "normal"_a.noconvert().none() = nb::none(),
           "geomgroup"_a.noconvert().none() = nb::none(), "flg_static"_a = true,
           "bodyexclude"_a.noconvert().none() = nb::none(),
           "ids"_a.noconvert().none() = nb::none(), doc::kRays)
      .def("jac", &py_jac, "jacp"_a.noconvert().none(), "jacr"_a.noconvert().none(),
           "point"_a.noconvert(), "body"_a.noconvert(), "ids"_a.noconvert().none() = nb::none(),
           doc::kJac)
      .def("count_contacts", &py_count_contacts, "ncon"_a.noconvert(),
           "ids"_a.noconvert().none() = nb::none(), doc::kCountContacts);
  // Has no __init__, so Python cannot construct one and gets it from Batch.step_async, which
  // returns it as a shared_ptr.
  nb::class_<AsyncStep>(m, "AsyncStep", doc::kAsyncStep)
      .def("done", &AsyncStep::done, doc::kAsyncStepDone)
      .def("wait", &AsyncStep::wait, doc::kAsyncStepWait);
  // These two add methods to the class object made above, so they need batch itself; the def_
  // calls after them register on the module.
  add_pickling(batch);
  def_field_listing(batch);
  def_timers(m);
  def_pool_counters(m);
  def_model_watch(m);
  // MuJoCo's warnings kept instead of printed (simloom.logs)
  m.def("hold_log", &hold_log, "on"_a, doc::kHoldLog);
  m.def("take_held_log", &take_held_log, doc::kTakeHeldLog);
}
