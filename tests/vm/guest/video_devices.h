// SPDX-License-Identifier: MIT
// The kernel's virtual video devices the guest scripts load, and ways to drive them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "child_process.h"

namespace guest {

// Numbers given to the drivers by tests/vm/guest-lib.sh.
inline const std::string vividCapture = "/dev/video10";
inline const std::string loopbackA = "/dev/video20";
inline const std::string loopbackB = "/dev/video21";

// A 640x480 baseline JPEG of a face photo, written to path; its bytes.
std::string makeFaceJpeg(const std::string& path);

bool isJpeg(const char* data, size_t size);

// Runs attempt up to limit times until it returns true; the number of
// attempts that failed before, or -1 when none succeeded.
int capturesUntil(const std::function<bool()>& attempt, int limit);

// The driver's current capture format as a reader sees it; false if it has none.
bool captureFormat(
    const std::string& device, unsigned& fourcc, unsigned& width, unsigned& height, unsigned& sizeImage);

// gst-launch writing a JPEG file at 10 frames/s into a loopback device; started
// when the device reports the JPEG format to readers.
class JpegFeeder {
public:
    JpegFeeder(const std::string& jpegPath, const std::string& device);
    bool ready() const { return isReady; }
    void stop() { process.stop(); }

private:
    ChildProcess process;
    bool isReady = false;
};

// Another program streaming from a capture device (v4l2-ctl, memory-mapped),
// started once its first frame has arrived.
class OtherReader {
public:
    explicit OtherReader(const std::string& device);
    bool ready() const { return isReady; }
    // True when further frames arrive within the limit.
    bool stillReading(std::chrono::milliseconds limit);
    void stop() { process.stop(); }

private:
    ChildProcess process;
    bool isReady = false;
    size_t framesSeen = 0;
};

} // namespace guest
