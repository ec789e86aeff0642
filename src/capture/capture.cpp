// SPDX-License-Identifier: MIT
// The one source of frames for the biometry service: direct camera, GStreamer relay, or frame files.
#include "capture.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fcntl.h>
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

std::string frameFilesSettingValue()
{
    Config* config = Config::me1;
    return config != nullptr ? config->get("Debug.FrameFiles") : std::string();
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
        cameraDev = std::make_unique<Camera>(devicePath);
        cameraDev->writeLog();
        isInit = true;
        return true;
    }

    const std::string outputPath = Config::videoOutputDevicePath();
    // The relay writes frames into the output device.
    if (refuseNonVideoDevice(outputPath))
        return false;
    LogInfo("Frame source: Gstreamer relay from " + devicePath + " to " + outputPath);
    GXH_init();
    GXH_Set_launch_Param(devicePath.c_str(), outputPath.c_str());
    std::thread(runGXH).detach();
    if (GXH_isInit() == 1)
        isInit = true;
    return true;
}

bool Capture::IsInit()
{
    if (!isInit)
        return false;
    if (isUseGstreamer)
        return GXH_isInit() == 1;
    return true;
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

    if (!cameraDev)
        return CaptureStatus::FailedCameraDevice;
    const CaptureStatus status = getCaptureStatus(cameraDev->capture());
    // The camera lives as long as the process: its lines go out with each
    // capture, or they would never reach the file and pile up in memory.
    cameraDev->writeLog();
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
    if ((capability.device_caps & V4L2_CAP_VIDEO_CAPTURE) != 0) {
        LogInfo("Physical camera device: " + devName);
        writeLog();
        return true;
    }
    LogError(-13, "Virtual camera device: " + devName);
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
