// SPDX-License-Identifier: MIT
// Takes frames through the capture front-end configured by App.config and writes them to files.
//
// Usage: biometry-capture <count> <output directory>
// Run from the daemon's working directory (App.config is read from
// ../config/App.config). It chooses the frame source exactly as the daemon
// does (camera, GStreamer relay, or "Debug.FrameFiles"), so a device set-up
// can be checked without the backend. Prints one line per frame; exits 0
// when every capture delivered a frame, 1 otherwise, 2 on bad arguments or
// settings.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "capture.h"
#include "commandline.h"
#include "config.h"
#include "privatefile.h"

namespace {

const char* const usageText
    = "usage: biometry-capture COUNT OUTPUT-DIRECTORY\n"
      "Takes COUNT frames through the frame source ../config/App.config names (camera, GStreamer\n"
      "relay or \"Debug.FrameFiles\"), exactly as the daemon does, and writes them as JPEG files.\n"
      "Run it from the daemon's working directory (the package's: /var/lib/biometryservice/run).\n"
      "Exit status: 0 when every capture delivered a frame, 1 otherwise, 2 on bad arguments or settings.\n";

// A frame is a face: a private file (0600), never written through a planted
// link or into someone else's file.
bool writeFrameFile(const std::string& path, const char* data, size_t size)
{
    const int fd = privatefile::openForWriting(path.c_str());
    if (fd < 0)
        return false;
    bool written = true;
    while (size > 0 && written) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written) {
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    return ::close(fd) == 0 && written;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(usageText, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(usageText, stderr);
        return 2;
    }
    char* end = nullptr;
    const long count = std::strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || count < 0 || count > 1000000) {
        std::fprintf(
            stderr, "%s: the count must be a whole number from 0 to 1000000, not \"%s\"\n", argv[0], argv[1]);
        return 2;
    }
    const std::string outputDir = argv[2];
    Logger::takePrimaryLogDirFromEnvironment();
    if (!configApp.loadXMLFile()) {
        std::fprintf(stderr, "settings file not loaded\n%s",
            commandline::settingsNotLoaded(configApp, "biometry-capture").c_str());
        return 2;
    }

    Capture capture;
    std::printf("initialised: %s, virtual device: %s\n", capture.IsInit() ? "yes" : "no",
        Capture::isVirtualDevice ? "yes" : "no");
    long delivered = 0;
    for (long i = 0; i < count; ++i) {
        if (!capture.IsInit())
            capture.Init();
        const char* buffer = nullptr;
        int size = 0;
        if (capture.capture() == Capture::CaptureStatus::Ok) {
            size = capture.getBufferSize();
            if (size > 0 && capture.getBuffer(buffer) != 0)
                buffer = nullptr;
        }
        if (buffer == nullptr) {
            std::printf("frame %ld: none\n", i);
            continue;
        }
        const std::string path = outputDir + "/frame_" + std::to_string(i) + ".jpg";
        if (!writeFrameFile(path, buffer, static_cast<size_t>(size))) {
            std::fprintf(stderr, "frame %ld: %d bytes, cannot be written to %s\n", i, size, path.c_str());
            continue;
        }
        std::printf("frame %ld: %d bytes -> %s\n", i, size, path.c_str());
        ++delivered;
    }
    capture.writeLog();
    return delivered == count ? 0 : 1;
}
