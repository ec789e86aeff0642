// SPDX-License-Identifier: MIT
// The desktop notification command: its argument vector, its log form, and a run bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace notifyCommand {

// The log form of the command is kept below this many bytes; the text (or a
// very long title) gives way.
constexpr std::size_t maxLineLength = 1023;
// A notification server that hangs must not stall the feed cycle.
constexpr std::chrono::milliseconds timeLimit { 15000 };
// After SIGTERM, how long sudo gets to pass it on before everything is killed.
constexpr std::chrono::milliseconds termGrace { 2000 };

// The two programs the command starts, by absolute path: a PATH from the
// caller's environment must not choose what runs as root.
struct Programs {
    std::string sudo = "/usr/bin/sudo";
    std::string notifySend = "/usr/bin/notify-send";
};
Programs programs();
// For tests and the fuzz harness, which put stand-ins in their place.
void setPrograms(const Programs& replacement);

// The text as notification servers read it: the body is markup (bold,
// links, images), so &, <, >, " and ' are written as entities and the text
// is shown as it stands.
std::string escapeMarkup(const std::string& text);

struct Command {
    std::string line; // the shell form shown in the log
    std::vector<std::string> argv; // what is started, no shell in between
};

// busSocket: the user's session bus socket, or empty to leave it out. The
// text goes to the server escaped for markup (escapeMarkup); the log form
// shows it as sent, and the cut never splits an entity.
Command compose(
    const std::string& user, const std::string& busSocket, const std::string& title, const std::string& text);

// "/run/user/<uid>/bus" when it exists, else empty (also for uid 0: no user).
std::string userBusSocket(std::uint32_t uid);
std::string userBusSocket(std::uint32_t uid, const std::string& runtimeRoot);

// The longest prefix of text with at most maxBytes bytes that does not split a UTF-8 character.
std::string utf8Prefix(const std::string& text, std::size_t maxBytes);

enum class RunResult {
    Ended, // the command ended by itself (any exit status)
    Killed, // it outlived the limit; its process group was terminated
    NotStarted, // it could not be started
};

// Starts argv[0] (a name without "/" is looked up in PATH) in its own process group with standard
// input and output on /dev/null, and waits at most `limit` for it to end.
RunResult runBounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
    std::chrono::milliseconds grace = termGrace);

} // namespace notifyCommand
