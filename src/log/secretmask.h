// SPDX-License-Identifier: MIT
// Keeps the private key's pass phrase out of log text that echoes settings documents.
#pragma once

#include <string>

namespace secretmask {

// The settings key whose value never reaches a log line.
extern const char* const passPhraseKey;

// The mask shown in place of a pass phrase: "***" when one is set, empty otherwise.
std::string mask(const std::string& passPhrase);

// Whether text may carry a pass phrase under passPhraseKey (also in an
// escaped spelling of the key), so that it needs masking before it is logged.
bool mayHoldPassPhrase(const std::string& text);

// The text as it may be logged: unchanged when it cannot hold a pass phrase;
// a JSON document with every passPhraseKey member's value replaced by "***";
// a fixed notice in place of text that names the key but is not JSON (or
// is nested too deep to be walked).
std::string forLog(const std::string& text);

// Pass phrases seen so far (the configured one and any value that arrived
// under passPhraseKey): log lines never show them, whatever quotes them.
void remember(const std::string& passPhrase);
bool knowsAny();
// Every occurrence of a remembered pass phrase replaced by "***".
std::string redact(std::string text);

// A JSON parser's error message about `text`, fit for the log: the quoted
// token it stopped at ("last read: ...") is dropped when the text may hold
// a pass phrase or one is known, since the token may be part of it.
std::string parseError(const std::string& message, const std::string& text);

} // namespace secretmask
