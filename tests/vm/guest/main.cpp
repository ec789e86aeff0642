// SPDX-License-Identifier: MIT
// Entry of the tests that run inside the VM: verbose logs to a scratch directory.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "config.h"
#include "test_support.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    Logger::setPrimaryLogDir(testsupport::testLogDir());
    Config::isLogStdout = false;
    // The relay logs through the C facade, which writes into the settings store's log.
    Config::me1 = &configApp;
    // The open sequence shows only in info lines.
    Config::isDebugVerboseLog = true;
    const int result = RUN_ALL_TESTS();

    // The guest's files vanish at power-off; the share keeps the logs for a look.
    if (const char* results = std::getenv("VM_RESULTS")) {
        namespace fs = std::filesystem;
        std::error_code error;
        const fs::path target = fs::path(results) / "logs";
        fs::create_directories(target, error);
        for (const auto& entry : fs::directory_iterator(testsupport::testLogDir(), error))
            fs::copy(
                entry.path(), target / entry.path().filename(), fs::copy_options::overwrite_existing, error);
    }
    return result;
}
