// SPDX-License-Identifier: MIT
// A helper program run beside a guest test (a feeder, a second reader), stopped with it.
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawnp so the child gets this process's environment.
extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool withStderr)
{
    int fds[2];
    // On failure pid and outFd stay -1: started() is false and readMore returns false at once.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the dup2 copies in the child are not, so the child
    // keeps only its stdout (and stderr) on the pipe.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (withStderr)
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    outFd = fds[0];
}

ChildProcess::~ChildProcess()
{
    stop();
    if (outFd >= 0)
        ::close(outFd);
}

bool ChildProcess::running()
{
    if (pid <= 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches everything read so far, so text split across reads still matches, and text already
    // seen matches even with a zero limit.
    while (seen.find(text) == std::string::npos) {
        // Recomputed each round so the total wait stays within limit: with 1000 ms and 400 ms
        // already spent, the next poll waits at most 600 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readMore(left))
            return false;
    }
    return true;
}

bool ChildProcess::readMore(std::chrono::milliseconds limit)
{
    if (outFd < 0)
        return false;
    pollfd p { outFd, POLLIN, 0 };
    int ready = 0;
    // After EINTR, poll is retried with the full limit.
    do
        ready = poll(&p, 1, static_cast<int>(limit.count()));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    char chunk[4096];
    const ssize_t got = read(outFd, chunk, sizeof chunk);
    if (got <= 0)
        return false; // the child closed its output: it has ended
    seen.append(chunk, static_cast<size_t>(got));
    return true;
}

int ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        // Polls every 50 ms until the child has been reaped or the grace time runs out.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Later calls, including the destructor's, return -1 and send no signal.
    pid = -1;
    return status;
}
