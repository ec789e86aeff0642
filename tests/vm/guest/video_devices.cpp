// SPDX-License-Identifier: MIT
// The kernel's virtual video devices the guest scripts load, and ways to drive them.
#include "video_devices.h"

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace guest {

namespace {
// The path is joined to TEST_FACES_DIR at compile time by string-literal concatenation.
const char* facePhoto = TEST_FACES_DIR "/obama/obama_480p.jpg";
// Generous: everything in the guest runs under emulation on a shared machine.
constexpr auto startLimit = std::chrono::seconds(60);
} // namespace

// The returned bytes come from the in-memory encoding, not from reading the written file back. An
// unreadable photo gives an empty string and writes no file.
std::string makeFaceJpeg(const std::string& path)
{
    cv::Mat photo = cv::imread(facePhoto, cv::IMREAD_COLOR);
    if (photo.empty())
        return std::string();
    cv::Mat frame;
    // The photo is scaled to exactly 640x480, whatever its aspect ratio, to match the width and
    // height that JpegFeeder's caps announce.
    cv::resize(photo, frame, cv::Size(640, 480));
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", frame, bytes);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return std::string(bytes.begin(), bytes.end());
}

// Only the two-byte start-of-image marker is checked, and more than four bytes are required, so a
// four-byte buffer is rejected even if it starts with the marker.
bool isJpeg(const char* data, size_t size)
{
    return size > 4 && static_cast<unsigned char>(data[0]) == 0xFF
        && static_cast<unsigned char>(data[1]) == 0xD8;
}

// For example, if attempt fails twice and then succeeds, the result is 2. A limit of zero or less
// returns -1 without ever calling attempt.
int capturesUntil(const std::function<bool()>& attempt, int limit)
{
    for (int failed = 0; failed < limit; ++failed)
        if (attempt())
            return failed;
    return -1;
}

bool captureFormat(
    const std::string& device, unsigned& fourcc, unsigned& width, unsigned& height, unsigned& sizeImage)
{
    // The descriptor serves one format query and is closed right after it.
    const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return false;
    v4l2_format format {};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const bool ok = ioctl(fd, VIDIOC_G_FMT, &format) == 0;
    ::close(fd);
    // The outputs are written even when the query failed, so callers must check the return value
    // before using them.
    fourcc = format.fmt.pix.pixelformat;
    width = format.fmt.pix.width;
    height = format.fmt.pix.height;
    sizeImage = format.fmt.pix.sizeimage;
    return ok;
}

JpegFeeder::JpegFeeder(const std::string& jpegPath, const std::string& device)
    : process({ "gst-launch-1.0", "-q", "multifilesrc", "location=" + jpegPath, "loop=true",
        "caps=image/jpeg,width=640,height=480,framerate=10/1", "!", "v4l2sink", "device=" + device })
{
    // Readers' format requests fail until a writer has set the format, so the
    // format turning JPEG is the sign that the feeder is writing.
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    // If gst-launch exits, or 60 seconds pass without a JPEG format, the loop ends and ready()
    // stays false.
    while (process.running() && std::chrono::steady_clock::now() < deadline) {
        unsigned fourcc = 0, width = 0, height = 0, sizeImage = 0;
        // Only the pixel format is compared; the reported size is ignored.
        if (captureFormat(device, fourcc, width, height, sizeImage) && fourcc == V4L2_PIX_FMT_JPEG) {
            isReady = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

OtherReader::OtherReader(const std::string& device)
    : process({ "v4l2-ctl", "-d", device, "--stream-mmap", "--stream-to=/dev/null" }, true)
{
    // v4l2-ctl prints one '<' per frame it dequeues, on its standard error.
    isReady = process.waitForOutput("<", startLimit);
    // The '<' marks already printed are counted here, so stillReading reports only frames that
    // arrive after construction.
    framesSeen = static_cast<size_t>(std::count(process.output().begin(), process.output().end(), '<'));
}

bool OtherReader::stillReading(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The whole output is recounted on each pass and compared with the count last seen.
        const auto now = std::count(process.output().begin(), process.output().end(), '<');
        if (static_cast<size_t>(now) > framesSeen) {
            framesSeen = static_cast<size_t>(now);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time goes to readMore, so the wait never runs past the deadline. Running
        // out of time, or readMore returning false, ends the wait with false.
        if (left.count() <= 0 || !process.readMore(left))
            return false;
    }
}

} // namespace guest
