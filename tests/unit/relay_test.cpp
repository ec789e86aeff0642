// SPDX-License-Identifier: MIT
// The GStreamer relay module on real elements: frames on request, end of stream, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "GXHelper.h"
#include "config.h"
#include "devicepath.h"
#include "face_frames.h"
#include "relay_fixture.h"
#include "test_support.h"

using testsupport::LogCapture;
using testsupport::RelayFixture;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(RelayTest, RequestedFramesArriveAsJpegAndEndOfStreamTearsDown)
{
    LogCapture log;
    RelayFixture relay(testsupport::liveTestPipeline);
    GXH_init();
    ASSERT_EQ(GXH_isInit(), 1);
    EXPECT_EQ(GXH_isInFrame(), -351) << "no frame buffer before the first request";
    GXH_Set_launch_Param("/dev/video0", "/dev/video9");
    relay.launch();

    for (int i = 0; i < 2; ++i) {
        GXH_SetNeadCapure();
        ASSERT_EQ(GXH_WaitNeadCapure(20000), 0) << "request " << i;
        EXPECT_EQ(GXH_GetNeadCapure(), 0);
        EXPECT_EQ(GXH_isInFrame(), 0);
        const unsigned char* frame = GXH_getFrame();
        const int length = GXH_getFrameLeng();
        ASSERT_NE(frame, nullptr);
        ASSERT_GT(length, 2);
        EXPECT_EQ(frame[0], 0xFF);
        EXPECT_EQ(frame[1], 0xD8);
        const auto size
            = testsupport::decodedSize(reinterpret_cast<const char*>(frame), static_cast<size_t>(length));
        EXPECT_EQ(size.width, 640);
        EXPECT_EQ(size.height, 480);
    }
    EXPECT_EQ(GXH_getWidth(), 640);
    EXPECT_EQ(GXH_getHeight(), 480);
    EXPECT_EQ(GXH_isStart(), 1);

    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(GXH_isInit(), 0);
    EXPECT_EQ(GXH_isStart(), 0);
    EXPECT_EQ(GXH_getFrame(), nullptr);
    EXPECT_EQ(GXH_getErrCod(), 0);

    const std::string text = log.text();
    for (const char* line : {
             "; GstHelper; 0; Gstreamer launch:'videotestsrc is-live=true pattern=ball ",
             "; GstHelper; 0; Start main loop.\n",
             "; GstHelper; 0; Make buffer for 640x480 image, buffer size:921600\n",
             "; GstHelper; 0; bus_callback. EOS\n",
             "; GstHelper; 0; Stop main loop.\n",
             "; GstHelper; 0; GXH_close(). Step 1. Start\n",
             "; GstHelper; 0; GXH_close(). GST_STATE_NULL\n",
             "; GstHelper; 0; GXH_close(). Step 3\n",
             "; GstHelper; 0; GXH_close(). Step 4 - END\n",
         })
        EXPECT_TRUE(contains(text, line)) << line << text;
    // The buffer is made once, at the first request.
    EXPECT_EQ(text.find("Make buffer"), text.rfind("Make buffer"));
}

// The branch to this process converts and encodes only while a frame is
// wanted: its valve is shut between requests, and every request after an
// idle spell still gets a whole frame (the stream's caps are passed on again
// when the valve opens).
TEST(RelayTest, FrameBranchIsOpenOnlyWhileAFrameIsWanted)
{
    RelayFixture relay(testsupport::liveTestPipeline);
    GXH_init();
    EXPECT_EQ(GXH_isFrameBranchOpen(), -1) << "no pipeline yet";
    GXH_Set_launch_Param("/dev/video0", "/dev/video9");
    relay.launch();
    ASSERT_TRUE(RelayFixture::waitRunning());
    EXPECT_EQ(GXH_isFrameBranchOpen(), 0);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150)); // frames pass by unwanted
        GXH_SetNeadCapure();
        ASSERT_EQ(GXH_WaitNeadCapure(20000), 0) << "request " << i;
        EXPECT_EQ(GXH_isFrameBranchOpen(), 0) << "request " << i;
        const auto size = testsupport::decodedSize(
            reinterpret_cast<const char*>(GXH_getFrame()), static_cast<size_t>(GXH_getFrameLeng()));
        EXPECT_EQ(size.width, 640) << "request " << i;
        EXPECT_EQ(size.height, 480) << "request " << i;
    }
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(GXH_isFrameBranchOpen(), -1);
}

// The relay's own launch line from decodebin on, behind a camera that sends
// only YUYV or only MJPEG: either way the frames on request are JPEG images.
class RelaySourceTest : public ::testing::TestWithParam<const char*> { };

TEST_P(RelaySourceTest, AnyCameraFormatGivesJpegFrames)
{
    const std::string launchLine = std::string(GetParam())
        + " ! decodebin ! tee name=t ! queue ! videoconvert ! video/x-raw,format=YUY2 ! fakesink sync=false "
          "t. ! valve name=bmValve drop=true drop-mode=forward-sticky-events ! videoconvert ! avenc_mjpeg ! "
          "queue ! appsink name=bmVideo sync=false async=false";
    RelayFixture relay(launchLine.c_str());
    GXH_init();
    GXH_Set_launch_Param("/dev/video0", "/dev/video9");
    relay.launch();
    for (int i = 0; i < 2; ++i) {
        GXH_SetNeadCapure();
        ASSERT_EQ(GXH_WaitNeadCapure(20000), 0) << "request " << i << ": " << GXH_getErrMsg();
        const auto size = testsupport::decodedSize(
            reinterpret_cast<const char*>(GXH_getFrame()), static_cast<size_t>(GXH_getFrameLeng()));
        EXPECT_EQ(size.width, 640);
        EXPECT_EQ(size.height, 480);
    }
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(GXH_getErrCod(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cameras, RelaySourceTest,
    ::testing::Values("videotestsrc is-live=true pattern=ball ! "
                      "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1",
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=480,framerate=30/1 ! jpegenc "
        "! "
        "image/jpeg"));

// Asked for before the pipeline exists, raw frames reach the sink the moment
// it plays: each is announced, the request gets one, and the end of stream
// still gets through (a frame queued unannounced would hold it up).
TEST(RelayTest, RequestBeforeThePipelinePlaysIsServedAndTheStreamStillEnds)
{
    RelayFixture relay(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! tee name=t ! "
        "queue ! fakesink sync=false t. ! "
        "valve name=bmValve drop=true drop-mode=forward-sticky-events ! "
        "appsink name=bmVideo sync=false async=false");
    GXH_init();
    for (int round = 0; round < 5; ++round) {
        GXH_SetNeadCapure();
        relay.launch();
        ASSERT_EQ(GXH_WaitNeadCapure(20000), 0) << "round " << round;
        EXPECT_GT(GXH_getFrameLeng(), 0) << "round " << round;
        EXPECT_EQ(GXH_isFrameBranchOpen(), 0) << "round " << round;
        EXPECT_EQ(relay.stop(), 0) << "round " << round;
        GXH_init();
    }
}

TEST(RelayTest, UnservedRequestStaysPendingUntilTheWaitGivesUp)
{
    RelayFixture relay(testsupport::silentTestPipeline);
    GXH_init();
    // Asked for before the pipeline exists: the valve opens as it is built.
    GXH_SetNeadCapure();
    relay.launch();
    ASSERT_TRUE(RelayFixture::waitRunning());
    EXPECT_EQ(GXH_isFrameBranchOpen(), 1);
    EXPECT_EQ(GXH_WaitNeadCapure(300), -2);
    EXPECT_EQ(GXH_GetNeadCapure(), 0) << "a request the caller gave up on is withdrawn";
    EXPECT_EQ(GXH_isFrameBranchOpen(), 0) << "and the branch shut again";
    EXPECT_EQ(GXH_isInFrame(), -351);
    GXH_SetNeadCapure();
    EXPECT_EQ(GXH_GetNeadCapure(), 1);
    EXPECT_EQ(GXH_isFrameBranchOpen(), 1);
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(GXH_WaitNeadCapure(1000), -1) << "a stopped relay releases the waiter";
}

struct BuildFailure {
    const char* name;
    const char* launchTemplate;
    std::string in;
    std::string expectedLine; // part of the log
};

void PrintTo(const BuildFailure& c, std::ostream* os)
{
    *os << c.name;
}

class RelayBuildFailureTest : public ::testing::TestWithParam<BuildFailure> { };

// Building fails at once with a negative code that stays for the front-end
// to see, and the module is still initialised (only a running loop clears it).
TEST_P(RelayBuildFailureTest, ReturnsNegativeCodeAndKeepsIt)
{
    const BuildFailure& c = GetParam();
    LogCapture log;
    RelayFixture relay(c.launchTemplate != nullptr ? c.launchTemplate : GstLaunchInfo);
    GXH_init();
    GXH_Set_launch_Param(c.in.c_str(), "/dev/video9");
    const int result = GXH_Start_launch();
    EXPECT_LT(result, 0);
    EXPECT_EQ(GXH_getErrCod(), result);
    EXPECT_EQ(GXH_isInit(), 1);
    EXPECT_EQ(GXH_isStart(), 0);
    EXPECT_TRUE(contains(log.text(), c.expectedLine)) << log.text();
    EXPECT_TRUE(contains(GXH_getErrMsg(), "Error in Gstreamer")) << GXH_getErrMsg();
}

// The relay's own description with both paths in their slots.
std::string launchLine(const std::string& in, const std::string& out)
{
    std::string line = GstLaunchInfo;
    line.replace(line.find("%s"), 2, in);
    line.replace(line.find("%s"), 2, out);
    return line;
}

const std::string longPath = "/dev/" + std::string(6000, 'a'); // NOLINT(cert-err58-cpp)

INSTANTIATE_TEST_SUITE_P(Cases, RelayBuildFailureTest,
    ::testing::Values(
        BuildFailure { "UnknownElement", "videotestsrc ! nosuchelement ! appsink name=bmVideo", "/dev/video0",
            "; GstHelper; -2; Error in Gstreamer:'videotestsrc ! nosuchelement ! appsink name=bmVideo', "
            "Message:'" },
        BuildFailure {
            "EmptyCapturePath", nullptr, "", "; GstHelper; -302; Error in Gstreamer: Not Set PLAYING\n" },
        // A stable by-path name passes the parser unchanged; the device
        // itself is missing here, so starting fails.
        BuildFailure { "MissingDeviceByPath", nullptr,
            "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0",
            "; GstHelper; 0; Gstreamer launch:'"
                + launchLine("/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0", "/dev/video9")
                + "'\n" },
        // Cut at 4999 characters, the line still parses (one long device path).
        BuildFailure { "LineLongerThanTheBuffer", nullptr, longPath,
            "; GstHelper; 0; Gstreamer launch:'v4l2src device=" + longPath.substr(0, 4999 - 15) + "'\n" }));

TEST(RelayTest, PathThatWouldAddAnElementIsRefusedAndNothingLaunches)
{
    for (const auto& paths :
        { std::pair<const char*, const char*> { "/dev/video0 ! filesink location=/tmp/x t.", "/dev/video9" },
            { "/dev/video0", "/dev/video9 ! fakesink" } }) {
        LogCapture log;
        RelayFixture relay(GstLaunchInfo);
        GXH_init();
        GXH_Set_launch_Param(paths.first, paths.second);
        EXPECT_EQ(GXH_Start_launch(), -3);
        EXPECT_EQ(GXH_getErrCod(), -3);
        const std::string text = log.text();
        EXPECT_TRUE(contains(text, "; GstHelper; -3; Device path refused")) << text;
        EXPECT_FALSE(contains(text, "Gstreamer launch:")) << text;
    }
}

TEST(DevicePathTest, StableNamesPassAndPipelineSyntaxDoesNot)
{
    for (const char* path : { "/dev/video0", "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0",
             "/dev/v4l/by-id/usb-Chicony_Electronics_Co._Ltd._Integrated_Camera_0001-video-index0",
             "/dev/v4l/by-path/platform-xhci-hcd.1.auto-usb-0:1+2:1.0-video-index0", "" })
        EXPECT_TRUE(devicepath::isSafeForPipeline(path)) << path;
    for (const char* path : { "/dev/video0 ! fakesink", "/dev/video0\tname=x", "/dev/video0,x", "a=b",
             "\"/dev/video0\"", "/dev/video(0)", "/dev/video0;", "/dev/vid\xc3\xa9o0", "/dev/video0\n" })
        EXPECT_FALSE(devicepath::isSafeForPipeline(path)) << path;
}

} // namespace
