// SPDX-License-Identifier: MIT
// Runs one remote settings update with ../config/App.config, as the daemon's settings job does, to check a
// backend.
#include <clocale>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <string>

#include "commandline.h"
#include "config.h"
#include "environment.h"
#include "urlrequest.h"

namespace {

const char* const usageText
    = "usage: biometry-settings\n"
      "Runs one settings update against the backend that ../config/App.config names, as the\n"
      "daemon's settings job does, and prints its outcome. Run it from the daemon's working\n"
      "directory (the package's: /var/lib/biometryservice/run).\n"
      "Exit status: 0 when settings were received, 1 when the update failed,\n"
      "2 when the settings file could not be loaded or on bad arguments.\n";

} // namespace

int main(int argc, char** argv)
{
    // As the daemon does: its own PATH and HOME, no other variable of the caller.
    const environment::Outcome ownEnvironment = environment::makeOwn();
    // Help is recognised only as the sole argument; it goes to stdout and exits 0, matching the
    // usage text.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << usageText;
        return 0;
    }
    // Any other argument count or an unknown single argument prints usage to stderr and exits 2.
    if (argc != 1) {
        std::cerr << usageText;
        return 2;
    }
    // The environment was replaced before argument checks, but its summary is logged only once the
    // arguments are accepted.
    Config::LogerInfo(ownEnvironment.summary);
    // Both the C library and the C++ global locale are set to the classic "C" locale, so
    // formatting does not depend on the caller's locale.
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
    Logger::takePrimaryLogDirFromEnvironment();
    const bool loaded = configApp.loadXMLFile();
    // The log is written whether or not loading succeeded, so a failed load is recorded before the
    // early exit.
    configApp.writeLog();
    if (!loaded) {
        std::cerr << commandline::settingsNotLoaded(configApp, "biometry-settings") << std::flush;
        std::cout << "Config file is not loaded! Check the log." << std::endl;
        return 2;
    }
    const bool updated = configApp.getSettings();
    configApp.writeLog();
    // The last send error is printed for both outcomes.
    std::cout << "settings update: " << (updated ? "received" : "failed")
              << ", last send error: " << UrlRequest::LastSendError << std::endl;
    return updated ? 0 : 1;
}
