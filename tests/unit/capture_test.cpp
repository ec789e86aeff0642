// SPDX-License-Identifier: MIT
// The capture front-end: probe, camera or relay, bounded relay wait, frames from files.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "GXHelper.h"
#include "capture.h"
#include "config.h"
#include "face_frames.h"
#include "fake_v4l2_device.h"
#include "relay_fixture.h"
#include "test_support.h"
#include "videonodes.h"

using testsupport::LogCapture;
using testsupport::RelayFixture;
using testsupport::ScratchDir;

namespace {

// Device path shared by the fake device and the configuration; several expected log lines are
// built from it, so both sides always agree on it.
const char* const cameraPath = "/dev/v4l/by-id/usb-Chicony_Integrated_Camera_0001-video-index0";

// The static is built once per process, so every test compares against the same bytes; tests use
// only indices 0 and 1.
const std::vector<std::string>& frames()
{
    static const std::vector<std::string> made
        = testsupport::faceFrames({ "kit_harington/kit_harington_1.jpg", "rose_leslie/rose_leslie_1.jpg" });
    return made;
}

// Settings of one test, restored afterwards; the sticky probe result is
// cleared so that every test probes afresh.
class CaptureTest : public ::testing::Test {
protected:
    // Each test starts with only a capture path set: no relay output device and no frame files,
    // which selects reading the camera directly.
    void SetUp() override { configure(cameraPath, "", ""); }
    // Clearing the paths means a Capture made after this test finds nothing configured; verbose
    // logging goes back off.
    void TearDown() override
    {
        configure("", "", "");
        Config::isDebugVerboseLog = false;
    }

    // All keys are written before SetInternalValues so the derived values see the whole set.
    // Verbose logging is on because the tests assert on log lines. The two statics outlive any
    // Capture, so without this reset one test's probe result would leak into the next.
    void configure(const std::string& capture, const std::string& output, const std::string& frameFiles)
    {
        Config::me1 = &configApp;
        configApp.set("videoCaptureDevicePath", capture);
        configApp.set("videoOutputDevicePath", output);
        configApp.set("Debug.FrameFiles", frameFiles);
        configApp.set("Camera.ReleaseBetweenCaptures", "");
        configApp.SetInternalValues();
        Config::isDebugVerboseLog = true;
        Capture::isReadyDevice = false;
        Capture::isVirtualDevice = false;
    }

    // Matches a substring of this capture's own log text, so callers can check just the start of a
    // line.
    bool logged(const Capture& capture, const std::string& line) const
    {
        return log.text(capture.getLog()).find(line) != std::string::npos;
    }

    // Returns an empty string when there is no size, getBuffer reports an error or the buffer is
    // null, so a comparison with a face frame fails instead of crashing. Exactly size bytes are
    // copied because JPEG data holds zero bytes.
    std::string frame(Capture& capture)
    {
        const char* buffer = nullptr;
        const int size = capture.getBufferSize();
        if (size <= 0 || capture.getBuffer(buffer) != 0 || buffer == nullptr)
            return std::string();
        return std::string(buffer, static_cast<size_t>(size));
    }

    LogCapture log;
};

TEST_F(CaptureTest, ProbesThePhysicalCameraAndReadsItDirectly)
{
    // The fake stands in at cameraPath and records every call made on it.
    FakeV4l2Device device(cameraPath, frames());
    {
        Capture capture;
        ASSERT_TRUE(capture.IsInit());
        EXPECT_TRUE(Capture::isReadyDevice);
        EXPECT_FALSE(Capture::isVirtualDevice);
        EXPECT_TRUE(
            logged(capture, std::string("; Capture; 0; Physical camera device: ") + cameraPath + "\n"));

        // The first six calls are the probe (which streams once), the next three the
        // physical-camera test (no streaming). The camera's own open comes after index 9 and is
        // not pinned here.
        const std::vector<std::string> calls = device.calls();
        ASSERT_GE(calls.size(), 9u);
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 9),
            (std::vector<std::string> { "open", "QUERYCAP", "REQBUFS", "STREAMON", "STREAMOFF", "close",
                "open", "QUERYCAP", "close" }))
            << "probe, then the physical-camera test, then the camera";

        // The first capture after the open may skip frames while the
        // brightness settles; from then on every capture is the next frame,
        // exactly the bytes the driver filled.
        std::string previous;
        // Settling may skip any number of frames, so either fed frame is accepted. With two
        // distinct frames fed in turn, a repeat would mean one buffer was handed on twice.
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
            const std::string got = frame(capture);
            EXPECT_TRUE(got == frames()[0] || got == frames()[1])
                << "frame " << i << " is not one of the fed frames";
            EXPECT_TRUE(previous.empty() || got != previous) << "frame " << i << " repeated";
            previous = got;
        }
        // A failing dequeue fails the capture but does not close the camera: one descriptor stays
        // open until the Capture is destroyed at the end of the scope.
        device.refuse(VIDIOC_DQBUF, EIO);
        EXPECT_EQ(capture.capture(), Capture::CaptureStatus::FailedCameraDevice);
        EXPECT_EQ(device.openDescriptors(), 1) << "only the camera keeps the device open";
    }
    EXPECT_EQ(device.openDescriptors(), 0);
}

TEST_F(CaptureTest, CameraLinesReachTheFileWithEachCapture)
{
    // The camera lives as long as the process; its lines must not wait for its end.
    FakeV4l2Device device(cameraPath, frames());
    Capture capture;
    ASSERT_TRUE(capture.IsInit());
    // The line is looked for in the whole log output while the Capture is still alive, so it must
    // already be written and not held back until the end.
    EXPECT_NE(log.text().find("; Camera; 0; Device is opened."), std::string::npos) << log.text();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
    const std::string written = log.text();
    size_t captures = 0;
    for (size_t at = written.find("; Camera; 0; Frame capture is ended."); at != std::string::npos;
         at = written.find("; Camera; 0; Frame capture is ended.", at + 1))
        ++captures;
    // At least three, not exactly three: frames skipped while settling end a capture as well.
    EXPECT_GE(captures, 3u) << written; // and the frames skipped while the brightness settled
}

TEST_F(CaptureTest, ProbeOpensNothingButVideoDevices)
{
    FakeV4l2Device device(cameraPath, frames());
    ScratchDir dir;
    testsupport::writeFile(dir.file("plain"), "not a camera");
    // A regular file and a character device that is not a video node are both refused before any
    // call reaches the fake, as the empty call list shows.
    for (const std::string& path : { dir.file("plain"), std::string("/dev/zero") }) {
        SCOPED_TRACE(path);
        configure(path, "", "");
        Capture capture;
        EXPECT_FALSE(capture.IsInit());
        // The expected text stops at "is " because the rest of the line names the kind of file,
        // which differs between the two paths.
        EXPECT_TRUE(logged(capture, "; Capture; -19; Not a video device, not opened: '" + path + "' is "))
            << log.text(capture.getLog());
        EXPECT_TRUE(device.calls().empty());
    }
    // The relay's output device is judged the same way.
    configure(cameraPath, dir.file("plain"), "");
    Capture capture;
    EXPECT_FALSE(capture.IsInit());
    EXPECT_TRUE(logged(capture,
        "; Capture; -19; Not a video device, not opened: '" + dir.file("plain") + "' is a regular file"))
        << log.text(capture.getLog());
}

// One probe step to fail: refuse makes the fake return an errno at that step, clear sets the errno
// back to 0, and line is the log text that step must produce.
struct ProbeFailure {
    const char* name;
    std::function<void(FakeV4l2Device&)> refuse;
    std::function<void(FakeV4l2Device&)> clear;
    std::string line;
};

// Lets gtest name each case by its name field in test names and failure output instead of printing
// its bytes.
void PrintTo(const ProbeFailure& c, std::ostream* os)
{
    *os << c.name;
}

class CaptureProbeTest : public CaptureTest, public ::testing::WithParamInterface<ProbeFailure> { };

// A device that is busy (or missing) is not taken; the next Init probes again.
TEST_P(CaptureProbeTest, RefusedProbeLeavesItUninitialisedUntilTheDeviceIsFree)
{
    const ProbeFailure& c = GetParam();
    FakeV4l2Device device(cameraPath, frames());
    c.refuse(device);
    Capture capture;
    EXPECT_FALSE(capture.IsInit());
    EXPECT_FALSE(Capture::isReadyDevice);
    EXPECT_TRUE(logged(capture, c.line)) << log.text(capture.getLog());
    // A failed probe closes whatever it opened, and capturing before a successful Init fails
    // rather than reading anything.
    EXPECT_EQ(device.openDescriptors(), 0);
    EXPECT_EQ(capture.capture(), Capture::CaptureStatus::FailedCameraDevice);

    // With the step cleared, an explicit Init probes again and succeeds, since a failed probe
    // leaves no result behind.
    c.clear(device);
    EXPECT_TRUE(capture.Init());
    EXPECT_TRUE(capture.IsInit());
    EXPECT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
}

// Path plus newline, so an expected line must match up to the end of the log line.
const std::string suffix = std::string(cameraPath) + "\n";

// Missing devices log -10. Busy ones log -9, and the message names the step that was refused
// (capability query, buffer request or stream start).
INSTANTIATE_TEST_SUITE_P(Steps, CaptureProbeTest,
    ::testing::Values(
        ProbeFailure { "NotADevice", [](FakeV4l2Device& d) { d.refuseOpen(ENOENT); },
            [](FakeV4l2Device& d) { d.refuseOpen(0); }, "; Capture; -10; Not device: " + suffix },
        ProbeFailure { "Locked", [](FakeV4l2Device& d) { d.refuse(VIDIOC_QUERYCAP, EBUSY); },
            [](FakeV4l2Device& d) { d.refuse(VIDIOC_QUERYCAP, 0); },
            "; Capture; -9; Device is lock: " + suffix },
        ProbeFailure { "BufferTakenByAnotherProcess",
            [](FakeV4l2Device& d) { d.refuse(VIDIOC_REQBUFS, EBUSY); },
            [](FakeV4l2Device& d) { d.refuse(VIDIOC_REQBUFS, 0); },
            "; Capture; -9; Device buffer is lock: " + suffix },
        ProbeFailure { "StreamTakenByAnotherProcess",
            [](FakeV4l2Device& d) { d.refuse(VIDIOC_STREAMON, EBUSY); },
            [](FakeV4l2Device& d) { d.refuse(VIDIOC_STREAMON, 0); },
            "; Capture; -9; Device stream is lock: " + suffix }));

// Nothing can be captured from a node without video capture (uvcvideo's
// metadata node, an output-only loopback device): the probe says which node
// it is instead of calling it busy.
TEST_F(CaptureTest, DeviceWithoutCaptureCapabilityIsRefusedByTheProbe)
{
    FakeV4l2Device device(cameraPath, frames());
    // Output and streaming without VIDEO_CAPTURE: a node that nothing can be captured from.
    device.setDeviceCaps(V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING);
    ScratchDir noNodes; // whatever this machine has, sysfs lists no node here
    // Both sysfs roots point at an empty scratch directory, so the search for a sibling node finds
    // none whatever the host has. They are reset right after construction because the probe runs
    // inside the constructor.
    videonodes::setRoots(noNodes.path(), noNodes.path());
    Capture capture;
    videonodes::setRoots("", "");
    EXPECT_FALSE(capture.IsInit());
    EXPECT_FALSE(Capture::isReadyDevice);
    EXPECT_TRUE(logged(capture,
        "; Capture; -20; Not a video capture node: '" + std::string(cameraPath)
            + "'; no other node of the same device was found\n"))
        << log.text(capture.getLog());
    const std::vector<std::string> calls = device.calls();
    // The node is rejected after the capability query, before any buffers are requested.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "REQBUFS"), 0);
}

// A uniform JPEG frame of one grey level, as a camera sends while its
// exposure settles.
std::string greyFrame(int level)
{
    // A 640x480 three-channel image with all channels at the same level, so each frame's
    // brightness is set by level alone.
    std::vector<uint8_t> jpeg;
    cv::imencode(".jpg", cv::Mat(480, 640, CV_8UC3, cv::Scalar(level, level, level)), jpeg);
    return std::string(jpeg.begin(), jpeg.end());
}

TEST_F(CaptureTest, FramesAfterAnOpenAreSkippedUntilTheBrightnessSettles)
{
    const std::string face = frames()[0];
    // Three frames of rising brightness, then identical face frames.
    FakeV4l2Device device(cameraPath, { greyFrame(3), greyFrame(25), greyFrame(70), face, face, face });
    Capture capture;
    ASSERT_TRUE(capture.IsInit());
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
    EXPECT_EQ(frame(capture), face) << "the first frame handed on is the settled one";
    // Five frames delivered for one handed on: the log reports four skipped, and the fifth is the
    // face returned.
    EXPECT_EQ(device.framesDelivered(), 5);
    EXPECT_NE(log.text().find("; Capture; 0; Camera settled: 4 frames skipped in "), std::string::npos)
        << log.text();
    // Once per open: the next capture takes the next frame.
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
    // Settling happens once per open, so the second capture takes exactly one more frame.
    EXPECT_EQ(device.framesDelivered(), 6);
}

TEST_F(CaptureTest, BrightnessThatNeverSettlesIsBoundedInFrames)
{
    // Brightness that jumps between two levels never settles, so settling stops at its frame
    // limit.
    FakeV4l2Device device(cameraPath, { greyFrame(20), greyFrame(200) });
    Capture capture;
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
    // One frame plus the settle limit are read, and the capture still succeeds with a frame;
    // positive code 33 marks it as a notice rather than an error.
    EXPECT_EQ(device.framesDelivered(), 1 + Capture::settleMaxFrames);
    EXPECT_FALSE(frame(capture).empty());
    EXPECT_NE(
        log.text().find("; Capture; 33; Camera brightness did not settle within 30 frames or 3000 ms (30 "
                        "frames skipped"),
        std::string::npos)
        << log.text();
}

// With "Camera.ReleaseBetweenCaptures" on, the camera is open only from a
// capture to the end of the cycle's captures; off, releasing does nothing.
TEST_F(CaptureTest, ReleaseSettingClosesTheCameraBetweenCaptures)
{
    FakeV4l2Device device(cameraPath, frames());
    configApp.set("Camera.ReleaseBetweenCaptures", "1");
    {
        Capture capture;
        EXPECT_TRUE(capture.IsInit());
        // With release on, the probe's descriptors are closed and the camera stays closed until a
        // capture needs it.
        EXPECT_EQ(device.openDescriptors(), 0) << "not opened before the first capture";
        for (int cycle = 0; cycle < 2; ++cycle) {
            ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok) << "cycle " << cycle;
            EXPECT_FALSE(frame(capture).empty());
            EXPECT_EQ(device.openDescriptors(), 1);
            EXPECT_TRUE(device.streaming());
            capture.releaseCamera();
            EXPECT_EQ(device.openDescriptors(), 0) << "cycle " << cycle;
            EXPECT_TRUE(capture.IsInit()) << "a released camera is still the frame source";
            EXPECT_EQ(device.openDescriptors(), 0) << "asking does not open it";
        }
        const std::vector<std::string> calls = device.calls();
        // One STREAMON from the probe plus one per cycle's open; the physical-camera test does not
        // stream.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "STREAMON"), 3) << "the probe and two opens";
        EXPECT_NE(log.text().find("Camera released until the next capture"), std::string::npos);

        // Another program (a video call) holds the camera now: the cycle's
        // captures fail, and only the first of them tries to open it.
        device.refuse(VIDIOC_REQBUFS, EBUSY);
        // Counts "open" calls in the fake's record so retries can be measured.
        const auto opens = [&device] {
            const std::vector<std::string> c = device.calls();
            return std::count(c.begin(), c.end(), "open");
        };
        const auto before = opens();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(capture.capture(), Capture::CaptureStatus::FailedCameraDevice);
        // Five failed captures make just one open attempt, because another attempt waits for
        // Capture::reopenIntervalMs.
        EXPECT_EQ(opens(), before + 1);
        device.refuse(VIDIOC_REQBUFS, 0);
        // Sleeps 100 ms past the interval so the next capture is allowed to try opening again.
        std::this_thread::sleep_for(std::chrono::milliseconds(Capture::reopenIntervalMs + 100));
        EXPECT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
    }
    // With the setting empty again, releaseCamera leaves a newly made capture's camera open.
    configApp.set("Camera.ReleaseBetweenCaptures", "");
    Capture capture;
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
    capture.releaseCamera();
    EXPECT_EQ(device.openDescriptors(), 1) << "kept open by default";
}

// A camera that goes away (unplugged) is closed and said once; while it is
// away nothing is retried more often than the interval; when it is back at
// the same path it is opened again without a restart.
TEST_F(CaptureTest, UnpluggedCameraIsOpenedAgainWhenItComesBack)
{
    FakeV4l2Device device(cameraPath, frames());
    Capture capture;
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
    device.unplug();
    // Errno 19 in the expected line is ENODEV from the unplugged fake; the second failing capture
    // must not log "gone" again.
    EXPECT_EQ(capture.capture(), Capture::CaptureStatus::FailedCameraDevice);
    EXPECT_EQ(capture.capture(), Capture::CaptureStatus::FailedCameraDevice);
    EXPECT_FALSE(capture.IsInit());
    const std::string text = log.text();
    const std::string gone = "; Capture; 31; Camera is gone: " + std::string(cameraPath)
        + " (errno 19); it is opened again when it comes back\n";
    ASSERT_NE(text.find(gone), std::string::npos) << text;
    EXPECT_EQ(text.find(gone, text.find(gone) + 1), std::string::npos) << "said once";
    EXPECT_EQ(device.openDescriptors(), 0) << "closed while away";
    const size_t callsWhileAway = device.calls().size();
    // Twenty readiness checks in a row add at most one call to the fake, since reopening waits for
    // the interval.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(capture.IsInit());
    EXPECT_LE(device.calls().size(), callsWhileAway + 1) << "no open attempts in a row";

    device.plugIn();
    // Waits past the reopen interval; the next IsInit then reopens the camera and logs code 32.
    std::this_thread::sleep_for(std::chrono::milliseconds(Capture::reopenIntervalMs + 100));
    EXPECT_TRUE(capture.IsInit());
    EXPECT_NE(
        log.text().find("; Capture; 32; Camera is back: " + std::string(cameraPath)), std::string::npos);
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
    EXPECT_FALSE(frame(capture).empty());
}

// A camera that stays plugged in but stops sending frames fails the captures
// that wait for one, in bounded time, also while the brightness settles; it
// stays the frame source and the next frame it sends is handed on.
TEST_F(CaptureTest, CameraThatStopsSendingFramesFailsCapturesInBoundedTime)
{
    // Restores the frame timeout even when an ASSERT leaves the test early; exchange sets 200 ms
    // and returns the earlier value.
    struct RestoreTimeout {
        int saved;
        ~RestoreTimeout() { Camera::frameTimeoutMs = saved; }
    } restore { Camera::frameTimeoutMs.exchange(200) };
    // A loose ceiling far above 200 ms: a slow machine does not fail the test, but a capture that
    // hangs does.
    const auto hangBound = std::chrono::seconds(20);
    FakeV4l2Device device(cameraPath, { greyFrame(20), greyFrame(200) });
    device.stallAfter(3); // the open's first frame and two of the settling
    Capture capture;
    ASSERT_TRUE(capture.IsInit());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(capture.capture(), Capture::CaptureStatus::FailedCameraDevice);
    EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound);
    // The capture that stalls while settling fails after exactly the three delivered frames.
    EXPECT_EQ(device.framesDelivered(), 3);

    // A full stall: the camera stays plugged in and open, the timeout restarts streaming, and the
    // camera is not reported as gone.
    device.stall(true);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(capture.capture(), Capture::CaptureStatus::FailedCameraDevice);
    EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound);
    const std::string text = log.text();
    EXPECT_NE(text.find("; Camera; -30; No frame from the camera within 200 ms; streaming is started again"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("Camera is gone"), std::string::npos) << "still there";
    EXPECT_TRUE(capture.IsInit());
    EXPECT_EQ(device.openDescriptors(), 1);

    device.stall(false);
    // Streaming resumes with the face frames, and the first of them is handed on unchanged.
    device.setFrames(frames());
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
    EXPECT_EQ(frame(capture), frames()[0]);
}

// A node that can capture still stands for no camera when whatever it shows
// can be written into it: a loopback driver, or a node that also takes video
// output. Only a capture-only node of another driver counts as a camera.
TEST_F(CaptureTest, LoopbackAndOutputNodesAreVirtualWithTheReasonLogged)
{
    // reason is the parenthesised text of the virtual-device log line; it is empty for a physical
    // camera.
    struct Case {
        const char* driver;
        uint32_t caps;
        const char* reason; // empty: a physical camera
    };
    const uint32_t capture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // The cases pin that the loopback name counts with a space, an underscore or capitals, while a
    // longer name does not. Any output capability (plain, mem-to-mem or multi-plane) makes a node
    // virtual.
    const std::vector<Case> cases = {
        { "uvcvideo", capture, "" },
        { "v4l2 loopback", capture, "driver \"v4l2 loopback\"" }, // what v4l2loopback reports
        { "v4l2loopback", capture | V4L2_CAP_READWRITE, "driver \"v4l2loopback\"" },
        { "V4L2_Loopback", capture, "driver \"V4L2_Loopback\"" },
        { "v4l2 loopback", capture | V4L2_CAP_VIDEO_OUTPUT, "driver \"v4l2 loopback\"" },
        { "uvcvideo", capture | V4L2_CAP_VIDEO_OUTPUT, "it also offers video output" },
        { "vim2m", V4L2_CAP_VIDEO_M2M | capture, "it also offers video output" },
        { "somecam", capture | V4L2_CAP_VIDEO_OUTPUT_MPLANE, "it also offers video output" },
        { "v4l2loopbackx", capture, "" }, // another name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " " + c.reason);
        // Each case resets the static flags and builds a fresh fake and log capture, so nothing
        // matches lines left by earlier cases.
        configure(cameraPath, "", "");
        FakeV4l2Device device(cameraPath, frames());
        device.setDriverName(c.driver);
        device.setDeviceCaps(c.caps);
        LogCapture caseLog;
        Capture capture;
        EXPECT_TRUE(capture.IsInit());
        const bool isVirtual = *c.reason != '\0';
        EXPECT_EQ(Capture::isVirtualDevice, isVirtual);
        const std::string text = caseLog.text(capture.getLog());
        const std::string expected = isVirtual
            ? "; Capture; -13; Virtual camera device: " + std::string(cameraPath) + " (" + c.reason + ")\n"
            : "; Capture; 0; Physical camera device: " + suffix;
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        // Virtual or not, the node stays usable as a frame source.
        EXPECT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
    }
}

TEST_F(CaptureTest, OutputDeviceSelectsTheRelayWhoseFramesArriveAsJpeg)
{
    FakeV4l2Device device(cameraPath, frames());
    RelayFixture relay(testsupport::liveTestPipeline);
    // Setting an output device selects the relay; frames come from it instead of from the camera.
    configure(cameraPath, "/dev/video9", "");
    Capture capture;
    ASSERT_TRUE(capture.IsInit());
    ASSERT_TRUE(RelayFixture::waitRunning()) << "a slow start is not what this test is about";
    EXPECT_EQ(device.openDescriptors(), 0) << "the relay, not this process, reads the camera";
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok) << log.text(capture.getLog());
        const std::string got = frame(capture);
        // Frames are decoded to prove they are JPEG at the camera's 640x480.
        const auto size = testsupport::decodedSize(got.data(), got.size());
        EXPECT_EQ(size.width, 640);
        EXPECT_EQ(size.height, 480);
    }

    // The relay ends (its camera went away): no more frames; said once.
    device.unplug();
    // The relay is stopped and its end awaited; a nonzero result would mean it never stopped.
    GXH_stop();
    ASSERT_EQ(GXH_waitStopped(20000), 0);
    EXPECT_FALSE(capture.IsInit());
    EXPECT_EQ(capture.capture(), Capture::CaptureStatus::FailedCameraDevice);
    // A capture after the relay stops logs -18. Init logs code 34 but does not make the source
    // ready while the camera is away.
    EXPECT_TRUE(logged(capture, "; Capture; -18; Gstreamer is stopped, no frame\n"));
    EXPECT_TRUE(capture.Init());
    EXPECT_FALSE(capture.IsInit());
    EXPECT_TRUE(logged(capture,
        "; Capture; 34; Gstreamer relay stopped (code 0); it is started again when the camera is there\n"));

    // The camera is back: the relay is started again and frames flow.
    device.plugIn();
    // After the camera returns and the reopen interval passes, IsInit starts the relay again and
    // logs code 35.
    std::this_thread::sleep_for(std::chrono::milliseconds(Capture::reopenIntervalMs + 100));
    EXPECT_TRUE(capture.IsInit());
    EXPECT_TRUE(
        logged(capture, "; Capture; 35; Gstreamer relay started again from " + std::string(cameraPath)));
    ASSERT_TRUE(RelayFixture::waitRunning());
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok) << log.text(capture.getLog());
    EXPECT_EQ(testsupport::decodedSize(frame(capture).data(), frame(capture).size()).width, 640);
}

// A relay that runs but never delivers frames.
TEST_F(CaptureTest, RelayThatDeliversNothingMakesCaptureGiveUpWithinItsBound)
{
    FakeV4l2Device device(cameraPath, frames());
    RelayFixture relay(testsupport::silentTestPipeline);
    configure(cameraPath, "/dev/video9", "");
    Capture capture;
    ASSERT_TRUE(capture.IsInit());
    ASSERT_TRUE(RelayFixture::waitRunning());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(capture.capture(), Capture::CaptureStatus::FailedCameraDevice);
    // The logged bound is 5000 ms; 60 s only separates a bounded wait from a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the wait has a bound";
    EXPECT_TRUE(logged(capture, "; Capture; -17; No frame from Gstreamer within 5000 ms\n"));
    // The capture request is cleared after the timeout.
    EXPECT_EQ(GXH_GetNeadCapure(), 0) << "the request is withdrawn";
}

// The capture path itself tries to add an element to the relay's pipeline:
// the relay refuses it, and every capture then reports the relay's error.
TEST_F(CaptureTest, CapturePathThatWouldAddAnElementIsRefused)
{
    // A capture path that carries pipeline syntax after the device name.
    const std::string injected = "/dev/video0 ! filesink location=/tmp/biometry-injected t.";
    FakeV4l2Device device(injected, frames());
    RelayFixture relay(GstLaunchInfo);
    configure(injected, "/dev/video9", "");
    Capture capture;
    ASSERT_TRUE(capture.IsInit());
    // The relay thread refuses the path shortly after Init.
    for (int i = 0; i < 500 && GXH_getErrCod() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(GXH_getErrCod(), -3);
    EXPECT_EQ(capture.capture(), Capture::CaptureStatus::FailedCameraDevice);
    // The failed capture leaves no buffer, and the file the extra element would have written does
    // not exist.
    EXPECT_EQ(capture.getBufferSize(), 0);
    EXPECT_TRUE(logged(capture, "; Capture; -14; Error start Gstreamer: -3\n"));
    EXPECT_FALSE(std::ifstream("/tmp/biometry-injected").good());
}

// Each test gets its own scratch directory, removed with the fixture.
class FrameFilesTest : public CaptureTest {
protected:
    void writeFrame(const std::string& name, const std::string& data)
    {
        testsupport::writeFile(dir.file(name), data);
    }
    ScratchDir dir;
};

TEST_F(FrameFilesTest, DirectoryIsServedInNameOrderLoopingWithoutAnyDevice)
{
    const std::vector<std::string> faces = testsupport::faceFrames(
        { "obama/obama_1.jpg", "biden/biden_1.jpg", "alex_lacamoire/alex_lacamoire_2.jpg" });
    writeFrame("c.jpg", faces[2]);
    writeFrame("a.jpg", faces[0]);
    writeFrame("b.JPEG", faces[1]);
    writeFrame("notes.txt", "not a frame");
    // The frame-files setting wins over the capture path: no device is probed and the source
    // counts as virtual.
    configure("/dev/video0", "", dir.path());

    Capture capture;
    ASSERT_TRUE(capture.IsInit());
    EXPECT_TRUE(Capture::isVirtualDevice);
    EXPECT_FALSE(Capture::isReadyDevice) << "no device is probed";
    EXPECT_TRUE(logged(capture,
        "; Capture; 15; Frames are taken from files, not from a camera: " + dir.path() + " (3 files)\n"));
    // Name order a, b, c gives faces 0, 1, 2; seven captures wrap around twice and end on a, so
    // index 7 comes next.
    for (size_t i = 0; i < 7; ++i) {
        ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
        EXPECT_EQ(frame(capture), faces[i % 3]) << "capture " << i;
    }

    // A file that goes away is skipped; when none is left the source is not ready.
    std::remove(dir.file("a.jpg").c_str());
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok); // b
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok); // c
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok); // a is gone: b
    EXPECT_EQ(frame(capture), faces[1]);
    EXPECT_TRUE(logged(capture, "; Capture; -16; Error read frame file: " + dir.file("a.jpg") + "\n"));
    std::remove(dir.file("b.JPEG").c_str());
    std::remove(dir.file("c.jpg").c_str());
    // With no readable file left, the capture fails, the source is not ready and no buffer is
    // kept.
    EXPECT_EQ(capture.capture(), Capture::CaptureStatus::FailedCameraDevice);
    EXPECT_FALSE(capture.IsInit());
    EXPECT_EQ(capture.getBufferSize(), 0);

    writeFrame("d.jpg", faces[2]);
    // Init scans the directory again, so a newly written file makes the source ready.
    EXPECT_TRUE(capture.Init());
    ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
    EXPECT_EQ(frame(capture), faces[2]);
}

TEST_F(FrameFilesTest, SingleFileRepeatsAndAnEmptyDirectoryIsNotReady)
{
    const std::string face = testsupport::faceFrames({ "obama/obama_2.jpg" })[0];
    writeFrame("one.jpg", face);
    // A path to one file serves that file on every capture.
    configure("", "", dir.file("one.jpg"));
    {
        Capture capture;
        ASSERT_TRUE(capture.IsInit());
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
            EXPECT_EQ(frame(capture), face);
        }
    }
    ScratchDir empty;
    // A directory with no readable frame file leaves the source not ready and logs code -15.
    configure("", "", empty.path());
    Capture capture;
    EXPECT_FALSE(capture.IsInit());
    EXPECT_TRUE(logged(capture, "; Capture; -15; No readable frame file in: " + empty.path() + "\n"));
}

} // namespace
