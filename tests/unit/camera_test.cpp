// SPDX-License-Identifier: MIT
// The direct V4L2 camera against an in-process device: open sequence, frames, every failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "camera.h"
#include "config.h"
#include "face_frames.h"
#include "fake_v4l2_device.h"
#include "test_support.h"

using testsupport::LogCapture;
using testsupport::ScratchDir;

namespace {

const char* const devicePath = "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0";

const std::vector<std::string>& frames()
{
    static const std::vector<std::string> made
        = testsupport::faceFrames({ "obama/obama_1.jpg", "biden/biden_1.jpg", "groups/two_people.jpg" });
    return made;
}

// Info lines reach the log only while verbose logging is on.
class CameraTest : public ::testing::Test {
protected:
    void SetUp() override { Config::isDebugVerboseLog = true; }
    void TearDown() override { Config::isDebugVerboseLog = false; }

    bool logged(const Camera& camera, const std::string& line) const
    {
        return log.text(camera.getLog()).find(line) != std::string::npos;
    }

    LogCapture log;
    FakeV4l2Device device { devicePath, frames() };
};

TEST_F(CameraTest, OpensStreamsAndDeliversEveryFrameInTurn)
{
    {
        Camera camera(devicePath);
        EXPECT_EQ(device.calls(),
            (std::vector<std::string> {
                "open", "QUERYCAP", "S_FMT", "REQBUFS", "QUERYBUF", "mmap", "STREAMON" }));
        EXPECT_EQ(device.lastOpenFlags() & (O_ACCMODE | O_NONBLOCK), O_RDWR);
        const v4l2_format format = device.lastFormat();
        EXPECT_EQ(format.fmt.pix.width, 0xFFFFFFFFu);
        EXPECT_EQ(format.fmt.pix.height, 0xFFFFFFFFu);
        EXPECT_EQ(format.fmt.pix.pixelformat, V4L2_PIX_FMT_JPEG);
        EXPECT_EQ(format.fmt.pix.field, static_cast<__u32>(V4L2_FIELD_NONE));

        for (const char* line : {
                 "; Camera; 0; Current device file path: "
                 "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0\n",
                 "; Camera; 0; Got file descriptor: 7000\n",
                 "; Camera; 0; Got device capabilities:  capability.bus_info: platform:fakev4l2, "
                 "capability.capabilities: 2214592513, capability.card: Fake Camera, capability.device_caps: "
                 "67108865, capability.driver: fakev4l2, capability.reserved: 0,0,0, capability.version: "
                 "393472\n",
                 "; Camera; 0; Setting image format (imageFormat.fmt.pix). width: 4294967295, height: "
                 "4294967295, "
                 "pixelformat: 1195724874, field: 1, imageFormat.type: 1\n",
                 "; Camera; 0; Image format is set.\n",
                 "; Camera; 0; Buffer is retrieved.\n",
                 "; Camera; 0; Buffer is queried. Length is: 614400\n",
                 "; Camera; 0; Device is opened.\n",
             })
            EXPECT_TRUE(logged(camera, line)) << line << log.text(camera.getLog());

        EXPECT_EQ(camera.getBufferSize(), 614400);
        const char* buffer = nullptr;
        ASSERT_EQ(camera.getBuffer(buffer), 0);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer[0], 0) << "the mapped buffer starts out cleared";

        // Four captures walk through the three frames and wrap around.
        for (size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(camera.capture(), Camera::CaptureStatus::Ok);
            const std::string& expected = frames()[i % frames().size()];
            ASSERT_EQ(std::memcmp(buffer, expected.data(), expected.size()), 0) << "frame " << i;
            const auto size = testsupport::decodedSize(buffer, static_cast<size_t>(camera.getBufferSize()));
            EXPECT_EQ(size.width, 640);
            EXPECT_EQ(size.height, 480);
        }
        EXPECT_TRUE(
            logged(camera, "; Camera; 0; Queuing the buffer. bufferinfo.type: 1, bufferinfo.memory: 1\n"));
        EXPECT_TRUE(logged(camera, "; Camera; 0; Buffer is dequeued. Frame got written to the buffer.\n"));
        EXPECT_TRUE(logged(camera, "; Camera; 0; Frame capture is ended.\n"));
    }
    const std::vector<std::string> calls = device.calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
        (std::vector<std::string> { "STREAMOFF", "munmap", "close" }));
    EXPECT_NE(log.text().find("; Camera; 0; Device is closed.\n"), std::string::npos);
    EXPECT_EQ(device.openDescriptors(), 0);
    EXPECT_EQ(device.liveMappings(), 0);
}

struct OpenFailure {
    const char* name;
    std::function<void(FakeV4l2Device&)> refuse;
    const char* path;
    const char* line;
    int bufferSize; // what getBufferSize reports afterwards
};

void PrintTo(const OpenFailure& c, std::ostream* os)
{
    *os << c.name;
}

class CameraOpenFailureTest : public CameraTest, public ::testing::WithParamInterface<OpenFailure> { };

// Whatever step fails, the open stops there with its line, every capture
// fails at queuing without touching the device's buffer, and nothing stays
// open or mapped once the camera is gone.
TEST_P(CameraOpenFailureTest, StopsAtTheStepAndEveryCaptureFails)
{
    const OpenFailure& c = GetParam();
    c.refuse(device);
    {
        Camera camera(c.path);
        EXPECT_TRUE(logged(camera, c.line)) << log.text(camera.getLog());
        EXPECT_EQ(camera.getBufferSize(), c.bufferSize);
        EXPECT_EQ(device.liveMappings(), 0);
        const size_t callsBefore = device.calls().size();
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToQueueBuffer);
        EXPECT_TRUE(logged(camera, "; Camera; -10; Failed to queue the buffer.\n"));
        EXPECT_EQ(device.calls().size(), callsBefore) << "no request reaches a device without a buffer";
    }
    EXPECT_EQ(device.openDescriptors(), 0);
    EXPECT_EQ(device.liveMappings(), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, CameraOpenFailureTest,
    ::testing::Values(OpenFailure { "NoSuchPath", [](FakeV4l2Device&) {}, "/dev/video9",
                          "; Camera; -18; Failed to get file descriptor: '/dev/video9'\n", -1 },
        OpenFailure { "OpenRefused", [](FakeV4l2Device& d) { d.refuseOpen(EACCES); }, devicePath,
            "; Camera; -18; Failed to get file descriptor: "
            "'/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0'\n",
            -1 },
        OpenFailure { "BusyDevice", [](FakeV4l2Device& d) { d.refuse(VIDIOC_QUERYCAP, EBUSY); }, devicePath,
            "; Camera; -12; Can't get device capabilities! (device is busy?)\n", -1 },
        OpenFailure { "FormatRefused", [](FakeV4l2Device& d) { d.refuse(VIDIOC_S_FMT, EINVAL); }, devicePath,
            "; Camera; -22; Failed to set image format. Errno: 22\n", -1 },
        OpenFailure { "BufferTakenByAnotherProcess",
            [](FakeV4l2Device& d) { d.refuse(VIDIOC_REQBUFS, EBUSY); }, devicePath,
            "; Camera; -19; Failed to request the buffer, errno:16\n", -1 },
        OpenFailure { "QueryRefused", [](FakeV4l2Device& d) { d.refuse(VIDIOC_QUERYBUF, EINVAL); },
            devicePath, "; Camera; -20; Failed to query the buffer.\n", -1 },
        OpenFailure { "MappingRefused", [](FakeV4l2Device& d) { d.refuseMmap(ENOMEM); }, devicePath,
            "; Camera; -25; Error map memory in device file\n", -1 },
        OpenFailure { "StreamingRefused", [](FakeV4l2Device& d) { d.refuse(VIDIOC_STREAMON, EBUSY); },
            devicePath, "; Camera; -21; Failed to activate streaming\n", -1 }));

TEST_F(CameraTest, DestructorOfAnUnopenedCameraReportsTheStreamingEnd)
{
    {
        Camera camera("/dev/video9");
    }
    EXPECT_NE(log.text().find("; Camera; -15; Failed to end streaming\n"), std::string::npos);
}

TEST_F(CameraTest, RefusedQueueOrDequeueFailsThatCaptureOnly)
{
    Camera camera(devicePath);
    device.refuse(VIDIOC_QBUF, EINVAL);
    EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToQueueBuffer);
    EXPECT_TRUE(logged(camera, "; Camera; -10; Failed to queue the buffer.\n"));
    device.refuse(VIDIOC_QBUF, 0);

    device.refuse(VIDIOC_DQBUF, EIO);
    EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToDequeueBuffer);
    EXPECT_TRUE(logged(camera, "; Camera; -24; Failed to dequeue the buffer, errno:5\n"));
}

struct CloseFailure {
    const char* name;
    std::function<void(FakeV4l2Device&)> refuse;
    const char* line;
    int mappingsLeft;
};

void PrintTo(const CloseFailure& c, std::ostream* os)
{
    *os << c.name;
}

class CameraCloseFailureTest : public CameraTest, public ::testing::WithParamInterface<CloseFailure> { };

// The close sequence reports the step that failed; the descriptor is not
// leaked even when the sequence stops early.
TEST_P(CameraCloseFailureTest, ReportsTheStepAndLeaksNoDescriptor)
{
    const CloseFailure& c = GetParam();
    {
        Camera camera(devicePath);
        ASSERT_EQ(camera.capture(), Camera::CaptureStatus::Ok);
        c.refuse(device);
    }
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Device is closed."), std::string::npos);
    EXPECT_EQ(device.openDescriptors(), 0);
    EXPECT_EQ(device.liveMappings(), c.mappingsLeft);
}

INSTANTIATE_TEST_SUITE_P(Steps, CameraCloseFailureTest,
    ::testing::Values(
        CloseFailure { "StreamOff", [](FakeV4l2Device& d) { d.refuse(VIDIOC_STREAMOFF, EBUSY); },
            "; Camera; -15; Failed to end streaming\n", 0 },
        CloseFailure { "Unmap", [](FakeV4l2Device& d) { d.refuseMunmap(EINVAL); },
            "; Camera; -14; Failed to munmap buffer. Buffers length: 614400\n", 1 },
        CloseFailure { "Close", [](FakeV4l2Device& d) { d.refuseClose(EIO); },
            "; Camera; -16; Failed to close file descriptor.\n", 0 }));

} // namespace

namespace {

// What the backend may put into "videoCaptureDevicePath" and the camera
// must not open: anything but a video4linux character device.
TEST_F(CameraTest, OpensNothingButVideoDevices)
{
    ScratchDir dir;
    testsupport::writeFile(dir.file("plain"), "not a camera");
    ::symlink("/dev/null", dir.file("to-null").c_str());
    ::symlink(dir.file("plain").c_str(), dir.file("to-plain").c_str());
    const std::vector<std::pair<std::string, std::string>> refused = {
        { dir.file("plain"), "a regular file" },
        { "/dev/null", "a character device of major 1" },
        { dir.file("to-null"), "a character device of major 1" },
        { dir.file("to-plain"), "a regular file" },
        { dir.path(), "a directory" },
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.first);
        {
            Camera camera(c.first);
            EXPECT_TRUE(logged(
                camera, "; Camera; -26; Not a video device, not opened: '" + c.first + "' is " + c.second))
                << log.text(camera.getLog());
            EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToQueueBuffer);
        }
        EXPECT_TRUE(device.calls().empty() || device.calls().front() != "open");
        EXPECT_EQ(device.openDescriptors(), 0);
    }
}

TEST(VideoDevicePath, JudgedByTheDeviceBehindTheName)
{
    // With the system's calls: real nodes, and stable names that are links.
    ScratchDir dir;
    const std::string node = dir.file("video0");
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, makedev(videoDeviceMajor, 0)), 0) << std::strerror(errno);
    ::symlink(node.c_str(), dir.file("by-id-camera").c_str());
    ASSERT_EQ(::mknod(dir.file("tty").c_str(), S_IFCHR | 0600, makedev(5, 0)), 0);
    EXPECT_EQ(notVideoDevice(node), "");
    EXPECT_EQ(notVideoDevice(dir.file("by-id-camera")), "");
    EXPECT_EQ(notVideoDevice(dir.file("absent")), ""); // the open reports it
    EXPECT_EQ(notVideoDevice(dir.file("tty")), "a character device of major 5");
    EXPECT_EQ(notVideoDevice("/dev/null"), "a character device of major 1");
    // The open itself refuses what is not a video device, whatever the check said.
    errno = 0;
    EXPECT_EQ(v4l2Syscalls().open("/dev/null", O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
}

} // namespace
