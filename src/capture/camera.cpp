// SPDX-License-Identifier: MIT
// A V4L2 camera read directly: one memory-mapped JPEG buffer, streaming kept on.
#include "camera.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>

#include "v4l2syscalls.h"

namespace {

// The driver's text fields are fixed arrays that need not end in a zero byte.
template <size_t N> std::string fieldText(const __u8 (&field)[N])
{
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, N));
}

} // namespace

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
    fileDescriptor = DeviceFd(sys.open(DeviceFilePath.c_str(), O_RDWR));
    if (!fileDescriptor.valid()) {
        LogError(-18, "Failed to get file descriptor: '" + DeviceFilePath + "'");
        return DeviceOpenStatus::FailedToOpen;
    }
    const int fd = fileDescriptor.get();
    LogInfo("Got file descriptor: " + std::to_string(fd));

    v4l2_capability capability;
    if (getCapability(capability, "", fd) != 0)
        return DeviceOpenStatus::FailedToGetCapabilities;

    // The maximal width and height ask the driver for its largest JPEG size.
    v4l2_format imageFormat;
    std::memset(&imageFormat, 0, sizeof imageFormat);
    imageFormat.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    imageFormat.fmt.pix.width = 0xFFFFFFFFu;
    imageFormat.fmt.pix.height = 0xFFFFFFFFu;
    imageFormat.fmt.pix.pixelformat = V4L2_PIX_FMT_JPEG;
    imageFormat.fmt.pix.field = V4L2_FIELD_NONE;
    LogInfo("Setting image format (imageFormat.fmt.pix). width: " + std::to_string(imageFormat.fmt.pix.width)
        + ", height: " + std::to_string(imageFormat.fmt.pix.height)
        + ", pixelformat: " + std::to_string(imageFormat.fmt.pix.pixelformat)
        + ", field: " + std::to_string(imageFormat.fmt.pix.field)
        + ", imageFormat.type: " + std::to_string(imageFormat.type));
    if (sys.ioctl(fd, VIDIOC_S_FMT, &imageFormat) < 0) {
        LogError(-22, "Failed to set image format. Errno: " + std::to_string(errno));
        return DeviceOpenStatus::FailedToSetFormat;
    }
    LogInfo("Image format is set.");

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
    return DeviceOpenStatus::Ok;
}

Camera::DeviceCloseStatus Camera::close()
{
    const V4l2Syscalls& sys = v4l2Syscalls();
    LogInfo("Closing the device.");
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
    if (!mappedBuffer.valid() || v4l2Syscalls().ioctl(fileDescriptor.get(), VIDIOC_QBUF, &bufferinfo) < 0) {
        LogError(-10, "Failed to queue the buffer.");
        return CaptureStatus::FailedToQueueBuffer;
    }
    LogInfo("Buffer is queued");

    LogInfo("Buffer is dequeuing.");
    if (v4l2Syscalls().ioctl(fileDescriptor.get(), VIDIOC_DQBUF, &bufferinfo) < 0) {
        LogError(-24, "Failed to dequeue the buffer, errno:" + std::to_string(errno));
        return CaptureStatus::FailedToDequeueBuffer;
    }
    LogInfo("Buffer is dequeued. Frame got written to the buffer.");
    LogInfo("Frame capture is ended.");
    return CaptureStatus::Ok;
}

int Camera::getBufferSize()
{
    return bufferSize;
}

int Camera::getBuffer(const char*& buffer)
{
    if (bufferSize == 0)
        return 1;
    buffer = reinterpret_cast<const char*>(mappedBuffer.data());
    return 0;
}
