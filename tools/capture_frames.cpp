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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "config.h"
#include "videoframe.h"

namespace {

const char* const usageText
    = "usage: biometry-capture COUNT OUTPUT-DIRECTORY\n"
      "Takes COUNT frames through the frame source ../config/App.config names (camera, GStreamer\n"
      "relay or \"Debug.FrameFiles\"), exactly as the daemon does, and writes them as JPEG files.\n"
      "Run it from the daemon's working directory (the package's: /var/lib/biometryservice/run).\n"
      "Exit status: 0 when every capture delivered a frame, 1 otherwise, 2 on bad arguments or settings.\n";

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
        std::fprintf(stderr, "settings file not loaded\n");
        return 2;
    }

    Capture capture;
    std::printf("initialised: %s, virtual device: %s\n", capture.IsInit() ? "yes" : "no",
        Capture::isVirtualDevice ? "yes" : "no");
    long delivered = 0;
    for (long i = 0; i < count; ++i) {
        if (!capture.IsInit())
            capture.Init();
        VideoFrame frame;
        if (capture.capture() != Capture::CaptureStatus::Ok || !capture.getFrame(frame)) {
            std::printf("frame %ld: none\n", i);
            continue;
        }
        // Whatever the camera delivered, the file is a JPEG image of what the
        // face driver is given.
        const std::vector<uint8_t> jpeg = videoframe::toJpegFile(frame);
        if (jpeg.empty()) {
            std::printf("frame %ld: %s, cannot be read: %s\n", i,
                videoframe::fourccText(frame.pixelFormat).c_str(), videoframe::whyUnreadable(frame).c_str());
            continue;
        }
        const int size = static_cast<int>(jpeg.size());
        const std::string path = outputDir + "/frame_" + std::to_string(i) + ".jpg";
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(jpeg.data()), size);
        file.close();
        if (!file) {
            std::fprintf(stderr, "frame %ld: %d bytes, cannot be written to %s\n", i, size, path.c_str());
            continue;
        }
        std::printf("frame %ld: %d bytes -> %s\n", i, size, path.c_str());
        ++delivered;
    }
    capture.writeLog();
    return delivered == count ? 0 : 1;
}
