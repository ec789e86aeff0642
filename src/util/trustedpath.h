// SPDX-License-Identifier: MIT
// Whether a file or folder the daemon reads as root is out of every other user's reach.
#pragma once

#include <string>

#include <sys/types.h>

namespace trustedpath {

enum class Kind {
    File, // a regular file
    Directory, // a folder, and every entry in it
};

struct Verdict {
    bool trusted = false;
    // Why the path is not trusted, naming the component at fault; empty when trusted.
    std::string reason;
    // A trusted file that every user may read (for a private key: worth a warning).
    bool readableByOthers = false;
};

// The path is trusted when no one but root or the daemon's own user can change
// what it leads to: every folder on the way from "/" (a relative path starts
// at the working directory), every symbolic link followed, and the file or
// folder itself (for a folder, also each entry in it) is owned by root or by
// `owner`, and none can be written by its group or others; a folder that others
// may write is passed only when its sticky bit keeps them from replacing what
// they do not own. The path must exist and be of the given kind.
Verdict check(const std::string& path, Kind kind, uid_t owner);
Verdict check(const std::string& path, Kind kind); // owner: the process's effective user

} // namespace trustedpath
