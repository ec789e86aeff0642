// SPDX-License-Identifier: MIT
// The process environment the daemon runs with: its own, not the caller's.
#pragma once

#include <string>
#include <vector>

namespace environment {

// What makeOwn did: the names it dropped (never their values) and the
// home it set.
struct Outcome {
    std::vector<std::string> dropped;
    std::string home;
};

// Replaces the caller's environment with the daemon's own before any library
// reads it (GStreamer, GLib and others load plugins, modules and settings
// from paths named there or under HOME and the XDG directories; the shell,
// sudo and notify-send inherit it). Kept: the D-Bus bus addresses, the
// service manager's variables (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID,
// JOURNAL_STREAM, INVOCATION_ID), BIOMETRYSERVICE_* (log directory, test
// pacing), FSDK_AVX512 and GST_DEBUG (diagnostics on standard error). PATH
// becomes the system's; HOME becomes the working directory (the daemon's
// state) when that belongs to this user and no one else may write to it,
// "/nonexistent" otherwise. Everything else goes. To be called first thing
// in main, while the process has one thread; logs one information line
// unless told not to (a tool whose standard output is its result: the line
// would be echoed there).
enum class Report { Logged, Silent };
Outcome makeOwn(Report report = Report::Logged);

// Whether a variable of this name is taken over from the caller.
bool isKept(const std::string& name);

constexpr const char* systemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

} // namespace environment
