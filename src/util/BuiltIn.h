// SPDX-License-Identifier: MIT
// Constants embedded at build time: when the program was built, from which commit, and where it installs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace BuiltIn {
extern const int64_t CompileTime;  // seconds since the Unix epoch
extern const char* const GitCommitHash; // empty outside a git checkout
extern const char* const Version; // the project's version, 1.0.0
// The package's settings directory, and the unit's working directory, whose ../config leads there.
extern const char* const ConfigDir;
extern const char* const UnitWorkingDir;
// The installed face models: the first place looked at when "faceEngine.dataPath" is empty.
extern const char* const ModelsDir;
// Where scripts/setup.d/models.sh installs them: the second place looked at.
extern const char* const SetupModelsDir;

// The face models this build was made for: where they come from and each file's SHA-256
// (packaging/models.sha256, which the set-up script and the package build check too).
struct ModelFile {
    const char* name;
    const char* sha256; // lower-case hexadecimal
};
extern const char* const ModelsSource;
extern const ModelFile ModelFiles[];
extern const size_t ModelFileCount;
} // namespace BuiltIn
