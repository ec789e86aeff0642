// SPDX-License-Identifier: MIT
// What a log line may carry of the text it quotes: no pass phrase, no control character, and a bounded
// length.
#pragma once

#include <cstddef>
#include <string>

namespace logtext {

// Most bytes of message one log line keeps. Lines quote backend answers and
// documents; a hostile answer of megabytes must not become megabytes of log
// per cycle. The feed document with its descriptors stays well below it.
constexpr std::size_t maxMessageBytes = 16 * 1024;

// The text with every control character (C0 and DEL) written out as an
// escape: "\n", "\r", "\t", others "\xHH" in lower-case hex. A log record is
// one line: text from the backend (a message, a URL, a key name) must not
// start a record of its own in the file, nor a "<N>" priority in the journal.
// Everything else, backslashes included, stays as it is.
std::string escapeControls(const std::string& text);

// Whether text holds no control character (what escapeControls leaves).
bool isOneLine(const std::string& text);

// The message as it goes into a line: remembered pass phrases masked,
// control characters escaped, then cut after maxMessageBytes (never inside a
// UTF-8 character) with the cut marked as "...[cut: K of N bytes shown]".
std::string forLine(const std::string& message);

} // namespace logtext
