// SPDX-License-Identifier: MIT
// The relay's own launch line on vivid into a loopback device, run inside the VM.
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "GXHelper.h"
#include "face_frames.h"
#include "relay_fixture.h"
#include "test_support.h"
#include "video_devices.h"

using testsupport::LogCapture;
using testsupport::RelayFixture;

namespace {

// Under emulation the first frame of a 4K camera takes a while: v4l2src picks
// vivid's largest size when the launch line names none.
constexpr auto firstFrameLimit = std::chrono::seconds(120);
constexpr int frameWaitMs = 30000;

// One frame on request, as the front-end asks for it; empty when none came.
std::string requestFrame()
{
    GXH_SetNeadCapure();
    if (GXH_WaitNeadCapure(frameWaitMs) != 0)
        return std::string();
    return std::string(
        reinterpret_cast<const char*>(GXH_getFrame()), static_cast<size_t>(GXH_getFrameLeng()));
}

std::string firstFrame()
{
    const auto deadline = std::chrono::steady_clock::now() + firstFrameLimit;
    std::string frame;
    while (frame.empty() && GXH_isInit() == 1 && std::chrono::steady_clock::now() < deadline)
        frame = requestFrame();
    return frame;
}

void expectDecodableFrame(const std::string& frame, const char* when)
{
    ASSERT_TRUE(guest::isJpeg(frame.data(), frame.size())) << when;
    const auto size = testsupport::decodedSize(frame.data(), frame.size());
    EXPECT_EQ(size.width, GXH_getWidth()) << when;
    EXPECT_EQ(size.height, GXH_getHeight()) << when;
}

class RelayOnVivid : public ::testing::Test {
protected:
    void SetUp() override
    {
        GXH_init();
        GXH_Set_launch_Param(guest::vividCapture.c_str(), guest::loopbackB.c_str());
        relay.launch();
    }

    // The product's own launch line.
    RelayFixture relay { GstLaunchInfo };
};

TEST_F(RelayOnVivid, FeedsTheVirtualCameraWhileHandingJpegFramesOnRequest)
{
    const std::string first = firstFrame();
    ASSERT_FALSE(first.empty()) << "no frame: " << GXH_getErrMsg();
    expectDecodableFrame(first, "first frame");

    // What the relay is for: another program watches the virtual camera at
    // the same time as this process takes its frames.
    guest::OtherReader viewer(guest::loopbackB);
    ASSERT_TRUE(viewer.ready()) << "the virtual camera gave the other reader no frame";
    for (int i = 0; i < 2; ++i) {
        const std::string frame = requestFrame();
        expectDecodableFrame(frame, "frame while the virtual camera is watched");
        EXPECT_TRUE(viewer.stillReading(std::chrono::seconds(30)));
    }

    // The viewer going away must not end the relay.
    viewer.stop();
    const std::string after = requestFrame();
    expectDecodableFrame(after, "frame after the viewer left");
    EXPECT_EQ(GXH_isInit(), 1) << GXH_getErrMsg();
}

TEST_F(RelayOnVivid, CameraFailureEndsThePipelineAndReleasesARequest)
{
    ASSERT_FALSE(firstFrame().empty()) << "no frame: " << GXH_getErrMsg();

    LogCapture log;
    // vivid's control puts its queue into the error state, as a camera
    // unplugged mid-stream would.
    ASSERT_EQ(
        std::system(("v4l2-ctl -d " + guest::vividCapture + " -c inject_fatal_streaming_error=1").c_str()),
        0);
    // Frames already on their way may still be served; the pipeline's end must
    // then release a pending request instead of leaving it to time out.
    int served = 0;
    int result = 0;
    const auto deadline = std::chrono::steady_clock::now() + firstFrameLimit;
    while (result == 0 && std::chrono::steady_clock::now() < deadline) {
        GXH_SetNeadCapure();
        result = GXH_WaitNeadCapure(frameWaitMs);
        served += result == 0;
    }
    EXPECT_EQ(result, -1) << "after " << served << " more frames";
    EXPECT_EQ(GXH_isInit(), 0);
    EXPECT_EQ(GXH_GetNeadCapure(), 0);
    EXPECT_EQ(relay.stop(), 0) << "the relay thread did not end";
    EXPECT_NE(std::string(GXH_getErrMsg()).find("BUS("), std::string::npos) << GXH_getErrMsg();
    EXPECT_NE(log.text().find("GstHelper; -10; BUS("), std::string::npos) << log.text();
}

} // namespace
