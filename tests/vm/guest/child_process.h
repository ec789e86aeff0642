// SPDX-License-Identifier: MIT
// A helper program run beside a guest test (a feeder, a second reader), stopped with it.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
public:
    // Starts argv[0] (looked up in PATH); its standard output, and with
    // withStderr its standard error too, is kept for waitForOutput; otherwise
    // its standard error goes to ours.
    explicit ChildProcess(const std::vector<std::string>& argv, bool withStderr = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid > 0; }
    bool running();
    // Reads the child's output until it contains text or the time runs out.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);
    // Waits for the next piece of output; false when none came within the limit.
    bool readMore(std::chrono::milliseconds limit);
    // Output read so far.
    const std::string& output() const { return seen; }
    // SIGTERM, then SIGKILL if it has not ended within the grace time; returns
    // the wait status (or -1 when there was nothing to stop).
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    pid_t pid = -1;
    int outFd = -1;
    std::string seen;
};
