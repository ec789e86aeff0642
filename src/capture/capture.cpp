// SPDX-License-Identifier: MIT
// The one source of frames for the biometry service: direct camera, GStreamer relay, or frame files.
#include "capture.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/videodev2.h>

#include "GXHelper.h"
#include "config.h"
#include "devicefd.h"
#include "signalstack.h"
#include "v4l2syscalls.h"
#include "videonodes.h"

namespace fs = std::filesystem;

std::atomic<bool> Capture::isReadyDevice { false };
std::atomic<bool> Capture::isVirtualDevice { false };

namespace {

bool isJpegName(const fs::path& path)
{
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".jpg" || extension == ".jpeg";
}

// The whole file, or nothing when it cannot be read or is empty.
std::string readWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::string();
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return file.bad() ? std::string() : data;
}

std::string driverName(const v4l2_capability& capability)
{
    const char* raw = reinterpret_cast<const char*>(capability.driver);
    return std::string(raw, strnlen(raw, sizeof capability.driver));
}

// The module is v4l2loopback; its nodes report "v4l2 loopback".
bool isLoopbackDriver(const std::string& driver)
{
    std::string squeezed;
    for (const char c : driver) {
        if (c != ' ' && c != '-' && c != '_')
            squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return squeezed == "v4l2loopback";
}

// Why the node is not a camera, or empty when it is one: no capture; a
// loopback driver, whose node shows whatever a writer feeds it (the seat user
// may write into it); or a node that also takes frames in (video output, a
// memory-to-memory device), so that what it captures may be what was written.
std::string whyVirtual(const v4l2_capability& capability)
{
    const uint32_t caps = capability.device_caps;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0)
        return "no video capture";
    const std::string driver = driverName(capability);
    if (isLoopbackDriver(driver))
        return "driver \"" + driver + "\"";
    const uint32_t output = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_OUTPUT_MPLANE | V4L2_CAP_VIDEO_M2M
        | V4L2_CAP_VIDEO_M2M_MPLANE;
    if ((caps & output) != 0)
        return "it also offers video output";
    return std::string();
}

std::string frameFilesSettingValue()
{
    Config* config = Config::me1;
    return config != nullptr ? config->get("Debug.FrameFiles") : std::string();
}

bool releaseBetweenCaptures()
{
    Config* config = Config::me1;
    return config != nullptr && config->getBool("Camera.ReleaseBetweenCaptures", false);
}

bool feedEveryFrame()
{
    Config* config = Config::me1;
    return config != nullptr && config->getBool("Relay.FeedEveryFrame", false);
}

// Brightness differences this small between two frames in a row mean the
// camera's exposure has settled: 2 levels, or 4 % of the brightness.
bool brightnessSettled(double previous, double current)
{
    return previous >= 0.0 && current >= 0.0
        && std::fabs(current - previous) <= std::max(2.0, 0.04 * previous);
}

std::string level(double brightness)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", brightness);
    return text;
}

} // namespace

Capture::Capture()
{
    title = "Capture";
    Init();
}

Capture::~Capture() = default;

bool Capture::Init()
{
    if (isInit)
        return true;

    const std::string frameFilesPath = frameFilesSettingValue();
    if (!frameFilesPath.empty())
        return initFrameFiles(frameFilesPath);

    const std::string devicePath = Config::videoCaptureDevicePath();
    if (!isReadyDevice)
        isReadyDevice = IsReadyDevice(devicePath);
    if (!isReadyDevice)
        return false;

    isVirtualDevice = !isRealDevice(devicePath);
    isUseGstreamer = getNeadUseGstreamer();

    if (!isUseGstreamer) {
        LogInfo("Frame source: camera " + devicePath);
        isInit = true;
        cameraPath = devicePath;
        cameraStableNames.clear();
        cameraLost = false;
        if (releaseBetweenCaptures()) {
            // Opened by the first capture, not before.
            cameraReleased = true;
            return true;
        }
        openCamera(devicePath);
        return true;
    }

    const std::string outputPath = Config::videoOutputDevicePath();
    // The relay writes frames into the output device.
    if (refuseNonVideoDevice(outputPath))
        return false;
    LogInfo("Frame source: Gstreamer relay from " + devicePath + " to " + outputPath);
    startRelay(devicePath, outputPath);
    if (GXH_isInit() == 1)
        isInit = true;
    return true;
}

void Capture::startRelay(const std::string& devicePath, const std::string& outputPath)
{
    lastRelayStart = std::chrono::steady_clock::now();
    GXH_init();
    GXH_Set_launch_Param(devicePath.c_str(), outputPath.c_str());
    GXH_setFeedEveryFrame(feedEveryFrame() ? 1 : 0);
    std::thread(runGXH).detach();
}

bool Capture::relayRunning()
{
    // A pipeline this object started again that failed to build keeps the
    // module initialised with an error code: it has stopped all the same.
    const bool launchOver = GXH_waitStopped(0) == 0;
    const bool failedRestart = relayRestarted && GXH_getErrCod() < 0 && launchOver;
    if (GXH_isInit() == 1 && !failedRestart)
        return true;
    if (!launchOver)
        return false; // still ending
    if (!relayStopSaid) {
        relayStopSaid = true;
        LogWarning(34,
            "Gstreamer relay stopped (code " + std::to_string(GXH_getErrCod())
                + "); it is started again when the camera is there");
        writeLog();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRelayStart < std::chrono::milliseconds(reopenIntervalMs))
        return false;
    lastRelayStart = now;
    const std::string devicePath = Config::videoCaptureDevicePath();
    struct stat st { };
    if (v4l2Syscalls().stat(devicePath.c_str(), &st) != 0)
        return false;
    const std::string outputPath = Config::videoOutputDevicePath();
    if (outputPath.empty() || refuseNonVideoDevice(outputPath))
        return false;
    LogWarning(35, "Gstreamer relay started again from " + devicePath + " to " + outputPath);
    writeLog();
    GXH_Err_clear();
    relayRestarted = true;
    relayStopSaid = false;
    startRelay(devicePath, outputPath);
    return GXH_isInit() == 1;
}

bool Capture::IsInit()
{
    if (!isInit)
        return false;
    if (isUseGstreamer)
        return relayRunning();
    if (isUseFrameFiles)
        return true;
    // A released camera is ready: the capture opens it (unless it went away).
    if (cameraReleased && !cameraLost && releaseBetweenCaptures())
        return true;
    return ensureCamera(false);
}

Capture::CaptureStatus Capture::capture()
{
    if (isUseFrameFiles)
        return captureFrameFile();

    if (isUseGstreamer) {
        const int relayError = GXH_getErrCod();
        if (relayError < 0) {
            LogError(-14, "Error start Gstreamer: " + std::to_string(relayError));
            return CaptureStatus::FailedCameraDevice;
        }
        GXH_SetNeadCapure();
        switch (GXH_WaitNeadCapure(relayFrameTimeoutMs)) {
        case 0:
            return CaptureStatus::Ok;
        case -1:
            LogError(-18, "Gstreamer is stopped, no frame");
            return CaptureStatus::FailedCameraDevice;
        default:
            LogError(-17, "No frame from Gstreamer within " + std::to_string(relayFrameTimeoutMs) + " ms");
            return CaptureStatus::FailedCameraDevice;
        }
    }

    if (!ensureCamera(cameraReleased))
        return CaptureStatus::FailedCameraDevice;
    Camera::CaptureStatus status = cameraDev->capture();
    if (status == Camera::CaptureStatus::Ok && settlePending)
        status = settleCamera();
    // The camera lives as long as the process: its lines go out with each
    // capture, or they would never reach the file and pile up in memory.
    cameraDev->writeLog();
    if (status != Camera::CaptureStatus::Ok && cameraDev->isGone())
        loseCamera();
    return getCaptureStatus(status);
}

void Capture::releaseCamera()
{
    if (!isInit || isUseGstreamer || isUseFrameFiles || !releaseBetweenCaptures() || !cameraDev)
        return;
    LogInfo("Camera released until the next capture: " + cameraPath);
    cameraDev.reset();
    cameraReleased = true;
    writeLog();
}

std::string Capture::presentCameraPath()
{
    // The configured name first; a camera that came back under another node
    // is still found under the stable names it had.
    const V4l2Syscalls& sys = v4l2Syscalls();
    struct stat st { };
    if (sys.stat(cameraPath.c_str(), &st) == 0)
        return cameraPath;
    for (const std::string& name : cameraStableNames) {
        if (sys.stat(name.c_str(), &st) == 0)
            return name;
    }
    return std::string();
}

void Capture::openCamera(const std::string& path)
{
    lastOpenAttempt = std::chrono::steady_clock::now();
    // The one before (its streaming failed) lets go of the device first.
    cameraDev.reset();
    cameraDev = std::make_unique<Camera>(path);
    cameraDev->writeLog();
    if (!cameraDev->isOpen())
        return;
    cameraReleased = false;
    settlePending = true;
    const std::vector<std::string> names = videonodes::stableNamesOf(path);
    if (!names.empty())
        cameraStableNames = names;
    if (cameraLost) {
        cameraLost = false;
        LogWarning(32, "Camera is back: " + path);
        writeLog();
    }
}

void Capture::loseCamera()
{
    const int error = cameraDev ? cameraDev->lastErrno() : 0;
    cameraDev.reset();
    if (!cameraLost) {
        cameraLost = true;
        LogWarning(31,
            "Camera is gone: " + cameraPath + " (errno " + std::to_string(error)
                + "); it is opened again when it comes back");
        writeLog();
    }
}

bool Capture::ensureCamera(bool force)
{
    if (cameraDev && cameraDev->isGone())
        loseCamera();
    if (cameraDev && cameraDev->isOpen())
        return true;
    // Closed: released, gone, or its open failed. Looked for again when the
    // device is there, and not more often than reopenIntervalMs; a released
    // camera is opened at once by the capture that wants it (force), but an
    // open that failed is not retried by every capture of the cycle.
    const auto now = std::chrono::steady_clock::now();
    const bool recent = now - lastOpenAttempt < std::chrono::milliseconds(reopenIntervalMs);
    if (recent && !(force && cameraDev == nullptr && !cameraLost))
        return false;
    const std::string path = presentCameraPath();
    if (path.empty()) {
        lastOpenAttempt = now;
        return false;
    }
    openCamera(path);
    return cameraDev && cameraDev->isOpen();
}

Camera::CaptureStatus Capture::settleCamera()
{
    settlePending = false;
    const auto start = std::chrono::steady_clock::now();
    VideoFrame frame;
    double first = cameraDev->getFrame(frame) ? videoframe::brightness(frame) : -1.0;
    double previous = first;
    int skipped = 0;
    bool settled = false;
    Camera::CaptureStatus status = Camera::CaptureStatus::Ok;
    while (skipped < settleMaxFrames
        && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(settleMaxMs)) {
        status = cameraDev->capture();
        if (status != Camera::CaptureStatus::Ok)
            return status;
        ++skipped;
        const double current = cameraDev->getFrame(frame) ? videoframe::brightness(frame) : -1.0;
        if (brightnessSettled(previous, current)) {
            settled = true;
            previous = current;
            break;
        }
        previous = current;
    }
    const long long ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
    if (settled)
        LogInfo("Camera settled: " + std::to_string(skipped) + " frames skipped in " + std::to_string(ms)
            + " ms, brightness " + level(first) + " to " + level(previous));
    else
        LogWarning(33,
            "Camera brightness did not settle within " + std::to_string(settleMaxFrames) + " frames or "
                + std::to_string(settleMaxMs) + " ms (" + std::to_string(skipped)
                + " frames skipped, brightness " + level(first) + " to " + level(previous)
                + "); the last frame is used");
    writeLog();
    return status;
}

int Capture::getBufferSize()
{
    if (isUseFrameFiles)
        return static_cast<int>(frameFileData.size());
    if (isUseGstreamer)
        return GXH_getErrCod() < 0 ? 0 : GXH_getFrameLeng();
    return cameraDev ? cameraDev->getBufferSize() : 0;
}

int Capture::getBuffer(const char*& buffer)
{
    if (isUseFrameFiles) {
        buffer = frameFileData.empty() ? nullptr : frameFileData.data();
        return buffer == nullptr ? 1 : 0;
    }
    if (isUseGstreamer) {
        buffer = reinterpret_cast<const char*>(GXH_getFrame());
        return buffer == nullptr ? 1 : 0;
    }
    if (!cameraDev)
        return 1;
    return cameraDev->getBuffer(buffer);
}

bool Capture::getFrame(VideoFrame& frame)
{
    frame = VideoFrame();
    if (isUseFrameFiles || isUseGstreamer) {
        const char* buffer = nullptr;
        const int size = getBufferSize();
        if (size <= 0 || getBuffer(buffer) != 0 || buffer == nullptr)
            return false;
        // The relay's encoder and the frame files give JPEG images, whose
        // size is in their own header.
        frame.pixelFormat = V4L2_PIX_FMT_JPEG;
        frame.data = reinterpret_cast<const uint8_t*>(buffer);
        frame.bytesUsed = static_cast<size_t>(size);
        return true;
    }
    return cameraDev && cameraDev->getFrame(frame);
}

void Capture::runGXH()
{
    signalstack::ThreadStack signalStack;
    GXH_Start_launch();
}

Capture::CaptureStatus Capture::getCaptureStatus(Camera::CaptureStatus status)
{
    return status == Camera::CaptureStatus::Ok ? CaptureStatus::Ok : CaptureStatus::FailedCameraDevice;
}

bool Capture::getNeadUseGstreamer()
{
    return Config::isUseDeviceName && !Config::videoOutputDevicePath().empty();
}

bool Capture::refuseNonVideoDevice(const std::string& devName)
{
    const std::string refusal = notVideoDevice(devName);
    if (refusal.empty())
        return false;
    LogError(-19, "Not a video device, not opened: '" + devName + "' is " + refusal);
    return true;
}

bool Capture::IsReadyDevice(std::string devName)
{
    const V4l2Syscalls& sys = v4l2Syscalls();
    if (refuseNonVideoDevice(devName))
        return false;
    DeviceFd fd(sys.open(devName.c_str(), O_RDWR));
    if (!fd.valid()) {
        LogError(-10, "Not device: " + devName);
        return false;
    }
    v4l2_capability capability;
    std::memset(&capability, 0, sizeof capability);
    if (sys.ioctl(fd.get(), VIDIOC_QUERYCAP, &capability) < 0) {
        LogError(-9, "Device is lock: " + devName);
        return false;
    }
    // uvcvideo's second node of a camera carries metadata only; its buffer
    // request would fail as if the device were busy.
    const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps
                                                                                : capability.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) {
        LogError(-20,
            "Not a video capture node: '" + devName + "'"
                + ((caps & V4L2_CAP_META_CAPTURE) != 0 ? " (a metadata node)" : "")
                + videonodes::captureNodeHint(devName));
        return false;
    }
    v4l2_requestbuffers request;
    std::memset(&request, 0, sizeof request);
    request.count = 1;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (sys.ioctl(fd.get(), VIDIOC_REQBUFS, &request) < 0) {
        LogError(-9, "Device buffer is lock: " + devName);
        return false;
    }
    int bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (sys.ioctl(fd.get(), VIDIOC_STREAMON, &bufferType) < 0) {
        LogError(-9, "Device stream is lock: " + devName);
        return false;
    }
    sys.ioctl(fd.get(), VIDIOC_STREAMOFF, &bufferType);
    return true;
}

bool Capture::isRealDevice(std::string devName)
{
    const V4l2Syscalls& sys = v4l2Syscalls();
    if (refuseNonVideoDevice(devName))
        return false;
    DeviceFd fd(sys.open(devName.c_str(), O_RDWR | O_NONBLOCK));
    if (!fd.valid()) {
        LogError(-11, "Error open: " + devName);
        return false;
    }
    v4l2_capability capability;
    std::memset(&capability, 0, sizeof capability);
    if (sys.ioctl(fd.get(), VIDIOC_QUERYCAP, &capability) < 0) {
        LogError(-12, "Failed to query device capabilities. Device: " + devName);
        return false;
    }
    const std::string virtualReason = whyVirtual(capability);
    if (virtualReason.empty()) {
        LogInfo("Physical camera device: " + devName);
        writeLog();
        return true;
    }
    LogError(-13, "Virtual camera device: " + devName + " (" + virtualReason + ")");
    return false;
}

bool Capture::initFrameFiles(const std::string& setting)
{
    std::vector<std::string> files;
    std::error_code error;
    if (fs::is_directory(setting, error)) {
        for (fs::directory_iterator it(setting, error), end; !error && it != end; it.increment(error)) {
            if (it->is_regular_file(error) && isJpegName(it->path()))
                files.push_back(it->path().string());
        }
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(setting);
    }
    const bool anyReadable = std::any_of(files.begin(), files.end(), [](const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return file && file.peek() != std::ifstream::traits_type::eof();
    });
    if (!anyReadable) {
        LogError(-15, "No readable frame file in: " + setting);
        return false;
    }
    frameFilesSetting = setting;
    frameFiles = std::move(files);
    nextFrameFile = 0;
    isUseFrameFiles = true;
    isUseGstreamer = false;
    // Not a camera: the feed says so, and no one mistakes these frames for live ones.
    isVirtualDevice = true;
    LogWarning(15,
        "Frames are taken from files, not from a camera: " + setting + " ("
            + std::to_string(frameFiles.size()) + " files)");
    writeLog();
    isInit = true;
    return true;
}

Capture::CaptureStatus Capture::captureFrameFile()
{
    frameFileData.clear();
    for (size_t tried = 0; tried < frameFiles.size(); ++tried) {
        const std::string& path = frameFiles[nextFrameFile];
        nextFrameFile = (nextFrameFile + 1) % frameFiles.size();
        frameFileData = readWholeFile(path);
        if (!frameFileData.empty())
            return CaptureStatus::Ok;
        LogError(-16, "Error read frame file: " + path);
    }
    // Nothing is readable any more: the next Init looks at the setting afresh.
    LogError(-15, "No readable frame file in: " + frameFilesSetting);
    isInit = false;
    isUseFrameFiles = false;
    return CaptureStatus::FailedCameraDevice;
}
