// SPDX-License-Identifier: MIT
// The one source of frames for the biometry service: direct camera, GStreamer relay, or frame files.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "camera.h"
#include "logger.h"
#include "videoframe.h"

class Capture : public Logger {
public:
    enum class CaptureStatus {
        Ok = 0,
        FailedCameraDevice = 20,
    };

    // Chooses and starts the frame source at once.
    Capture();
    ~Capture() override;

    // True when a source was set up; false when the device is not ready.
    bool Init();
    bool IsInit();
    // One frame; its bytes stay valid until the next capture().
    CaptureStatus capture();
    // Bytes of the last frame (only those the source filled).
    int getBufferSize();
    int getBuffer(const char*& buffer);
    // The last frame with its layout (JPEG from the relay and frame files,
    // whatever the camera delivers from a camera); false when there is none.
    bool getFrame(VideoFrame& frame);

    // Body of the relay thread: runs the pipeline until its main loop ends.
    static void runGXH();

    // The capture device passed the readiness probe once; it is not probed again.
    static std::atomic<bool> isReadyDevice;
    // Frames do not come from a physical camera (reported with every feed).
    static std::atomic<bool> isVirtualDevice;

    // How long capture() waits for the relay's next frame. A camera at a
    // few frames per second delivers well within it; a relay that has
    // stopped delivering must not hold the feed cycle for ever.
    static constexpr int relayFrameTimeoutMs = 5000;

private:
    CaptureStatus getCaptureStatus(Camera::CaptureStatus status);
    bool getNeadUseGstreamer();
    bool isRealDevice(std::string devName);
    bool IsReadyDevice(std::string devName);
    // Logs and returns true when devName must not be opened (not a video device).
    bool refuseNonVideoDevice(const std::string& devName);

    // "Debug.FrameFiles": a JPEG file or a directory of them, served in
    // name order, looping, instead of a device.
    bool initFrameFiles(const std::string& setting);
    CaptureStatus captureFrameFile();

    std::unique_ptr<Camera> cameraDev;
    bool isInit = false;
    bool isUseGstreamer = false;
    bool isUseFrameFiles = false;
    std::string frameFilesSetting;
    std::vector<std::string> frameFiles;
    size_t nextFrameFile = 0;
    std::string frameFileData;
};
