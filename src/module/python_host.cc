#include "module/python_host.h"

#include <Python.h>
#include <pthread.h>

#include <exception>

#include <nanobind/nanobind.h>

#include "module/errors.h"
#include "workers/host.h"

namespace simloom {

namespace {

unsigned long main_thread_id = 0;
bool main_thread_known = false;

// the interpreter's main thread; without it calls are simply never interruptible
void remember_main_thread() {
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
  PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
  if (ident && PyLong_Check(ident)) {
    main_thread_id = PyLong_AsUnsignedLong(ident);
    main_thread_known = !PyErr_Occurred();
  }
  Py_XDECREF(ident);
  Py_XDECREF(main);
  Py_XDECREF(threading);
  PyErr_Clear();
}

// in a forked child the thread that forked is the main thread, as the
// interpreter sees it after a fork
void main_thread_is_this_one() {
  if (main_thread_known) main_thread_id = PyThread_get_thread_ident();
}

bool on_main_thread() { return main_thread_known && PyThread_get_thread_ident() == main_thread_id; }

void* detach() { return PyEval_SaveThread(); }

void attach(void* token) { PyEval_RestoreThread(static_cast<PyThreadState*>(token)); }

// the user's handlers run where the call waits; what one raises stays set on
// this thread (which runs no Python until the call returns) for interrupted
bool run_handlers(void* token) {
  attach(token);
  const bool raised = PyErr_CheckSignals() != 0;
  (void)detach();  // the same thread state as token
  return raised;
}

void interrupted(const CallInterrupt::Outcome& outcome) {
  if (outcome.raised && PyErr_Occurred()) throw PythonErrorAlreadySet();
  // signals that came after the last wait ran the handlers
  if (PyErr_CheckSignals() != 0) throw PythonErrorAlreadySet();
  // work is only abandoned for a handler that raised: never report it done
  if (outcome.abandoned || outcome.raised) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw PythonErrorAlreadySet();
  }
}

void discard_error() {
  if (PyErr_Occurred()) PyErr_Clear();
}

}  // namespace

void install_python_host() {
  remember_main_thread();
  static const bool registered = pthread_atfork(nullptr, nullptr, main_thread_is_this_one) == 0;
  (void)registered;
  // a call that ran Python's SIGINT handler raises what the handler raised
  nanobind::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const PythonErrorAlreadySet&) {
    }
  });
  Host hooks;
  hooks.detach = detach;
  hooks.attach = attach;
  hooks.on_main_thread = on_main_thread;
  hooks.run_signal_handlers = run_handlers;
  hooks.interrupted = interrupted;
  hooks.discard_error = discard_error;
  set_host(hooks);
}

}  // namespace simloom
