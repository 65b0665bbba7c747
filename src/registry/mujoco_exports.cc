/*
 * Finds functions in the libmujoco already loaded in the process, starting from the address of
 * mj_version, a symbol this module links against. That address gives the library's path, the path
 * a handle, and the handle the export. Handle and function pointer are cached on first use, a null
 * result included, so a failed lookup is not retried.
 */
#include "registry/mujoco_exports.h"

#include <dlfcn.h>

#include <stdexcept>

namespace simloom {

namespace {

constexpr const char* kValidateReferences = "mj_validateReferences";

// the libmujoco this module runs with: the one that holds mj_version. It may
// sit in another module's local scope, which RTLD_DEFAULT does not search
void* mujoco_library() noexcept {
  static void* const handle = [] () -> void* {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&mj_version), &info) == 0 || !info.dli_fname) return nullptr;
    // RTLD_NOLOAD returns a handle only if the library is already loaded, so this cannot bring in
    // a second copy with its own globals.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }();
  return handle;
}

std::string mujoco_path() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&mj_version), &info) == 0 || !info.dli_fname) {
    return "libmujoco";
  }
  return info.dli_fname;
}

}  // namespace

void* find_mujoco_export(const char* name) noexcept {
  void* library = mujoco_library();
  return library ? dlsym(library, name) : nullptr;
}

ValidateReferences mujoco_validate_references() noexcept {
  static const ValidateReferences found =
      reinterpret_cast<ValidateReferences>(find_mujoco_export(kValidateReferences));
  return found;
}

std::string missing_export_text(const char* name) {
  return "simloom needs " + std::string(name) + " from libmujoco " + mj_versionString() +
         ", but " + mujoco_path() + " does not export it: install the MuJoCo release simloom "
         "was built for";
}

void require_mujoco_exports() {
  if (!mujoco_validate_references()) throw std::runtime_error(missing_export_text(kValidateReferences));
}

}  // namespace simloom
