// SPDX-License-Identifier: MIT
// Process set-up shared by the fuzz targets: a scratch working directory, logs
// that go nowhere, and settings reset before each input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

// Once per process: makes <scratch>/work the working directory (so the
// daemon's "../config/App.config" is <scratch>/config/App.config), sends the
// log files to /dev/null and runs a "sudo" that does nothing in place of
// the real one, so a notification costs a process start and shows nothing.
void setUp();

// Puts the process-wide settings back to one fixed state, so that an input
// behaves the same whatever input ran before it.
void resetSettings();

std::string text(const uint8_t* data, size_t size);

// Aborts unless every line of a log buffer is one whole record: it begins
// with the time stamp, holds no control character, and ends with the one
// line feed (no text can start a record or a journal priority of its own).
void checkRecords(const std::string& buffer);

// Logs text as a message and as a title (as the answers' URLs, key names
// and messages are quoted), and checks the lines with checkRecords.
void checkLineOf(const std::string& text);

} // namespace fuzzsupport
