// SPDX-License-Identifier: MIT
// A V4L2 camera read directly: one memory-mapped JPEG buffer, streaming kept on.
#pragma once

#include <string>

#include <linux/videodev2.h>

#include "devicefd.h"
#include "devicemapping.h"
#include "logger.h"

class Camera : public Logger {
public:
    enum class DeviceOpenStatus {
        Ok = 0,
        FailedToOpen = 1,
        FailedToGetCapabilities = 2,
        FailedToSetFormat = 3,
        FailedToRequestBuffer = 4,
        FailedToQueryBuffer = 5,
        FailedToBeginStreaming = 6,
    };

    enum class DeviceCloseStatus {
        Ok = 0,
        FailedToEndStreaming = 1,
        FailedToClose = 2,
    };

    enum class CaptureStatus {
        Ok = 0,
        FailedToOpen = 1,
        FailedToGetCapabilities = 2,
        FailedToSetFormat = 3,
        FailedToRequestBuffer = 4,
        FailedToQueryBuffer = 5,
        FailedToBeginStreaming = 6,
        FailedToQueueBuffer = 7,
        FailedToDequeueBuffer = 8,
        FailedToEndStreaming = 10,
        FailedToClose = 11,
    };

    // Opens the device at once; a failed open shows in later captures.
    explicit Camera(std::string devicePath);
    ~Camera() override;

    // Lets the driver fill the mapped buffer with one frame.
    CaptureStatus capture();
    // Length of the whole mapped buffer (not of the frame in it); -1 when none.
    int getBufferSize();
    // 1 when the buffer size is 0; otherwise points buffer at the mapping and returns 0.
    int getBuffer(const char*& buffer);

private:
    DeviceOpenStatus open(const std::string& DeviceFilePath);
    DeviceCloseStatus close();
    int getCapability(v4l2_capability& capability, const std::string& deviceFilePath, int fd);

    DeviceFd fileDescriptor;
    DeviceMapping mappedBuffer;
    int bufferSize = -1;
    const int memoryType = V4L2_MEMORY_MMAP;
};
