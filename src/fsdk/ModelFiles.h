// SPDX-License-Identifier: MIT
// Where the face models are when no directory is configured, and whether they are the ones this build was
// made for.
#pragma once

#include <string>
#include <vector>

namespace fsdk {

// The directories looked at, in order, when "faceEngine.dataPath" is empty:
// the build's own (the package's, <prefix>/share/biometryservice/models), then
// the one scripts/setup.d/models.sh installs into. A build configured for the
// package's prefix thus runs from its build tree on a machine set up by the script.
std::vector<std::string> defaultModelDirectories();
// The same as one text for people: "A, then B".
std::string defaultModelDirectoriesText();

// Whether dir holds every model file the engine loads, each a readable regular file.
bool holdsModels(const std::string& dir);

// The face models' directory: dataPath when it is not empty; else the first
// default directory that holds every model; else the first default directory,
// so that the engine's error names the place the models were expected.
std::string modelDirectory(const std::string& dataPath);

// One model file of this build compared with what dir holds.
struct ModelFileCheck {
    std::string name;
    std::string expectedSha256;
    std::string sha256; // of the file found; empty when it could not be read
    std::string readError; // why it could not be read; empty when it was
    bool matches() const { return readError.empty() && sha256 == expectedSha256; }
};

// Each model file this build was made for (packaging/models.sha256), as found under dir.
std::vector<ModelFileCheck> checkModelFiles(const std::string& dir);

} // namespace fsdk
