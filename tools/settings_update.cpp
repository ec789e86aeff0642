// SPDX-License-Identifier: MIT
// Runs one remote settings update with ../config/App.config, as the daemon's settings job does, to check a
// backend.
#include <clocale>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <string>

#include "config.h"
#include "urlrequest.h"

// Exit status: 0 when settings were received, 1 when the update failed,
// 2 when the settings file could not be loaded.
int main()
{
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
    Logger::takePrimaryLogDirFromEnvironment();
    const bool loaded = configApp.loadXMLFile();
    configApp.writeLog();
    if (!loaded) {
        std::cout << "Config file is not loaded! Check the log." << std::endl;
        return 2;
    }
    const bool updated = configApp.getSettings();
    configApp.writeLog();
    std::cout << "settings update: " << (updated ? "received" : "failed")
              << ", last send error: " << UrlRequest::LastSendError << std::endl;
    return updated ? 0 : 1;
}
