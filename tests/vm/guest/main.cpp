// SPDX-License-Identifier: MIT
// Entry of the tests that run inside the VM: verbose logs to a scratch directory.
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
    return RUN_ALL_TESTS();
}
