// SPDX-License-Identifier: MIT
// The desktop notification command: its argument vector, its log form, and a run bounded in time.
#include "notifyCommand.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace notifyCommand {

std::string utf8Prefix(const std::string& text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    std::size_t end = maxBytes;
    // A continuation byte at the cut means its character started before it.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

namespace {

std::mutex programsMutex;
Programs programsInUse;

// A cut of escaped text that ends inside an entity ("&am") loses the entity.
std::string withoutPartialEntity(const std::string& kept)
{
    const std::size_t amp = kept.rfind('&');
    if (amp == std::string::npos || kept.find(';', amp) != std::string::npos)
        return kept;
    return kept.substr(0, amp);
}

} // namespace

Programs programs()
{
    std::lock_guard<std::mutex> lock(programsMutex);
    return programsInUse;
}

void setPrograms(const Programs& replacement)
{
    std::lock_guard<std::mutex> lock(programsMutex);
    programsInUse = replacement;
}

std::string escapeMarkup(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

Command compose(const std::string& user, const std::string& busSocket, const std::string& title,
    const std::string& plainText)
{
    const Programs paths = programs();
    const std::string text = escapeMarkup(plainText);
    Command command;
    command.argv = { paths.sudo, "-u", user, "DISPLAY=:0" };
    std::string prefix = "sudo -u \"" + user + "\" DISPLAY=:0 ";
    if (!busSocket.empty()) {
        const std::string address = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busSocket;
        command.argv.push_back(address);
        prefix += address + " ";
    }
    prefix += "notify-send -t 10000 \"";
    command.argv.insert(command.argv.end(), { paths.notifySend, "-t", "10000" });

    const std::string separator = "\" \"";
    std::string keptTitle = title;
    std::string keptText = text;
    std::string line = prefix + title + separator + text + "\"";
    if (line.size() > maxLineLength) {
        // The cut takes the end of the line: the closing quote, then the
        // text, then the title. What stays is what the command receives.
        line = utf8Prefix(line, maxLineLength);
        const std::size_t budget = maxLineLength > prefix.size() ? maxLineLength - prefix.size() : 0;
        keptTitle = utf8Prefix(title, budget);
        const std::size_t left = budget - keptTitle.size();
        if (keptTitle.size() == title.size() && left > separator.size()) {
            keptText = withoutPartialEntity(utf8Prefix(text, left - separator.size()));
            if (keptText.size() < text.size())
                line = prefix + keptTitle + separator + keptText;
        } else {
            keptText.clear();
        }
    }
    command.line = line;
    // Title and text come from the settings and the backend: one starting
    // with "-" must never be read as an option (-w would block, --help hide it).
    command.argv.push_back("--");
    command.argv.push_back(keptTitle);
    command.argv.push_back(keptText);
    return command;
}

std::string userBusSocket(std::uint32_t uid, const std::string& runtimeRoot)
{
    if (uid == 0)
        return std::string();
    const std::string path = runtimeRoot + "/" + std::to_string(uid) + "/bus";
    struct stat st { };
    return stat(path.c_str(), &st) == 0 ? path : std::string();
}

std::string userBusSocket(std::uint32_t uid)
{
    return userBusSocket(uid, "/run/user");
}

namespace {

// True once the child has ended. It stays a zombie (WNOWAIT) so that its
// pid, which is also its process group id, cannot be reused meanwhile.
bool hasEnded(pid_t pid)
{
    siginfo_t info {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

// Waits up to `limit` for the child to end.
bool waitFor(pid_t pid, int pidfd, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!hasEnded(pid)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (pidfd >= 0) {
            // Readable once the child has ended.
            pollfd entry { pidfd, POLLIN, 0 };
            poll(&entry, 1, static_cast<int>(left.count()));
        } else {
            // No pidfd (kernel before 5.3): look again in a while.
            const long step = std::min<long>(left.count(), 50);
            timespec pause { 0, step * 1000000L };
            nanosleep(&pause, nullptr);
        }
    }
    return true;
}

void reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_init(&attr);
        // Own process group: a hung command is ended with everything it started.
        posix_spawnattr_setpgroup(&attr, 0);
        // Neither the daemon's blocked signals nor its ignored ones carry over.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

RunResult runBounded(
    const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::chrono::milliseconds grace)
{
    if (argv.empty())
        return RunResult::NotStarted;
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    SpawnSetup setup;
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ) != 0)
        return RunResult::NotStarted;

    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    RunResult result = RunResult::Ended;
    if (!waitFor(pid, pidfd, limit)) {
        // sudo passes SIGTERM on to the command it runs (which may sit in a
        // session of its own); SIGKILL then ends whatever is left of the group.
        killpg(pid, SIGTERM);
        waitFor(pid, pidfd, grace);
        killpg(pid, SIGKILL);
        result = RunResult::Killed;
    }
    reap(pid);
    if (pidfd >= 0)
        close(pidfd);
    return result;
}

} // namespace notifyCommand
