// SPDX-License-Identifier: MIT
// Camera against the kernel's v4l2loopback and vivid drivers, run inside the VM.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "camera.h"
#include "test_support.h"
#include "video_devices.h"

using testsupport::LogCapture;

namespace {

class LoopbackCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        jpeg = guest::makeFaceJpeg(scratch.file("face.jpg"));
        ASSERT_FALSE(jpeg.empty()) << "cannot read the face photo";
        feeder = std::make_unique<guest::JpegFeeder>(scratch.file("face.jpg"), guest::loopbackA);
        ASSERT_TRUE(feeder->ready()) << "the loopback feeder did not start";
    }

    testsupport::ScratchDir scratch;
    std::string jpeg;
    std::unique_ptr<guest::JpegFeeder> feeder;
};

TEST_F(LoopbackCamera, EachCaptureHoldsTheFedJpegByteForByte)
{
    LogCapture log;
    {
        Camera camera(guest::loopbackA);
        camera.writeLog();
        const std::string opened = log.text();
        EXPECT_NE(opened.find("Image format is set."), std::string::npos) << opened;
        EXPECT_NE(opened.find("Device is opened."), std::string::npos) << opened;

        unsigned fourcc = 0, width = 0, height = 0, sizeImage = 0;
        ASSERT_TRUE(guest::captureFormat(guest::loopbackA, fourcc, width, height, sizeImage));
        EXPECT_EQ(fourcc, static_cast<unsigned>(V4L2_PIX_FMT_JPEG));
        EXPECT_EQ(camera.getBufferSize(), 0) << "no frame before the first capture";

        // A new reader's first dequeue hands back the loopback's latest frame
        // at once, without waiting for the writer, and that frame lives in the
        // buffer the camera cleared when it opened: the first capture may be
        // empty. Every capture after it waits for a written frame.
        const char* buffer = nullptr;
        const int settled = guest::capturesUntil(
            [&] {
                return camera.capture() == Camera::CaptureStatus::Ok && camera.getBuffer(buffer) == 0
                    && camera.getBufferSize() == static_cast<int>(jpeg.size())
                    && std::memcmp(buffer, jpeg.data(), jpeg.size()) == 0;
            },
            2);
        ASSERT_GE(settled, 0) << "neither of the first two captures held the fed JPEG";
        RecordProperty("capturesBeforeTheJpeg", settled);
        for (int frame = 0; frame < 10; ++frame) {
            ASSERT_EQ(camera.capture(), Camera::CaptureStatus::Ok) << "frame " << frame;
            const char* again = nullptr;
            ASSERT_EQ(camera.getBuffer(again), 0);
            EXPECT_EQ(again, buffer) << "the mapping moved";
            ASSERT_EQ(camera.getBufferSize(), static_cast<int>(jpeg.size())) << "frame " << frame;
            EXPECT_EQ(std::memcmp(buffer, jpeg.data(), jpeg.size()), 0) << "frame " << frame;
        }
    }
    EXPECT_NE(log.text().find("Device is closed."), std::string::npos) << log.text();
}

// vivid offers no JPEG or MJPEG: the camera chooses its first raw format,
// YUYV, at the largest size up to 1280x720, and hands on frames in that
// layout, exactly the bytes the driver filled.
TEST(VividCamera, RawFramesArriveInTheChosenLayout)
{
    LogCapture log;
    Camera camera(guest::vividCapture);
    camera.writeLog();
    EXPECT_NE(log.text().find("Device is opened."), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("; Camera; 0; Camera format: YUYV "), std::string::npos) << log.text();

    unsigned fourcc = 0, width = 0, height = 0, sizeImage = 0;
    ASSERT_TRUE(guest::captureFormat(guest::vividCapture, fourcc, width, height, sizeImage));
    EXPECT_EQ(fourcc, static_cast<unsigned>(V4L2_PIX_FMT_YUYV));
    EXPECT_LE(width, 1280u);
    EXPECT_LE(height, 720u);

    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_EQ(camera.capture(), Camera::CaptureStatus::Ok) << "frame " << frame;
        VideoFrame taken;
        ASSERT_TRUE(camera.getFrame(taken));
        EXPECT_EQ(taken.pixelFormat, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
        EXPECT_EQ(taken.width, static_cast<int>(width));
        EXPECT_EQ(taken.height, static_cast<int>(height));
        EXPECT_EQ(taken.bytesUsed, static_cast<size_t>(sizeImage));
        EXPECT_TRUE(videoframe::whyUnreadable(taken).empty()) << videoframe::whyUnreadable(taken);
        const char* buffer = nullptr;
        ASSERT_EQ(camera.getBuffer(buffer), 0);
        const size_t size = static_cast<size_t>(camera.getBufferSize());
        EXPECT_FALSE(guest::isJpeg(buffer, size));
        // The buffer was zeroed at open; vivid's test pattern is not all zero.
        size_t nonZero = 0;
        for (size_t i = 0; i < size; ++i)
            nonZero += buffer[i] != 0;
        EXPECT_GT(nonZero, size / 10) << "frame " << frame;
    }
}

// Another process streaming from vivid owns its queue: the driver refuses any
// format change with EBUSY, so the camera's open stops already at the format
// request (before the buffer request), and every capture fails at the queue step.
TEST(BusyDevice, CameraOpenStopsAtTheFormatRequest)
{
    guest::OtherReader other(guest::vividCapture);
    ASSERT_TRUE(other.ready()) << "the other reader did not stream";

    LogCapture log;
    Camera camera(guest::vividCapture);
    EXPECT_NE(log.text().find("; -22; Failed to set image format. Errno: 16"), std::string::npos)
        << log.text();
    EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToQueueBuffer);
    EXPECT_NE(log.text().find("; -10; Failed to queue the buffer."), std::string::npos);
    EXPECT_TRUE(other.stillReading(std::chrono::seconds(30))) << "the other reader stopped because of us";
}

} // namespace
