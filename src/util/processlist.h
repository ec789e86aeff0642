// SPDX-License-Identifier: MIT
// The running processes of one user, read from the proc file system.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace processlist {

struct Process {
    long pid = 0;
    std::string comm; // the kernel's name of the process (at most 15 bytes)
    std::string executable; // the base name of its executable file; empty for kernel threads
};

// The live processes whose real user is `uid`, in the order of their ids;
// processes that have ended but not been reaped (zombies) are left out, and so
// is one that ends while it is read. procRoot is "/proc" but for tests. False
// with errno set when the folder itself cannot be read.
bool ofUser(const std::string& procRoot, uid_t uid, std::vector<Process>& out);

} // namespace processlist
