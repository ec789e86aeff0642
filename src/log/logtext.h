// SPDX-License-Identifier: MIT
// What a log line may carry of the text it quotes: no pass phrase, and a bounded length.
#pragma once

#include <cstddef>
#include <string>

namespace logtext {

// Most bytes of message one log line keeps. Lines quote backend answers and
// documents; a hostile answer of megabytes must not become megabytes of log
// per cycle. The feed document with its descriptors stays well below it.
constexpr std::size_t maxMessageBytes = 16 * 1024;

// The message as it goes into a line: remembered pass phrases masked, then
// cut after maxMessageBytes (never inside a UTF-8 character) with the cut
// marked as "...[cut: K of N bytes shown]".
std::string forLine(const std::string& message);

} // namespace logtext
