// SPDX-License-Identifier: MIT
// The settings answer merge on arbitrary answer bodies. Exceptions are caught
// where the settings cycle catches them. When the answer turns on saving, the
// file written must load back at the next start. Whatever the answer holds,
// the log lines that quote it stay one record each.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::setUp();
    fuzzsupport::resetSettings();
    const std::string answer = fuzzsupport::text(data, size);
    fuzzsupport::checkLineOf(answer);
    Config config;
    std::remove(config.configFilePath.c_str());
    try {
        config.loadJSON(answer);
    } catch (const std::exception&) {
        fuzzsupport::checkRecords(config.getLog());
        return 0;
    }
    fuzzsupport::checkRecords(config.getLog());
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
