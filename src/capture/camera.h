// SPDX-License-Identifier: MIT
// A V4L2 camera read directly: format chosen from its offers, one memory-mapped buffer, streaming kept on.
#pragma once

#include <atomic>
#include <string>

#include <linux/videodev2.h>

#include "devicefd.h"
#include "devicemapping.h"
#include "formatchoice.h"
#include "logger.h"
#include "videoframe.h"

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
        NoFrameInTime = 9,
        FailedToEndStreaming = 10,
        FailedToClose = 11,
    };

    // Opens the device at once; a failed open shows in later captures.
    explicit Camera(std::string devicePath);
    ~Camera() override;

    // Lets the driver fill the mapped buffer with one frame, waiting for it
    // at most frameTimeoutMs: a camera that stays plugged in but delivers
    // nothing fails that capture (NoFrameInTime), and streaming is started
    // again so that the next capture can have the next frame.
    CaptureStatus capture();
    // The longest wait for one frame. Generous: a camera in low light runs
    // at a few frames a second, and the first frame after streaming starts
    // takes longer. Tests shorten it.
    static std::atomic<int> frameTimeoutMs;
    static constexpr int defaultFrameTimeoutMs = 5000;
    // Bytes of the last frame (the driver's bytesused); 0 before the first
    // frame, -1 when there is no buffer.
    int getBufferSize();
    // 1 when the buffer size is 0; otherwise points buffer at the mapping and returns 0.
    int getBuffer(const char*& buffer);
    // The last frame with its layout; false when there is none.
    bool getFrame(VideoFrame& frame) const;

    // True once the device is open and streaming.
    bool isOpen() const { return streaming; }
    // True when the last failure came from a device that is no longer there
    // (unplugged): every further request would fail the same way.
    bool isGone() const { return gone; }
    // The errno of the last failed request, 0 when none failed.
    int lastErrno() const { return lastError; }
    // The format in use: pixel format, size, bytes per line (valid when open).
    const VideoFrame& format() const { return layout; }
    // Why the format was chosen, for the front-end's and the tools' lines.
    const std::string& formatReason() const { return reason; }

private:
    DeviceOpenStatus open(const std::string& DeviceFilePath);
    DeviceCloseStatus close();
    int getCapability(v4l2_capability& capability, const std::string& deviceFilePath, int fd);
    bool setFormat(int fd, const std::string& deviceFilePath);
    // Waits for the queued buffer to come back filled: 0 with the frame in
    // bufferinfo, ETIMEDOUT when none came in time, else the failed request's errno.
    int waitForFrame(v4l2_buffer& bufferinfo);
    // Stops and starts streaming again after a frame that did not come,
    // which gives the queued buffer back; false when that failed.
    bool restartStreaming();
    // Notes errno of a failed request and whether the device has gone away.
    void noteFailure(int error);

    DeviceFd fileDescriptor;
    DeviceMapping mappedBuffer;
    int bufferSize = -1;
    const int memoryType = V4L2_MEMORY_MMAP;
    VideoFrame layout; // data and bytesUsed unset
    std::string reason;
    size_t bytesUsed = 0;
    bool streaming = false;
    bool gone = false;
    int lastError = 0;
};
