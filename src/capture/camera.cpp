// SPDX-License-Identifier: MIT
// A V4L2 camera read directly: format chosen from its offers, one memory-mapped buffer, streaming kept on.
#include "camera.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>

#include "v4l2syscalls.h"
#include "videonodes.h"

namespace {

// Errors that say the device itself has gone (a USB camera unplugged), not
// that one request failed.
bool isDeviceGoneError(int error)
{
    return error == ENODEV || error == ENXIO || error == ESHUTDOWN;
}

// The driver's text fields are fixed arrays that need not end in a zero byte.
template <size_t N> std::string fieldText(const __u8 (&field)[N])
{
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, N));
}

// Times one wait for a frame may end in a non-blocking DQBUF that has nothing
// although poll said a frame was there, before the driver is taken to be at
// fault (a wait that would otherwise spin until its time-out).
constexpr int maxEmptyWakeups = 8;

} // namespace

std::atomic<int> Camera::frameTimeoutMs { Camera::defaultFrameTimeoutMs };

Camera::Camera(std::string devicePath)
{
    title = "Camera";
    open(devicePath);
}

Camera::~Camera()
{
    close();
    // Whatever close had to leave behind (streaming could not be stopped)
    // is still released by the owners of the mapping and the descriptor.
    writeLog();
}

int Camera::getCapability(v4l2_capability& capability, const std::string& /*deviceFilePath*/, int fd)
{
    LogInfo("Getting device capabilities.");
    std::memset(&capability, 0, sizeof capability);
    if (v4l2Syscalls().ioctl(fd, VIDIOC_QUERYCAP, &capability) < 0) {
        LogError(-12, "Can't get device capabilities! (device is busy?)");
        return -1;
    }
    std::string reserved;
    for (size_t i = 0; i < sizeof capability.reserved / sizeof capability.reserved[0]; ++i)
        reserved += (i == 0 ? "" : ",") + std::to_string(capability.reserved[i]);
    LogInfo(std::string("Got device capabilities: ")
        + " capability.bus_info: " + fieldText(capability.bus_info) + ", capability.capabilities: "
        + std::to_string(capability.capabilities) + ", capability.card: " + fieldText(capability.card)
        + ", capability.device_caps: " + std::to_string(capability.device_caps)
        + ", capability.driver: " + fieldText(capability.driver) + ", capability.reserved: " + reserved
        + ", capability.version: " + std::to_string(capability.version));
    return 0;
}

Camera::DeviceOpenStatus Camera::open(const std::string& DeviceFilePath)
{
    const V4l2Syscalls& sys = v4l2Syscalls();
    LogInfo("Current device file path: " + DeviceFilePath);

    const std::string refusal = notVideoDevice(DeviceFilePath);
    if (!refusal.empty()) {
        LogError(-26, "Not a video device, not opened: '" + DeviceFilePath + "' is " + refusal);
        return DeviceOpenStatus::FailedToOpen;
    }
    LogInfo("Getting file descriptor.");
    // Non-blocking: a frame is waited for with poll, for a bounded time.
    fileDescriptor = DeviceFd(sys.open(DeviceFilePath.c_str(), O_RDWR | O_NONBLOCK));
    if (!fileDescriptor.valid()) {
        LogError(-18, "Failed to get file descriptor: '" + DeviceFilePath + "'");
        return DeviceOpenStatus::FailedToOpen;
    }
    const int fd = fileDescriptor.get();
    LogInfo("Got file descriptor: " + std::to_string(fd));

    v4l2_capability capability;
    if (getCapability(capability, "", fd) != 0) {
        noteFailure(errno);
        return DeviceOpenStatus::FailedToGetCapabilities;
    }
    // uvcvideo gives every camera a second node that carries metadata only;
    // asking it for a format fails without saying why.
    const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps
                                                                                : capability.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) {
        LogError(-27,
            "Not a video capture node: '" + DeviceFilePath + "'"
                + ((caps & V4L2_CAP_META_CAPTURE) != 0 ? " (a metadata node)" : "")
                + videonodes::captureNodeHint(DeviceFilePath));
        return DeviceOpenStatus::FailedToGetCapabilities;
    }

    if (!setFormat(fd, DeviceFilePath))
        return DeviceOpenStatus::FailedToSetFormat;

    LogInfo("Requesting the buffer.");
    v4l2_requestbuffers requestBuffer;
    std::memset(&requestBuffer, 0, sizeof requestBuffer);
    requestBuffer.count = 1;
    requestBuffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    requestBuffer.memory = memoryType;
    if (sys.ioctl(fd, VIDIOC_REQBUFS, &requestBuffer) < 0) {
        LogError(-19, "Failed to request the buffer, errno:" + std::to_string(errno));
        return DeviceOpenStatus::FailedToRequestBuffer;
    }
    LogInfo("Buffer is retrieved.");

    LogInfo("Querying the buffer.");
    v4l2_buffer queryBuffer;
    std::memset(&queryBuffer, 0, sizeof queryBuffer);
    queryBuffer.index = 0;
    queryBuffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    queryBuffer.memory = memoryType;
    if (sys.ioctl(fd, VIDIOC_QUERYBUF, &queryBuffer) < 0) {
        LogError(-20, "Failed to query the buffer.");
        return DeviceOpenStatus::FailedToQueryBuffer;
    }
    bufferSize = static_cast<int>(queryBuffer.length);
    LogInfo("Buffer is queried. Length is: " + std::to_string(bufferSize));

    mappedBuffer = DeviceMapping::map(fd, queryBuffer.length, static_cast<off_t>(queryBuffer.m.offset));
    if (!mappedBuffer.valid()) {
        // Nothing was mapped: forget the length so no one reads through it.
        bufferSize = -1;
        LogError(-25, "Error map memory in device file");
        return DeviceOpenStatus::FailedToQueryBuffer;
    }
    std::memset(mappedBuffer.data(), 0, mappedBuffer.size());

    LogInfo("Activating streaming.");
    int bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (sys.ioctl(fd, VIDIOC_STREAMON, &bufferType) < 0) {
        mappedBuffer.reset();
        bufferSize = -1;
        LogError(-21, "Failed to activate streaming");
        return DeviceOpenStatus::FailedToBeginStreaming;
    }
    LogInfo("Device is opened.");
    streaming = true;
    return DeviceOpenStatus::Ok;
}

bool Camera::setFormat(int fd, const std::string& deviceFilePath)
{
    const std::vector<FormatOffer> offers = enumerateFormats(fd);
    const std::string offered = describeOffers(offers);
    LogInfo("Offered formats: " + offered);
    const FormatChoice choice = chooseFormat(offers);
    if (!choice.found) {
        std::string readable;
        for (const uint32_t format : videoframe::readableFormats())
            readable += (readable.empty() ? "" : " ") + videoframe::fourccText(format);
        LogError(-28,
            "No format this program reads: '" + deviceFilePath + "' offers " + offered + "; it reads "
                + readable);
        return false;
    }

    v4l2_format imageFormat;
    std::memset(&imageFormat, 0, sizeof imageFormat);
    imageFormat.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const bool compressed = videoframe::isCompressed(choice.pixelFormat);
    // Without listed sizes the driver answers the nearest it has: its
    // largest for the maximal request.
    imageFormat.fmt.pix.width = choice.width != 0 ? choice.width : (compressed ? 0xFFFFFFFFu : rawWidthLimit);
    imageFormat.fmt.pix.height
        = choice.height != 0 ? choice.height : (compressed ? 0xFFFFFFFFu : rawHeightLimit);
    imageFormat.fmt.pix.pixelformat = choice.pixelFormat;
    imageFormat.fmt.pix.field = V4L2_FIELD_NONE;
    LogInfo("Setting image format (imageFormat.fmt.pix). width: " + std::to_string(imageFormat.fmt.pix.width)
        + ", height: " + std::to_string(imageFormat.fmt.pix.height)
        + ", pixelformat: " + std::to_string(imageFormat.fmt.pix.pixelformat)
        + ", field: " + std::to_string(imageFormat.fmt.pix.field)
        + ", imageFormat.type: " + std::to_string(imageFormat.type));
    if (v4l2Syscalls().ioctl(fd, VIDIOC_S_FMT, &imageFormat) < 0) {
        noteFailure(errno);
        LogError(-22, "Failed to set image format. Errno: " + std::to_string(errno));
        return false;
    }
    LogInfo("Image format is set.");

    // The driver answers what it will deliver, which need not be what was
    // asked: uvcvideo substitutes its default format for one it lacks.
    const v4l2_pix_format& answer = imageFormat.fmt.pix;
    std::string why = choice.reason;
    if (answer.pixelformat != choice.pixelFormat) {
        if (!videoframe::isReadable(answer.pixelformat)) {
            LogError(-29,
                "The driver answered " + videoframe::fourccText(answer.pixelformat) + " for "
                    + videoframe::fourccText(choice.pixelFormat) + ", a format this program does not read: '"
                    + deviceFilePath + "' offers " + offered);
            return false;
        }
        LogWarning(29,
            "The driver answered " + videoframe::fourccText(answer.pixelformat) + " for "
                + videoframe::fourccText(choice.pixelFormat) + "; its frames are read as "
                + videoframe::fourccText(answer.pixelformat));
        why = "the driver's answer to a request for " + videoframe::fourccText(choice.pixelFormat);
    }
    VideoFrame negotiated;
    negotiated.pixelFormat = answer.pixelformat;
    negotiated.width = static_cast<int>(std::min<uint32_t>(answer.width, 65535));
    negotiated.height = static_cast<int>(std::min<uint32_t>(answer.height, 65535));
    if (!videoframe::isCompressed(answer.pixelformat)) {
        const int minimum = videoframe::minBytesPerLine(answer.pixelformat, negotiated.width);
        negotiated.bytesPerLine = answer.bytesperline == 0
            ? minimum
            : static_cast<int>(std::min<uint32_t>(answer.bytesperline, 1u << 20));
        // A layout the frames cannot fill is refused now, not frame by frame.
        negotiated.bytesUsed = videoframe::rawFrameBytes(
            negotiated.pixelFormat, negotiated.width, negotiated.height, negotiated.bytesPerLine);
        negotiated.data = reinterpret_cast<const uint8_t*>("");
        const std::string unreadable = videoframe::whyUnreadable(negotiated);
        negotiated.bytesUsed = 0;
        negotiated.data = nullptr;
        if (!unreadable.empty()) {
            LogError(-29, "The driver's format cannot be read: " + unreadable);
            return false;
        }
    }
    layout = negotiated;
    reason = why;
    LogInfo("Camera format: " + videoframe::fourccText(layout.pixelFormat) + " "
        + std::to_string(layout.width) + "x" + std::to_string(layout.height) + ", because " + reason);
    return true;
}

void Camera::noteFailure(int error)
{
    lastError = error;
    if (!isDeviceGoneError(error))
        return;
    gone = true;
}

Camera::DeviceCloseStatus Camera::close()
{
    const V4l2Syscalls& sys = v4l2Syscalls();
    LogInfo("Closing the device.");
    streaming = false;
    bytesUsed = 0;
    int bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (sys.ioctl(fileDescriptor.get(), VIDIOC_STREAMOFF, &bufferType) < 0) {
        LogError(-15, "Failed to end streaming");
        return DeviceCloseStatus::FailedToEndStreaming;
    }
    if (mappedBuffer.valid() && mappedBuffer.reset() != 0) {
        LogError(-14, "Failed to munmap buffer. Buffers length: " + std::to_string(bufferSize));
        return DeviceCloseStatus::FailedToClose;
    }
    if (fileDescriptor.reset() != 0) {
        LogError(-16, "Failed to close file descriptor.");
        return DeviceCloseStatus::FailedToClose;
    }
    LogInfo("Device is closed.");
    return DeviceCloseStatus::Ok;
}

Camera::CaptureStatus Camera::capture()
{
    v4l2_buffer bufferinfo;
    std::memset(&bufferinfo, 0, sizeof bufferinfo);
    bufferinfo.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    bufferinfo.memory = memoryType;
    bufferinfo.index = 0;
    LogInfo("Queuing the buffer. bufferinfo.type: " + std::to_string(bufferinfo.type)
        + ", bufferinfo.memory: " + std::to_string(bufferinfo.memory));
    // Without a mapping the driver would fill memory nobody can read; the
    // open failed, and this is where that shows.
    bytesUsed = 0;
    if (!mappedBuffer.valid() || v4l2Syscalls().ioctl(fileDescriptor.get(), VIDIOC_QBUF, &bufferinfo) < 0) {
        if (mappedBuffer.valid())
            noteFailure(errno);
        LogError(-10, "Failed to queue the buffer.");
        return CaptureStatus::FailedToQueueBuffer;
    }
    LogInfo("Buffer is queued");

    LogInfo("Buffer is dequeuing.");
    const int error = waitForFrame(bufferinfo);
    if (error == ETIMEDOUT) {
        LogError(-30,
            "No frame from the camera within " + std::to_string(frameTimeoutMs.load())
                + " ms; streaming is started again for the next capture");
        restartStreaming();
        return CaptureStatus::NoFrameInTime;
    }
    if (error != 0) {
        LogError(-24, "Failed to dequeue the buffer, errno:" + std::to_string(error));
        noteFailure(error);
        // A queue torn down under a waiting dequeue answers EIO; whether the
        // device itself is gone shows in a request of its own.
        if (!gone) {
            v4l2_capability capability;
            std::memset(&capability, 0, sizeof capability);
            if (v4l2Syscalls().ioctl(fileDescriptor.get(), VIDIOC_QUERYCAP, &capability) < 0)
                noteFailure(errno);
        }
        // Still there: the buffer may still be the driver's, which would
        // refuse the next capture's queueing.
        if (!gone)
            restartStreaming();
        return CaptureStatus::FailedToDequeueBuffer;
    }
    // Only the bytes the driver filled belong to this frame; a frame the
    // driver marks as damaged (a transfer error) is not handed on.
    const size_t used = std::min<size_t>(bufferinfo.bytesused, mappedBuffer.size());
    VideoFrame frame = layout;
    frame.data = mappedBuffer.data();
    frame.bytesUsed = used;
    const std::string unreadable = (bufferinfo.flags & V4L2_BUF_FLAG_ERROR) != 0
        ? std::string("the driver marked it damaged")
        : videoframe::whyUnreadable(frame);
    if (!unreadable.empty()) {
        LogWarning(30, "Frame dropped: " + unreadable);
        return CaptureStatus::FailedToDequeueBuffer;
    }
    bytesUsed = used;
    LogInfo("Buffer is dequeued. Frame got written to the buffer.");
    LogInfo("Frame capture is ended.");
    return CaptureStatus::Ok;
}

int Camera::waitForFrame(v4l2_buffer& bufferinfo)
{
    const V4l2Syscalls& sys = v4l2Syscalls();
    const int fd = fileDescriptor.get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(frameTimeoutMs.load());
    int emptyWakeups = 0;
    for (;;) {
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now())
                                   .count();
        if (left <= 0)
            return ETIMEDOUT;
        pollfd ready { fd, POLLIN, 0 };
        const int count = sys.poll(&ready, 1, static_cast<int>(left));
        if (count < 0)
            return errno;
        if (count == 0)
            return ETIMEDOUT;
        // POLLERR: nothing can come (streaming stopped, the queue failed, the
        // device gone); the dequeue says which.
        const bool failed = (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        if (sys.ioctl(fd, VIDIOC_DQBUF, &bufferinfo) == 0)
            return 0;
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return error;
        // Woken with nothing to take: wait again for what is left of the time.
        if (failed || ++emptyWakeups > maxEmptyWakeups)
            return EIO;
    }
}

bool Camera::restartStreaming()
{
    const V4l2Syscalls& sys = v4l2Syscalls();
    int bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // STREAMOFF takes back the buffer the driver still holds.
    if (sys.ioctl(fileDescriptor.get(), VIDIOC_STREAMOFF, &bufferType) < 0) {
        noteFailure(errno);
        streaming = false;
        LogError(-15, "Failed to end streaming, errno:" + std::to_string(lastError));
        return false;
    }
    if (sys.ioctl(fileDescriptor.get(), VIDIOC_STREAMON, &bufferType) < 0) {
        noteFailure(errno);
        streaming = false;
        LogError(-21, "Failed to activate streaming, errno:" + std::to_string(lastError));
        return false;
    }
    LogInfo("Streaming is started again.");
    return true;
}

int Camera::getBufferSize()
{
    return bufferSize < 0 ? -1 : static_cast<int>(bytesUsed);
}

int Camera::getBuffer(const char*& buffer)
{
    if (getBufferSize() <= 0)
        return 1;
    buffer = reinterpret_cast<const char*>(mappedBuffer.data());
    return 0;
}

bool Camera::getFrame(VideoFrame& frame) const
{
    if (!mappedBuffer.valid() || bytesUsed == 0)
        return false;
    frame = layout;
    frame.data = mappedBuffer.data();
    frame.bytesUsed = bytesUsed;
    return true;
}
