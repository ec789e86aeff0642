// SPDX-License-Identifier: MIT
// The default places of the face models and the check of their SHA-256.
#include "ModelFiles.h"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include "BuiltIn.h"
#include "Networks.h"
#include "filehash.h"

namespace fsdk {

// Finds the face model directory and compares its files with this build's recorded SHA-256
// digests. The default list (built-in first, the setup directory only when it differs) feeds both
// the text for people and modelDirectory. modelDirectory prefers a configured path, then the first
// default that holds every model file Networks loads. checkModelFiles hashes each file of the
// build's table under a given directory and records a check even when reading fails.
std::vector<std::string> defaultModelDirectories()
{
    std::vector<std::string> dirs { BuiltIn::ModelsDir };
    // The two built-in directories may be the same path; this keeps it from being listed and
    // probed twice.
    if (std::find(dirs.begin(), dirs.end(), BuiltIn::SetupModelsDir) == dirs.end())
        dirs.emplace_back(BuiltIn::SetupModelsDir);
    return dirs;
}

std::string defaultModelDirectoriesText()
{
    std::string text;
    for (const std::string& dir : defaultModelDirectories())
        text += (text.empty() ? "" : ", then ") + dir;
    return text;
}

bool holdsModels(const std::string& dir)
{
    for (int m = 0; m < Networks::ModelCount; ++m) {
        const std::string path = dir + "/" + Networks::fileName(static_cast<Networks::Model>(m));
        struct stat st { };
        // stat follows symbolic links, so a link to a readable regular file passes; the first
        // missing or unreadable model ends the search for this directory.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0)
            return false;
    }
    return true;
}

std::string modelDirectory(const std::string& dataPath)
{
    if (!dataPath.empty())
        return dataPath;
    const std::vector<std::string> dirs = defaultModelDirectories();
    for (const std::string& dir : dirs) {
        if (holdsModels(dir))
            return dir;
    }
    return dirs.front();
}

std::vector<ModelFileCheck> checkModelFiles(const std::string& dir)
{
    std::vector<ModelFileCheck> checks;
    for (size_t i = 0; i < BuiltIn::ModelFileCount; ++i) {
        ModelFileCheck check;
        check.name = BuiltIn::ModelFiles[i].name;
        check.expectedSha256 = BuiltIn::ModelFiles[i].sha256;
        // A read failure leaves its text in readError and does not stop the loop, so every table
        // entry gets a check.
        check.readError = filehash::sha256(dir + "/" + check.name, check.sha256);
        checks.push_back(std::move(check));
    }
    return checks;
}

} // namespace fsdk
