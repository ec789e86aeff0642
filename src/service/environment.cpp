// SPDX-License-Identifier: MIT
// The process environment the daemon runs with: its own, not the caller's.
#include "environment.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace environment {

namespace {

// Names taken over from the caller exactly as they stand; isKept compares each one in full, so a
// longer name that merely starts with one of these is not kept.
const char* const keptNames[] = {
    "DBUS_SYSTEM_BUS_ADDRESS",
    "DBUS_SESSION_BUS_ADDRESS",
    "NOTIFY_SOCKET",
    "WATCHDOG_USEC",
    "WATCHDOG_PID",
    "JOURNAL_STREAM",
    "INVOCATION_ID",
    "FSDK_AVX512",
    "GST_DEBUG",
};

// A name starting with this prefix is kept too, but the prefix alone is not: isKept needs at least
// one character after it.
const char* const keptPrefix = "BIOMETRYSERVICE_";

// The working directory, when it is this user's and no one else may write to it.
std::string ownWorkingDirectory()
{
    char buffer[PATH_MAX];
    // A failed getcwd (a path too long for the buffer, or a removed directory) or a result that is
    // not absolute gives no home.
    if (::getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/')
        return std::string();
    struct stat st { };
    // 022 tests the group and other write bits: mode 0755 passes, 0775 or 0757 fails, as does a
    // directory owned by another user.
    if (::stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()
        || (st.st_mode & 022) != 0)
        return std::string();
    return buffer;
}

} // namespace

bool isKept(const std::string& name)
{
    for (const char* kept : keptNames) {
        if (name == kept)
            return true;
    }
    return name.size() > std::strlen(keptPrefix) && name.compare(0, std::strlen(keptPrefix), keptPrefix) == 0;
}

Outcome makeOwn()
{
    Outcome outcome;
    std::vector<std::pair<std::string, std::string>> kept;
    // The kept pairs are copied out of environ before clearenv, because clearenv empties the array
    // this loop reads.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        const std::string name = text.substr(0, equals);
        // An entry without '=' or with an empty name is dropped; PATH and HOME are never listed as
        // dropped, since they are set again below.
        if (equals != std::string::npos && !name.empty() && isKept(name))
            kept.emplace_back(name, text.substr(equals + 1));
        else if (name != "PATH" && name != "HOME")
            outcome.dropped.push_back(name);
    }
    ::clearenv();
    for (const auto& variable : kept)
        ::setenv(variable.first.c_str(), variable.second.c_str(), 1);
    ::setenv("PATH", systemPath, 1);
    outcome.home = ownWorkingDirectory();
    // An unusable working directory still gives HOME a value, "/nonexistent", rather than leaving
    // it unset.
    if (outcome.home.empty())
        outcome.home = "/nonexistent";
    ::setenv("HOME", outcome.home.c_str(), 1);

    // Only names go into this line, so no value of a dropped variable reaches the log.
    std::string line = "Environment: PATH " + std::string(systemPath) + ", HOME " + outcome.home;
    if (!outcome.dropped.empty()) {
        line += "; not taken from the caller:";
        for (const std::string& name : outcome.dropped)
            line += " " + name;
    }
    outcome.summary = line;
    return outcome;
}

} // namespace environment
