// SPDX-License-Identifier: MIT
// Constants embedded at build time: when the program was built and from which commit.
#pragma once

#include <cstdint>

namespace BuiltIn {
extern const int64_t CompileTime;  // seconds since the Unix epoch
extern const char* const GitCommitHash; // empty outside a git checkout
} // namespace BuiltIn
