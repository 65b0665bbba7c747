// Functions libmujoco exports without declaring them in its public headers.
// They are looked up at import rather than linked, so that a libmujoco without
// one fails the import with a sentence naming it instead of dlopen's
// "undefined symbol".
#ifndef SIMLOOM_REGISTRY_MUJOCO_EXPORTS_H_
#define SIMLOOM_REGISTRY_MUJOCO_EXPORTS_H_

#include <string>

#include <mujoco/mujoco.h>

namespace simloom {

// MuJoCo's own reference check, the one its loader runs on a binary model:
// the error text, or null for a model it accepts
using ValidateReferences = const char* (*)(const mjModel* m);

// null if the loaded libmujoco does not export it
ValidateReferences mujoco_validate_references() noexcept;

// at import: throws std::runtime_error with missing_export_text for the first
// export this libmujoco lacks
void require_mujoco_exports();

// the address of libmujoco's export `name`, or null
void* find_mujoco_export(const char* name) noexcept;

// one line: which export is missing from which libmujoco
std::string missing_export_text(const char* name);

}  // namespace simloom

#endif  // SIMLOOM_REGISTRY_MUJOCO_EXPORTS_H_
