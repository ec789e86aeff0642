// SPDX-License-Identifier: MIT
// The one source of frames for the biometry service: direct camera, GStreamer relay, or frame files.
#pragma once

#include <atomic>
#include <chrono>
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

    // The feed cycle has taken its frames. With "Camera.ReleaseBetweenCaptures"
    // on, the direct camera is closed until the next capture (its light goes
    // off, other programs may use it); otherwise nothing happens.
    void releaseCamera();

    // After each open, frames are skipped while the picture's brightness is
    // still changing (exposure settling), at most this many and this long.
    static constexpr int settleMaxFrames = 30;
    static constexpr int settleMaxMs = 3000;
    // A camera that went away is looked for again at most this often.
    static constexpr int reopenIntervalMs = 1000;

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

    // The direct camera: opened when wanted and present; closed when it is
    // released or has gone (unplugged).
    bool ensureCamera(bool force);
    void openCamera(const std::string& path);
    void loseCamera();
    std::string presentCameraPath();
    // Skips frames after an open until the brightness settles; the last one stays.
    Camera::CaptureStatus settleCamera();

    // The relay: started again when it has stopped (its camera went away)
    // and the camera is there, at most every reopenIntervalMs.
    bool relayRunning();
    void startRelay(const std::string& devicePath, const std::string& outputPath);

    std::unique_ptr<Camera> cameraDev;
    std::string cameraPath;
    std::vector<std::string> cameraStableNames;
    bool cameraLost = false;
    bool cameraReleased = false;
    bool settlePending = false;
    std::chrono::steady_clock::time_point lastOpenAttempt {};
    bool relayRestarted = false;
    bool relayStopSaid = false;
    std::chrono::steady_clock::time_point lastRelayStart {};
    bool isInit = false;
    bool isUseGstreamer = false;
    bool isUseFrameFiles = false;
    std::string frameFilesSetting;
    std::vector<std::string> frameFiles;
    size_t nextFrameFile = 0;
    std::string frameFileData;
};
