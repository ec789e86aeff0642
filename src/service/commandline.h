// SPDX-License-Identifier: MIT
// The daemon's command line (--help, --version) and what it tells an administrator when it cannot start.
#pragma once

#include <ostream>
#include <string>

class Config;

namespace commandline {

// Exit status for an argument the daemon does not take.
constexpr int badArgumentStatus = 2;

// Handles the arguments before anything else runs: --help and --version print
// to out and give 0, anything else prints a usage line to err and gives
// badArgumentStatus. -1 when there is no argument: the daemon starts.
int handle(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The settings file as the daemon looks for it: configFilePath made absolute
// against the working directory.
std::string absoluteSettingsPath(const std::string& configFilePath);

// Lines that say which settings file was tried and why it did not load, from
// which working directory, and which log file holds the loader's lines.
// program prefixes each line ("biometryservice", "biometry-settings").
std::string settingsNotLoaded(const Config& config, const std::string& program);

} // namespace commandline
