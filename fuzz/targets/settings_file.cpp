// SPDX-License-Identifier: MIT
// The settings file loader on arbitrary App.config contents, read from the
// path the daemon reads at start.
#include <cstdio>
#include <cstdlib>

#include "config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::setUp();
    fuzzsupport::resetSettings();
    Config config;
    FILE* file = std::fopen(config.configFilePath.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::perror(config.configFilePath.c_str());
        std::abort();
    }
    config.loadXMLFile();
    return 0;
}
