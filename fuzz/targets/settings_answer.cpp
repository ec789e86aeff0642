// SPDX-License-Identifier: MIT
// The settings answer merge on arbitrary answer bodies. Exceptions are caught
// where the settings cycle catches them. When the answer turns on saving, the
// file written must load back at the next start.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::setUp();
    fuzzsupport::resetSettings();
    Config config;
    std::remove(config.configFilePath.c_str());
    try {
        config.loadJSON(fuzzsupport::text(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    FILE* saved = std::fopen(config.configFilePath.c_str(), "rb");
    if (saved == nullptr)
        return 0;
    std::fclose(saved);
    Config reloaded;
    if (!reloaded.loadXMLFile()) {
        std::fprintf(stderr, "fuzz: the settings file written from this answer does not load back\n");
        std::abort();
    }
    return 0;
}
