// SPDX-License-Identifier: MIT
// The running processes of one user, read from the proc file system.
#include "processlist.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

namespace processlist {

namespace {

// /proc/PID/status holds a few hundred bytes; more is never read.
constexpr std::streamsize maxStatusBytes = 16384;

// Reads at most maxStatusBytes, so a longer file is cut short. End of file sets only failbit, so a
// shorter file still succeeds, and gcount trims the buffer to what was read. Returns false when
// the file cannot be opened or on a read error.
bool readSmallFile(const std::string& path, std::string& text)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::string data(static_cast<size_t>(maxStatusBytes), '\0');
    file.read(&data[0], maxStatusBytes);
    data.resize(static_cast<size_t>(file.gcount()));
    text.swap(data);
    return !file.bad();
}

// The value after "Name:\t" on its own line of a status file.
std::string statusField(const std::string& status, const std::string& name)
{
    // The colon is part of the prefix, and only line starts are compared. E.g.
    // "Uid:\t1000\t1000\t1000\t1000" gives "1000\t1000\t1000\t1000" once the tab after the colon
    // is skipped.
    const std::string prefix = name + ":";
    size_t start = 0;
    while (start < status.size()) {
        size_t end = status.find('\n', start);
        if (end == std::string::npos)
            end = status.size();
        if (status.compare(start, prefix.size(), prefix) == 0) {
            size_t value = start + prefix.size();
            while (value < end && (status[value] == '\t' || status[value] == ' '))
                ++value;
            return status.substr(value, end - value);
        }
        start = end + 1;
    }
    return std::string();
}

std::string baseName(std::string path)
{
    // A replaced or removed executable reads as "/path/name (deleted)".
    static const std::string deleted = " (deleted)";
    // E.g. "/usr/bin/foo (deleted)" gives "foo"; a path without a slash is returned whole.
    if (path.size() > deleted.size()
        && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool ofUser(const std::string& procRoot, uid_t uid, std::vector<Process>& out)
{
    out.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
    if (!dir)
        return false;
    std::vector<long> pids;
    // Cleared so that an error ending readdir can be told from its normal end, which leaves errno
    // alone.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only all-digit names count: "self" fails the first-character test, "12a" fails the end
        // test, and pid 0 is dropped.
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && *end == '\0' && pid > 0)
            pids.push_back(pid);
    }
    if (errno != 0)
        return false;
    // readdir's order is unspecified; sorting gives the order of ids.
    std::sort(pids.begin(), pids.end());

    const std::string wanted = std::to_string(uid);
    for (const long pid : pids) {
        const std::string base = procRoot + "/" + std::to_string(pid);
        std::string status;
        if (!readSmallFile(base + "/status", status))
            continue; // ended meanwhile
        // "Uid:" lists the real, effective, saved and file system users.
        std::istringstream uids(statusField(status, "Uid"));
        std::string realUid;
        // The first number is the real user, compared as decimal text with uid.
        if (!(uids >> realUid) || realUid != wanted)
            continue;
        // A State value starting with "Z" marks a zombie; a missing State line passes.
        if (statusField(status, "State").compare(0, 1, "Z") == 0)
            continue;
        Process process;
        process.pid = pid;
        std::string comm;
        if (!readSmallFile(base + "/comm", comm))
            continue;
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        process.comm = comm;
        char target[PATH_MAX];
        // readlink does not terminate the text, so its length is used. It fails for kernel
        // threads, leaving executable empty.
        const ssize_t length = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
        if (length > 0)
            process.executable = baseName(std::string(target, static_cast<size_t>(length)));
        out.push_back(std::move(process));
    }
    // True even when no process matched, so an empty list is not an error.
    return true;
}

} // namespace processlist
