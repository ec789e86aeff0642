// SPDX-License-Identifier: MIT
// Takes frames through the capture front-end configured by App.config and writes them to files.
//
// Usage: biometry-capture <count> <output directory>
//        biometry-capture --list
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
#include <vector>

#include <cstring>

#include <fcntl.h>
#include <linux/videodev2.h>

#include "capture.h"
#include "commandline.h"
#include "config.h"
#include "environment.h"
#include "privatefile.h"
#include "devicefd.h"
#include "formatchoice.h"
#include "v4l2syscalls.h"
#include "videoframe.h"
#include "videonodes.h"

namespace {

const char* const usageText
    = "usage: biometry-capture COUNT OUTPUT-DIRECTORY\n"
      "       biometry-capture --list\n"
      "Takes COUNT frames through the frame source ../config/App.config names (camera, GStreamer\n"
      "relay or \"Debug.FrameFiles\"), exactly as the daemon does, and writes them as JPEG files.\n"
      "Run it from the daemon's working directory (the package's: /var/lib/biometryservice/run).\n"
      "Exit status: 0 when every capture delivered a frame, 1 otherwise, 2 on bad arguments or settings.\n"
      "--list prints every video capture node (card, driver, bus, formats and sizes, stable names) and\n"
      "the node, format and size the daemon would take with the current settings.\n";

std::string capabilityText(const __u8* field, size_t size)
{
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, size));
}

// The node's capabilities, or false when it cannot be asked.
bool queryNode(const std::string& path, v4l2_capability& capability, std::vector<FormatOffer>& offers)
{
    const V4l2Syscalls& sys = v4l2Syscalls();
    if (!notVideoDevice(path).empty())
        return false;
    DeviceFd fd(sys.open(path.c_str(), O_RDWR | O_NONBLOCK));
    if (!fd.valid())
        return false;
    std::memset(&capability, 0, sizeof capability);
    if (sys.ioctl(fd.get(), VIDIOC_QUERYCAP, &capability) < 0)
        return false;
    offers = enumerateFormats(fd.get());
    return true;
}

bool isCaptureNode(const v4l2_capability& capability)
{
    const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps
                                                                                : capability.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

// Reads nothing from the cameras but their descriptions: safe while the
// daemon streams from one of them.
int listCameras(bool settingsLoaded)
{
    int captureNodes = 0;
    for (const videonodes::VideoNode& node : videonodes::list()) {
        v4l2_capability capability;
        std::vector<FormatOffer> offers;
        if (!queryNode(node.devicePath, capability, offers) || !isCaptureNode(capability))
            continue;
        ++captureNodes;
        std::printf("%s: \"%s\" (%s) at %s\n", node.devicePath.c_str(),
            capabilityText(capability.card, sizeof capability.card).c_str(),
            capabilityText(capability.driver, sizeof capability.driver).c_str(),
            capabilityText(capability.bus_info, sizeof capability.bus_info).c_str());
        for (const FormatOffer& offer : offers)
            std::printf("  %s\n", describeOffers({ offer }).c_str());
        if (offers.empty())
            std::printf("  (no formats listed)\n");
        for (const std::string& name : videonodes::stableNamesOf(node.devicePath))
            std::printf("  also %s\n", name.c_str());
    }
    if (captureNodes == 0)
        std::printf("no video capture node\n");

    if (!settingsLoaded) {
        std::printf("the daemon's choice: unknown, the settings file is not loaded\n");
        return 0;
    }
    const std::string configured = Config::videoCaptureDevicePath();
    if (!Config::videoOutputDevicePath().empty())
        std::printf("frames go through the GStreamer relay to %s\n", Config::videoOutputDevicePath().c_str());
    if (configured.empty()) {
        std::printf("the daemon's choice: none, videoCaptureDevicePath is not set\n");
        return 0;
    }
    v4l2_capability capability;
    std::vector<FormatOffer> offers;
    if (!queryNode(configured, capability, offers)) {
        std::printf("the daemon's choice: %s, which cannot be opened now\n", configured.c_str());
        return 0;
    }
    if (!isCaptureNode(capability)) {
        std::printf("the daemon's choice: %s is not a video capture node%s\n", configured.c_str(),
            videonodes::captureNodeHint(configured).c_str());
        return 0;
    }
    const FormatChoice choice = chooseFormat(offers);
    if (!choice.found) {
        std::printf("the daemon's choice: %s offers no format this program reads (%s)\n", configured.c_str(),
            describeOffers(offers).c_str());
        return 0;
    }
    std::printf("the daemon's choice: %s %s %ux%u, because %s\n", configured.c_str(),
        videoframe::fourccText(choice.pixelFormat).c_str(), choice.width, choice.height,
        choice.reason.c_str());
    return 0;
}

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
    // As the daemon does: its own PATH and HOME, no other variable of the caller.
    const environment::Outcome ownEnvironment = environment::makeOwn();
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(usageText, stdout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--list") {
        Logger::takePrimaryLogDirFromEnvironment();
        return listCameras(configApp.loadXMLFile());
    }
    if (argc != 3) {
        std::fputs(usageText, stderr);
        return 2;
    }
    Config::LogerInfo(ownEnvironment.summary);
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
        if (!writeFrameFile(path, reinterpret_cast<const char*>(jpeg.data()), jpeg.size())) {
            std::fprintf(stderr, "frame %ld: %d bytes, cannot be written to %s\n", i, size, path.c_str());
            continue;
        }
        std::printf("frame %ld: %d bytes -> %s\n", i, size, path.c_str());
        ++delivered;
    }
    capture.writeLog();
    return delivered == count ? 0 : 1;
}
