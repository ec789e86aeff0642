// SPDX-License-Identifier: MIT
// Test entry: log files go to a scratch directory, never to /var/log.
#include <gtest/gtest.h>

#include "config.h"
#include "test_support.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    Logger::setPrimaryLogDir(testsupport::testLogDir());
    Config::isLogStdout = false;
    return RUN_ALL_TESTS();
}
