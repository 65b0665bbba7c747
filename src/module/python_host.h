// The Python boundary of a call: the interpreter lock released while a call
// waits or runs, the interpreter's main thread, and Ctrl-C turned into the
// exception Python's own handler raises.
#ifndef SIMLOOM_MODULE_PYTHON_HOST_H_
#define SIMLOOM_MODULE_PYTHON_HOST_H_

namespace simloom {

// at import, attached: looks up the main thread and installs the core's hooks
// (workers/host.h)
void install_python_host();

}  // namespace simloom

#endif  // SIMLOOM_MODULE_PYTHON_HOST_H_
