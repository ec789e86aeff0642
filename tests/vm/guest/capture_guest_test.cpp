// SPDX-License-Identifier: MIT
// The capture front-end on the kernel's v4l2loopback and vivid drivers, run inside the VM.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "GXHelper.h"
#include "capture.h"
#include "config.h"
#include "face_frames.h"
#include "test_support.h"
#include "video_devices.h"

using testsupport::LogCapture;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Points the front-end at the devices under test; a fresh process state for
// the probe's once-only flag.
class FrontEnd : public ::testing::Test {
protected:
    static void configure(const std::string& capturePath, const std::string& outputPath)
    {
        configApp.set("videoCaptureDevicePath", capturePath);
        configApp.set("videoOutputDevicePath", outputPath);
        configApp.set("Debug.VerboseLog", "1");
        configApp.set("Relay.FeedEveryFrame", "0");
        configApp.SetInternalValues();
        Capture::isReadyDevice = false;
        Capture::isVirtualDevice = false;
    }

    // One frame as the feed cycle takes it: capture, then size, then buffer.
    static std::string takeFrame(Capture& capture)
    {
        if (capture.capture() != Capture::CaptureStatus::Ok)
            return std::string();
        const int size = capture.getBufferSize();
        const char* buffer = nullptr;
        if (size <= 0 || capture.getBuffer(buffer) != 0 || buffer == nullptr)
            return std::string();
        return std::string(buffer, static_cast<size_t>(size));
    }

    // Under emulation the relay's pipeline needs a while for its first frame
    // (v4l2src picks vivid's largest size, 4K): every capture() is bounded by
    // the front-end's own wait, so this asks until a frame comes (or 180 s).
    static std::string firstRelayFrame(Capture& capture)
    {
        std::string frame;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (frame.empty() && capture.IsInit() && std::chrono::steady_clock::now() < deadline)
            frame = takeFrame(capture);
        return frame;
    }

    // Waits (bounded) until the relay decodes the camera's frames (1) or not (0).
    static bool decodingBecomes(int wanted, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (GXH_isDecoding() != wanted && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return GXH_isDecoding() == wanted;
    }

    // True when the virtual camera gets no frame over a while.
    static bool virtualCameraRests()
    {
        const long before = GXH_getOutputFrames();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return GXH_getOutputFrames() == before;
    }
};

// The loopback passes the readiness probe and is used, but it is no camera:
// whoever may write into it chooses the face it shows.
TEST_F(FrontEnd, LoopbackPassesTheProbeAndHandsOnTheFedJpeg)
{
    testsupport::ScratchDir scratch;
    const std::string jpeg = guest::makeFaceJpeg(scratch.file("face.jpg"));
    ASSERT_FALSE(jpeg.empty());
    guest::JpegFeeder feeder(scratch.file("face.jpg"), guest::loopbackA);
    ASSERT_TRUE(feeder.ready());
    configure(guest::loopbackA, "");

    LogCapture log;
    Capture capture;
    capture.writeLog();
    EXPECT_TRUE(capture.IsInit());
    EXPECT_TRUE(Capture::isReadyDevice);
    EXPECT_TRUE(Capture::isVirtualDevice);
    EXPECT_TRUE(contains(log.text(),
        "Capture; -13; Virtual camera device: " + guest::loopbackA + " (driver \"v4l2 loopback\")"))
        << log.text();
    // The first frame may be the buffer the camera cleared at open (see
    // LoopbackCamera); the next one must be the JPEG.
    const int settled = guest::capturesUntil(
        [&] {
            const std::string taken = takeFrame(capture);
            return taken.size() >= jpeg.size() && taken.compare(0, jpeg.size(), jpeg) == 0;
        },
        2);
    ASSERT_GE(settled, 0) << "neither of the first two frames was the fed JPEG";
    for (int frame = 0; frame < 3; ++frame) {
        const std::string taken = takeFrame(capture);
        ASSERT_GE(taken.size(), jpeg.size()) << "frame " << frame;
        EXPECT_EQ(taken.compare(0, jpeg.size(), jpeg), 0) << "frame " << frame;
    }
}

// The cycle gets vivid's raw frame with its layout, which turns into pixels
// of the frame's size.
TEST_F(FrontEnd, VividFrameReachesTheCycleWithItsLayout)
{
    configure(guest::vividCapture, "");
    LogCapture log;
    Capture capture;
    ASSERT_TRUE(capture.IsInit());
    EXPECT_FALSE(Capture::isVirtualDevice);
    EXPECT_TRUE(
        contains(log.text(capture.getLog()), "Capture; 0; Physical camera device: " + guest::vividCapture))
        << log.text(capture.getLog());

    unsigned fourcc = 0, width = 0, height = 0, sizeImage = 0;
    ASSERT_TRUE(guest::captureFormat(guest::vividCapture, fourcc, width, height, sizeImage));
    const std::string bytes = takeFrame(capture);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(sizeImage));
    EXPECT_FALSE(guest::isJpeg(bytes.data(), bytes.size()));
    VideoFrame frame;
    ASSERT_TRUE(capture.getFrame(frame));
    EXPECT_EQ(frame.pixelFormat, fourcc);
    const cv::Mat pixels = videoframe::toMat(frame);
    EXPECT_EQ(pixels.cols, static_cast<int>(width));
    EXPECT_EQ(pixels.rows, static_cast<int>(height));
}

TEST_F(FrontEnd, ProbeRefusesADeviceAnotherProcessStreamsFromUntilItStops)
{
    auto other = std::make_unique<guest::OtherReader>(guest::vividCapture);
    ASSERT_TRUE(other->ready());
    configure(guest::vividCapture, "");

    LogCapture log;
    Capture capture;
    EXPECT_FALSE(capture.IsInit());
    EXPECT_FALSE(Capture::isReadyDevice);
    const auto refused = [&log] {
        const std::string text = log.text();
        return contains(text, "Capture; -9; Device buffer is lock: " + guest::vividCapture)
            || contains(text, "Capture; -9; Device stream is lock: " + guest::vividCapture);
    };
    EXPECT_TRUE(refused()) << log.text();

    // Still busy: probed again, refused again.
    LogCapture again;
    EXPECT_FALSE(capture.Init());
    EXPECT_TRUE(contains(again.text(), "Capture; -9; Device ")) << again.text();

    other->stop();
    other.reset();
    EXPECT_TRUE(capture.Init());
    EXPECT_TRUE(capture.IsInit());
    EXPECT_TRUE(Capture::isReadyDevice);
    EXPECT_EQ(capture.capture(), Capture::CaptureStatus::Ok);
}

// The relay's own launch line, vivid as the camera and a loopback device as
// the virtual camera, over the whole life of one pipeline: the relay is
// process-wide and a second pipeline on the same devices is not what the
// daemon ever runs.
TEST_F(FrontEnd, RelayFeedsTheVirtualCameraThenReportsTheCamerasFailure)
{
    configure(guest::vividCapture, guest::loopbackB);
    LogCapture log;
    Capture capture;
    ASSERT_TRUE(capture.Init());

    const std::string frame = firstRelayFrame(capture);
    ASSERT_FALSE(frame.empty()) << "no frame from the relay: " << GXH_getErrMsg() << "\n" << log.text();
    const auto expectDecodable = [&](const std::string& taken, const char* when) {
        ASSERT_TRUE(guest::isJpeg(taken.data(), taken.size())) << when;
        const auto size = testsupport::decodedSize(taken.data(), taken.size());
        EXPECT_EQ(size.width, GXH_getWidth()) << when;
        EXPECT_EQ(size.height, GXH_getHeight()) << when;
    };
    expectDecodable(frame, "first frame");

    // Nobody watches the virtual camera and no frame is wanted: the camera's
    // frames go no further than the decode valve, and a request still gets one.
    ASSERT_TRUE(decodingBecomes(0, std::chrono::seconds(30))) << log.text();
    EXPECT_TRUE(virtualCameraRests());
    expectDecodable(takeFrame(capture), "frame while nobody watches");
    EXPECT_TRUE(decodingBecomes(0, std::chrono::seconds(30)));

    // What the relay is for: another program watches the virtual camera while
    // this process takes its frames.
    {
        guest::OtherReader viewer(guest::loopbackB);
        ASSERT_TRUE(viewer.ready()) << "the virtual camera gave the other reader no frame";
        EXPECT_EQ(GXH_isDecoding(), 1);
        for (int i = 0; i < 2; ++i) {
            expectDecodable(takeFrame(capture), "frame while the virtual camera is watched");
            EXPECT_TRUE(viewer.stillReading(std::chrono::seconds(30)));
        }
        EXPECT_EQ(GXH_isDecoding(), 1) << "a served request must not stop the viewer's frames";
    }
    // The viewer has gone; that must not end the relay, and the decoding stops.
    EXPECT_TRUE(decodingBecomes(0, std::chrono::seconds(30))) << log.text();
    expectDecodable(takeFrame(capture), "frame after the viewer left");
    ASSERT_TRUE(capture.IsInit()) << GXH_getErrMsg();
    EXPECT_TRUE(contains(log.text(),
        "Virtual camera " + guest::loopbackB + ": 1 other handle(s) open, camera frames decoded for it"))
        << log.text();
    EXPECT_TRUE(contains(log.text(),
        "Virtual camera " + guest::loopbackB + ": 0 other handle(s) open, camera frames not decoded"))
        << log.text();

    // vivid's control puts its queue into the error state, as a camera
    // unplugged mid-stream would. Frames on their way may still arrive; then
    // every capture fails, each within the front-end's bound.
    ASSERT_EQ(
        std::system(("v4l2-ctl -d " + guest::vividCapture + " -c inject_fatal_streaming_error=1").c_str()),
        0);
    Capture::CaptureStatus status = Capture::CaptureStatus::Ok;
    int framesAfterFailure = 0;
    const auto failDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (status == Capture::CaptureStatus::Ok && std::chrono::steady_clock::now() < failDeadline) {
        status = capture.capture();
        framesAfterFailure += status == Capture::CaptureStatus::Ok;
    }
    EXPECT_EQ(status, Capture::CaptureStatus::FailedCameraDevice) << framesAfterFailure << " frames after";
    EXPECT_TRUE(contains(log.text(), "GstHelper; -10; BUS(")) << log.text();

    // The camera is still there (a camera unplugged and plugged back in is
    // the same): asked whether it is ready, the front-end starts the relay
    // again, at most once a second, and frames come back.
    std::string again;
    const auto backDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (again.empty() && std::chrono::steady_clock::now() < backDeadline) {
        if (capture.IsInit())
            again = takeFrame(capture);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_FALSE(again.empty()) << "the relay did not come back: " << GXH_getErrMsg() << "\n" << log.text();
    expectDecodable(again, "frame after the relay was started again");
    EXPECT_TRUE(decodingBecomes(0, std::chrono::seconds(30)))
        << "the relay started again counts readers anew";
    EXPECT_TRUE(contains(log.text(), "Capture; 34; Gstreamer relay stopped")) << log.text();
    EXPECT_TRUE(
        contains(log.text(), "Capture; 35; Gstreamer relay started again from " + guest::vividCapture))
        << log.text();
    GXH_stop();
    EXPECT_EQ(GXH_waitStopped(60000), 0) << "the relay thread did not end";
}

// For readers the relay cannot count, the setting keeps it feeding the
// virtual camera every frame, as a relay without the decode valve did.
TEST_F(FrontEnd, RelayToldToFeedEveryFrameKeepsDecodingWithNobodyWatching)
{
    configure(guest::vividCapture, guest::loopbackB);
    configApp.set("Relay.FeedEveryFrame", "1");
    LogCapture log;
    Capture capture;
    ASSERT_TRUE(capture.Init());
    ASSERT_FALSE(firstRelayFrame(capture).empty()) << GXH_getErrMsg() << "\n" << log.text();
    EXPECT_FALSE(virtualCameraRests());
    EXPECT_EQ(GXH_isDecoding(), 1);
    EXPECT_TRUE(contains(log.text(),
        "Virtual camera " + guest::loopbackB
            + ": every camera frame is decoded for it (Relay.FeedEveryFrame)"))
        << log.text();
    GXH_stop();
    EXPECT_EQ(GXH_waitStopped(60000), 0);
}

} // namespace
