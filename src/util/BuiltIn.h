// SPDX-License-Identifier: MIT
// Constants embedded at build time: when the program was built, from which commit, and where it installs.
#pragma once

#include <cstdint>

namespace BuiltIn {
extern const int64_t CompileTime;  // seconds since the Unix epoch
extern const char* const GitCommitHash; // empty outside a git checkout
// The installed face models: the default of "faceEngine.dataPath".
extern const char* const ModelsDir;
} // namespace BuiltIn
