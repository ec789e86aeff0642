// SPDX-License-Identifier: MIT
// The direct V4L2 camera against an in-process device: open sequence, frames, every failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <tuple>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "camera.h"
#include "config.h"
#include "face_frames.h"
#include "fake_v4l2_device.h"
#include "test_support.h"
#include "videonodes.h"

using testsupport::LogCapture;
using testsupport::ScratchDir;

namespace {

// The stable device name the fake device answers to. Log lines quote it back unchanged.
const char* const devicePath = "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0";

// Built once, on first use, from three face photos. Every test's fake device hands these out in
// turn, one per dequeued buffer.
const std::vector<std::string>& frames()
{
    static const std::vector<std::string> made
        = testsupport::faceFrames({ "obama/obama_1.jpg", "biden/biden_1.jpg", "groups/two_people.jpg" });
    return made;
}

// Info lines reach the log only while verbose logging is on.
class CameraTest : public ::testing::Test {
protected:
    // Info lines such as "Device is opened." are written only while verbose logging is on, and
    // many tests look for them.
    void SetUp() override { Config::isDebugVerboseLog = true; }
    void TearDown() override { Config::isDebugVerboseLog = false; }

    // Searches only the part of the captured text that belongs to this camera's log.
    bool logged(const Camera& camera, const std::string& line) const
    {
        return log.text(camera.getLog()).find(line) != std::string::npos;
    }

    // Declared before device, so the capture is in place before the fake device exists and is
    // destroyed after it.
    LogCapture log;
    // Records every request it receives in calls(), and counts open descriptors and live mappings
    // so leaks can be checked after a Camera is destroyed.
    FakeV4l2Device device { devicePath, frames() };
};

TEST_F(CameraTest, OpensStreamsAndDeliversEveryFrameInTurn)
{
    {
        Camera camera(devicePath);
        // The whole open sequence, in order. The single offered format with one size needs two
        // ENUM_FMT and two ENUM_FRAMESIZES calls, because the second call of each ends the
        // enumeration.
        EXPECT_EQ(device.calls(),
            (std::vector<std::string> { "open", "QUERYCAP", "ENUM_FMT", "ENUM_FRAMESIZES", "ENUM_FRAMESIZES",
                "ENUM_FMT", "S_FMT", "REQBUFS", "QUERYBUF", "mmap", "STREAMON" }));
        // Non-blocking: a frame is waited for with poll, for a bounded time.
        EXPECT_EQ(device.lastOpenFlags() & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
        // The fake offers only JPEG at 640x480, so the request asks for exactly that, with
        // progressive (FIELD_NONE) frames.
        const v4l2_format format = device.lastFormat();
        EXPECT_EQ(format.fmt.pix.width, 640u);
        EXPECT_EQ(format.fmt.pix.height, 480u);
        EXPECT_EQ(format.fmt.pix.pixelformat, V4L2_PIX_FMT_JPEG);
        EXPECT_EQ(format.fmt.pix.field, static_cast<__u32>(V4L2_FIELD_NONE));

        // The buffer length of 614400 is 640 * 480 * 2, which is what the fake maps for this
        // format. The descriptor number 7000 is the fake's own value.
        for (const char* line :
            {
                "; Camera; 0; Current device file path: "
                "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0\n",
                "; Camera; 0; Got file descriptor: 7000\n",
                "; Camera; 0; Got device capabilities:  capability.bus_info: platform:fakev4l2, "
                "capability.capabilities: 2214592513, capability.card: Fake Camera, capability.device_caps: "
                "67108865, capability.driver: fakev4l2, capability.reserved: 0,0,0, capability.version: "
                "393472\n",
                "; Camera; 0; Offered formats: JPEG 640x480\n",
                "; Camera; 0; Setting image format (imageFormat.fmt.pix). width: 640, height: 480, "
                "pixelformat: 1195724874, field: 1, imageFormat.type: 1\n",
                "; Camera; 0; Image format is set.\n",
                "; Camera; 0; Camera format: JPEG 640x480, because JPEG is offered: compressed frames at the "
                "largest size\n",
                "; Camera; 0; Buffer is retrieved.\n",
                "; Camera; 0; Buffer is queried. Length is: 614400\n",
                "; Camera; 0; Device is opened.\n",
            })
            EXPECT_TRUE(logged(camera, line)) << line << log.text(camera.getLog());

        // No frame yet: nothing to hand on.
        EXPECT_EQ(camera.getBufferSize(), 0);
        // Before the first capture, getBuffer returns 1 and leaves the pointer null, so callers
        // must check its result before using the pointer.
        const char* buffer = nullptr;
        EXPECT_EQ(camera.getBuffer(buffer), 1);
        VideoFrame frame;
        EXPECT_FALSE(camera.getFrame(frame));

        // Four captures walk through the three frames and wrap around; each
        // is exactly the bytes the driver filled.
        for (size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(camera.capture(), Camera::CaptureStatus::Ok);
            const std::string& expected = frames()[i % frames().size()];
            ASSERT_EQ(camera.getBufferSize(), static_cast<int>(expected.size()));
            ASSERT_EQ(camera.getBuffer(buffer), 0);
            ASSERT_NE(buffer, nullptr);
            ASSERT_EQ(std::memcmp(buffer, expected.data(), expected.size()), 0) << "frame " << i;
            ASSERT_TRUE(camera.getFrame(frame));
            EXPECT_EQ(frame.pixelFormat, static_cast<uint32_t>(V4L2_PIX_FMT_JPEG));
            EXPECT_EQ(frame.bytesUsed, expected.size());
            // The frame points at the same address getBuffer gave, so both views see the same
            // bytes.
            EXPECT_EQ(frame.data, reinterpret_cast<const uint8_t*>(buffer));
            // Decoding the bytes checks that they form a complete 640x480 picture, not just a
            // matching length.
            const auto size = testsupport::decodedSize(buffer, static_cast<size_t>(camera.getBufferSize()));
            EXPECT_EQ(size.width, 640);
            EXPECT_EQ(size.height, 480);
        }
        EXPECT_TRUE(
            logged(camera, "; Camera; 0; Queuing the buffer. bufferinfo.type: 1, bufferinfo.memory: 1\n"));
        EXPECT_TRUE(logged(camera, "; Camera; 0; Buffer is dequeued. Frame got written to the buffer.\n"));
        EXPECT_TRUE(logged(camera, "; Camera; 0; Frame capture is ended.\n"));
    }
    // The destructor takes things down in reverse order of the open: stop streaming, unmap, then
    // close.
    const std::vector<std::string> calls = device.calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
        (std::vector<std::string> { "STREAMOFF", "munmap", "close" }));
    EXPECT_NE(log.text().find("; Camera; 0; Device is closed.\n"), std::string::npos);
    EXPECT_EQ(device.openDescriptors(), 0);
    EXPECT_EQ(device.liveMappings(), 0);
}

// One way the open can fail, set up on the fake before the Camera is built.
struct OpenFailure {
    const char* name;
    std::function<void(FakeV4l2Device&)> refuse;
    const char* path;
    const char* line;
    // Every case expects -1. An opened camera with no frame yet reports 0 instead, so -1 tells a
    // failed open apart from an empty buffer.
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
        // No mapping survives, even for failures after the mmap step.
        EXPECT_EQ(camera.getBufferSize(), c.bufferSize);
        EXPECT_EQ(device.liveMappings(), 0);
        // capture fails before any request reaches the device, so the call count must stay
        // unchanged over two attempts.
        const size_t callsBefore = device.calls().size();
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToQueueBuffer);
        EXPECT_TRUE(logged(camera, "; Camera; -10; Failed to queue the buffer.\n"));
        EXPECT_EQ(device.calls().size(), callsBefore) << "no request reaches a device without a buffer";
    }
    EXPECT_EQ(device.openDescriptors(), 0);
    EXPECT_EQ(device.liveMappings(), 0);
}

// Each step has its own log code. The missing path is never registered with the fake, so the open
// itself fails with no refusal set up.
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

// A camera whose open failed still runs the close sequence in its destructor, and that logs the
// failed stream end.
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
    // refuse(request, 0) below clears the refusal, so only the capture in between sees it.
    device.refuse(VIDIOC_QBUF, EINVAL);
    EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToQueueBuffer);
    EXPECT_TRUE(logged(camera, "; Camera; -10; Failed to queue the buffer.\n"));
    device.refuse(VIDIOC_QBUF, 0);

    device.refuse(VIDIOC_DQBUF, EIO);
    EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToDequeueBuffer);
    EXPECT_TRUE(logged(camera, "; Camera; -24; Failed to dequeue the buffer, errno:5\n"));
    device.refuse(VIDIOC_DQBUF, 0);
    EXPECT_EQ(camera.capture(), Camera::CaptureStatus::Ok) << "the buffer the driver kept is taken back";
}

// The wait for a frame shortened for one test and restored after it.
class FrameTimeout {
public:
    // The atomic exchange returns the previous value. The destructor puts it back even when an
    // ASSERT ends the test early.
    explicit FrameTimeout(int ms)
        : saved(Camera::frameTimeoutMs.exchange(ms))
    {
    }
    ~FrameTimeout() { Camera::frameTimeoutMs = saved; }

private:
    int saved;
};

// Far beyond any time-out a test sets: only a wait that never ends gets there.
constexpr auto hangBound = std::chrono::seconds(20);

// The calls from the last QBUF on.
std::vector<std::string> sinceLastQueue(const FakeV4l2Device& device)
{
    // Searches from the end. last.base() - 1 turns the reverse iterator into a forward one at that
    // QBUF itself. With no QBUF, the whole list is returned.
    const std::vector<std::string> calls = device.calls();
    const auto last = std::find(calls.rbegin(), calls.rend(), std::string("QBUF"));
    return last == calls.rend() ? calls : std::vector<std::string>(last.base() - 1, calls.end());
}

TEST_F(CameraTest, CameraThatDeliversNothingFailsInTimeAndTheNextFrameIsRead)
{
    // 200 ms keeps the two stalled captures below short and far under hangBound.
    FrameTimeout timeout(200);
    Camera camera(devicePath);
    ASSERT_EQ(camera.capture(), Camera::CaptureStatus::Ok);

    // Plugged in, streaming, and silent: every capture ends with its own
    // error, and the buffer the driver kept is taken back by a restart.
    device.stall(true);
    // Run twice to show that each stalled capture fails separately and leaves the camera able to
    // try again. After the poll time-out, streaming is stopped and started again.
    for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(camera.capture(), Camera::CaptureStatus::NoFrameInTime);
        EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound);
        EXPECT_EQ(
            sinceLastQueue(device), (std::vector<std::string> { "QBUF", "poll", "STREAMOFF", "STREAMON" }));
        EXPECT_TRUE(camera.isOpen());
        EXPECT_FALSE(camera.isGone());
        // The buffer size is 0 rather than -1, because the camera is still open, just without a
        // frame.
        EXPECT_EQ(camera.getBufferSize(), 0);
        VideoFrame frame;
        EXPECT_FALSE(camera.getFrame(frame));
    }
    EXPECT_TRUE(logged(camera,
        "; Camera; -30; No frame from the camera within 200 ms; streaming is started again for the next "
        "capture\n"))
        << log.text(camera.getLog());

    // Frames again: the next capture has the next one.
    device.stall(false);
    ASSERT_EQ(camera.capture(), Camera::CaptureStatus::Ok);
    // The stalled captures took no frame, so the capture after frame 0 gets frame 1.
    const std::string& expected = frames()[1];
    ASSERT_EQ(camera.getBufferSize(), static_cast<int>(expected.size()));
    VideoFrame frame;
    ASSERT_TRUE(camera.getFrame(frame));
    EXPECT_EQ(std::memcmp(frame.data, expected.data(), expected.size()), 0);
}

TEST_F(CameraTest, FrameThatComesLateWithinTheWaitIsTaken)
{
    // The wait is as long as hangBound, so it can end only through the frame the thread below
    // releases.
    FrameTimeout timeout(static_cast<int>(std::chrono::milliseconds(hangBound).count()));
    Camera camera(devicePath);
    device.stall(true);
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        device.stall(false);
    });
    EXPECT_EQ(camera.capture(), Camera::CaptureStatus::Ok);
    late.join();
    // A single poll followed by DQBUF shows the wait was woken by the late frame and did not time
    // out.
    EXPECT_EQ(sinceLastQueue(device), (std::vector<std::string> { "QBUF", "poll", "DQBUF" }));
    EXPECT_EQ(camera.getBufferSize(), static_cast<int>(frames()[0].size()));
}

// A non-blocking dequeue may find nothing although poll woke it: it waits
// again; a driver that keeps doing so fails the capture, not the next one.
TEST_F(CameraTest, DequeueThatFindsNothingWaitsAgainWithinBounds)
{
    FrameTimeout timeout(static_cast<int>(std::chrono::milliseconds(hangBound).count()));
    Camera camera(devicePath);
    // Two wakes find no frame. The third DQBUF gets one, which gives three polls and three DQBUFs
    // in a single capture.
    device.wakeWithoutFrame(2);
    ASSERT_EQ(camera.capture(), Camera::CaptureStatus::Ok);
    EXPECT_EQ(sinceLastQueue(device),
        (std::vector<std::string> { "QBUF", "poll", "DQBUF", "poll", "DQBUF", "poll", "DQBUF" }));
    EXPECT_EQ(camera.getBufferSize(), static_cast<int>(frames()[0].size()));

    // 1000 empty wakes make the camera give up with a dequeue failure well before hangBound.
    device.wakeWithoutFrame(1000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToDequeueBuffer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound);
    EXPECT_TRUE(logged(camera, "; Camera; -24; Failed to dequeue the buffer, errno:5\n"))
        << log.text(camera.getLog());
    device.wakeWithoutFrame(0);
    ASSERT_EQ(camera.capture(), Camera::CaptureStatus::Ok);
    // The failed capture took no frame, so this one gets frame 1.
    EXPECT_EQ(camera.getBufferSize(), static_cast<int>(frames()[1].size()));
}

// A YUYV frame of the given size whose luma runs across the picture.
std::string yuyvFrame(int width, int height, unsigned char luma)
{
    // Two bytes per pixel. Every byte starts at 0x80, the middle value used for the chroma bytes.
    // The even bytes (luma in YUYV order) are then set to luma plus the pixel index modulo 64.
    std::string bytes(static_cast<size_t>(width) * height * 2, '\x80');
    for (size_t i = 0; i < bytes.size(); i += 2)
        bytes[i] = static_cast<char>(luma + (i / 2) % 64);
    return bytes;
}

TEST_F(CameraTest, RawOnlyCameraDeliversItsFramesWithTheirLayout)
{
    // 1920x1080 is above the 1280x720 limit given in the log line below, so the largest allowed
    // offer is 1280x720.
    device.setOffers({ { V4L2_PIX_FMT_YUYV, { { 1920, 1080 }, { 640, 480 }, { 1280, 720 } } } });
    // 1280 * 720 * 2 = 1843200 bytes, exactly one full YUYV frame.
    device.setBufferLength(1280 * 720 * 2);
    const std::string raw = yuyvFrame(1280, 720, 60);
    device.setFrames({ raw });
    Camera camera(devicePath);
    EXPECT_EQ(device.lastFormat().fmt.pix.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(device.lastFormat().fmt.pix.width, 1280u);
    EXPECT_TRUE(logged(camera,
        "; Camera; 0; Camera format: YUYV 1280x720, because no JPEG or MJPG is offered: raw YUYV at the "
        "largest "
        "size up to 1280x720\n"))
        << log.text(camera.getLog());
    ASSERT_EQ(camera.capture(), Camera::CaptureStatus::Ok);
    VideoFrame frame;
    ASSERT_TRUE(camera.getFrame(frame));
    EXPECT_EQ(frame.pixelFormat, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 720);
    // 2560 = 1280 pixels * 2 bytes.
    EXPECT_EQ(frame.bytesPerLine, 2560);
    ASSERT_EQ(frame.bytesUsed, raw.size());
    EXPECT_EQ(std::memcmp(frame.data, raw.data(), raw.size()), 0);

    // A frame the driver did not fill completely is not handed on.
    device.setFrames({ raw.substr(0, raw.size() / 2) });
    EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToDequeueBuffer);
    EXPECT_FALSE(camera.getFrame(frame));
    EXPECT_TRUE(
        logged(camera, "; Camera; 30; Frame dropped: 921600 bytes where YUYV 1280x720 needs 1843200\n"))
        << log.text(camera.getLog());
    EXPECT_FALSE(camera.isGone());
}

// How the driver answers the format request. opens tells whether the camera must reach streaming,
// and deliveredFormat is checked only then.
struct AnswerCase {
    const char* name;
    std::vector<FakeV4l2Device::Offer> offers;
    uint32_t answer; // what S_FMT answers whatever was asked; 0 honest
    bool opens;
    const char* line;
    uint32_t deliveredFormat;
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class CameraFormatAnswerTest : public CameraTest, public ::testing::WithParamInterface<AnswerCase> { };

// What the driver answers is what the frames are: a readable substitute is
// used (and said), anything else stops the open before a buffer is taken.
TEST_P(CameraFormatAnswerTest, TheDriversAnswerDecides)
{
    const AnswerCase& c = GetParam();
    device.setOffers(c.offers);
    device.answerFormat(c.answer);
    device.setFrames({ yuyvFrame(640, 480, 90) });
    Camera camera(devicePath);
    EXPECT_TRUE(logged(camera, c.line)) << log.text(camera.getLog());
    VideoFrame frame;
    if (!c.opens) {
        EXPECT_EQ(camera.getBufferSize(), -1);
        EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToQueueBuffer);
        EXPECT_FALSE(camera.getFrame(frame));
        const std::vector<std::string> calls = device.calls();
        // Not one REQBUFS call: the open stops before any buffer is requested.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "REQBUFS"), 0);
        return;
    }
    ASSERT_EQ(camera.capture(), Camera::CaptureStatus::Ok);
    ASSERT_TRUE(camera.getFrame(frame));
    // Compares fourcc text so that a mismatch prints readable codes.
    EXPECT_EQ(videoframe::fourccText(frame.pixelFormat), videoframe::fourccText(c.deliveredFormat));
}

// In the first two cases MJPG is offered and asked for. The driver's answer then decides: YUYV is
// read and logged with code 29, while H264 stops the open with -29. With nothing readable offered,
// the open stops with -28 and the log lists what is offered and what is read.
INSTANTIATE_TEST_SUITE_P(Answers, CameraFormatAnswerTest,
    ::testing::Values(
        AnswerCase { "SubstituteItReads",
            { { V4L2_PIX_FMT_MJPEG, { { 640, 480 } } }, { V4L2_PIX_FMT_YUYV, { { 640, 480 } } } },
            V4L2_PIX_FMT_YUYV, true,
            "; Camera; 29; The driver answered YUYV for MJPG; its frames are read as YUYV\n",
            V4L2_PIX_FMT_YUYV },
        AnswerCase { "SubstituteItCannotRead", { { V4L2_PIX_FMT_MJPEG, { { 640, 480 } } } },
            V4L2_PIX_FMT_H264, false,
            "; Camera; -29; The driver answered H264 for MJPG, a format this program does not read: "
            "'/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0' offers MJPG 640x480\n",
            0 },
        AnswerCase { "NothingReadableOffered",
            { { V4L2_PIX_FMT_H264, { { 1920, 1080 } } }, { V4L2_PIX_FMT_Y16, { { 640, 480 } } } }, 0, false,
            "; Camera; -28; No format this program reads: "
            "'/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0' offers H264 1920x1080, Y16 "
            "640x480; it "
            "reads JPEG MJPG YUYV UYVY NV12 NV21 YU12 RGB3 BGR3 GREY\n",
            0 }));

// uvcvideo's second node of a camera carries metadata only: the error names
// the capture node of the same camera, found through sysfs.
TEST_F(CameraTest, MetadataNodeIsRefusedNamingTheCaptureNode)
{
    // A scratch sysfs tree holding two nodes of one camera and a third, unrelated node.
    ScratchDir sys;
    const std::string classDir = sys.path() + "/class/video4linux";
    const std::string usb = sys.path() + "/devices/usb1/1-1/1-1:1.0";
    // Both nodes' "device" links point at this one USB interface directory, which is what makes
    // them siblings.
    std::filesystem::create_directories(usb);
    // The fake device is 81:0; its sibling video2 is the capture node.
    for (const auto& node :
        { std::make_tuple("video0", "81:0", "1"), std::make_tuple("video2", "81:2", "0") }) {
        const std::string dir = classDir + "/" + std::get<0>(node);
        std::filesystem::create_directories(dir);
        testsupport::writeFile(dir + "/dev", std::string(std::get<1>(node)) + "\n");
        testsupport::writeFile(dir + "/index", std::string(std::get<2>(node)) + "\n");
        std::filesystem::create_directory_symlink(usb, dir + "/device");
    }
    // video4 has no "device" link, so it cannot be taken for a sibling of the fake node.
    std::filesystem::create_directories(classDir + "/video4");
    testsupport::writeFile(classDir + "/video4/dev", "81:4\n");
    videonodes::setRoots(sys.path(), "/dev");
    // Metadata capture only, with no video capture capability.
    device.setDeviceCaps(V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING);
    {
        Camera camera(devicePath);
        EXPECT_TRUE(logged(camera,
            "; Camera; -27; Not a video capture node: "
            "'/dev/v4l/by-path/pci-0000:00:14.0-usb-0:8:1.0-video-index0' (a metadata node); the capture "
            "node of "
            "the same camera is /dev/video2\n"))
            << log.text(camera.getLog());
        EXPECT_EQ(camera.capture(), Camera::CaptureStatus::FailedToQueueBuffer);
    }
    videonodes::setRoots("", "");
    EXPECT_EQ(device.openDescriptors(), 0);
}

// A close step refused after a successful open and capture.
struct CloseFailure {
    const char* name;
    std::function<void(FakeV4l2Device&)> refuse;
    const char* line;
    // Only a refused munmap leaves a mapping behind. The other cases still unmap.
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
        // Refused only after a successful open and capture, so the failure is met by the
        // destructor alone.
        c.refuse(device);
    }
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    // No case reports a clean close, yet the descriptor count below must still reach 0.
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
    // A regular file, a link to /dev/null and a link to that file. The expected descriptions show
    // that links are judged by what they point to.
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
        // The path is refused before any open, so the fake records no open request.
        EXPECT_TRUE(device.calls().empty() || device.calls().front() != "open");
        EXPECT_EQ(device.openDescriptors(), 0);
    }
}

// No fake device exists in this test, so the checks go through the real filesystem.
TEST(VideoDevicePath, JudgedByTheDeviceBehindTheName)
{
    // With the system's calls: real nodes, and stable names that are links.
    ScratchDir dir;
    const std::string node = dir.file("video0");
    // Creating a character device with mknod needs privilege, and the ASSERT stops the test where
    // that is refused.
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, makedev(videoDeviceMajor, 0)), 0) << std::strerror(errno);
    ::symlink(node.c_str(), dir.file("by-id-camera").c_str());
    // A character device of another major, so that only the major number tells the two nodes
    // apart.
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
