// SPDX-License-Identifier: MIT
// Starts GStreamer the way the daemon's relay does, after the daemon's own
// environment set-up ("own") or without it ("caller"), and prints HOME.
// test_environment.py runs it: the daemon itself starts GStreamer only with a
// video device, which the end-to-end machines lack.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GXHelper.h"
#include "environment.h"

int main(int argc, char** argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "own") != 0 && std::strcmp(argv[1], "caller") != 0)) {
        std::fputs("usage: environment_probe own|caller\n", stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "own") == 0)
        environment::makeOwn();
    GXH_init();
    const char* home = std::getenv("HOME");
    std::printf("HOME=%s\n", home != nullptr ? home : "");
    return 0;
}
