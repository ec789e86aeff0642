// SPDX-License-Identifier: MIT
// Camera formats: which one is chosen from a device's offers, and how each becomes pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <linux/videodev2.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_frames.h"
#include "formatchoice.h"
#include "videoframe.h"

namespace {

// A format that the chooser and the frame reader refuse, used below as the unreadable offer next
// to readable ones.
constexpr uint32_t H264 = V4L2_PIX_FMT_H264;

// Each pair becomes a discrete size, kept in the given order, which describeOffers prints as it
// stands.
FormatOffer offer(uint32_t format, std::vector<std::pair<uint32_t, uint32_t>> sizes)
{
    FormatOffer o;
    o.pixelFormat = format;
    for (const auto& s : sizes)
        o.sizes.push_back(SizeOffer::discrete(s.first, s.second));
    return o;
}

// One stepwise range; the initializer's order is minimum, maximum and step for the width, then the
// same for the height.
FormatOffer range(uint32_t format, uint32_t minW, uint32_t maxW, uint32_t stepW, uint32_t minH, uint32_t maxH,
    uint32_t stepH)
{
    FormatOffer o;
    o.pixelFormat = format;
    o.sizes.push_back({ minW, maxW, stepW, minH, maxH, stepH });
    return o;
}

// found is whether any offer is usable; format, width and height are the expected pick, and
// reasonPart is text the choice's reason must contain.
struct ChoiceCase {
    const char* name;
    std::vector<FormatOffer> offers;
    bool found;
    uint32_t format;
    uint32_t width;
    uint32_t height;
    const char* reasonPart;
};

// gtest names each instantiated case by this, so a failure shows the case name instead of the
// struct's bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

class FormatChoiceTest : public ::testing::TestWithParam<ChoiceCase> { };

// The rule the cases pin: JPEG before MJPEG before raw; a compressed format takes its largest size
// even above 1280x720; a raw format takes its largest size with both sides within 1280x720, or its
// smallest if none fits; the larger raw size wins across formats, equal sizes follow a fixed
// format order, and grey is taken only when no colour format is readable.
TEST_P(FormatChoiceTest, PicksTheFormatAndSizeTheRuleNames)
{
    const ChoiceCase& c = GetParam();
    const FormatChoice choice = chooseFormat(c.offers);
    // Asserted, so a wrong found stops the case before it compares fields that are zero when
    // nothing is chosen; the offers are printed for context.
    ASSERT_EQ(choice.found, c.found) << describeOffers(c.offers);
    if (!c.found)
        return;
    // Compared as fourcc text so a mismatch prints readable codes rather than integers.
    EXPECT_EQ(videoframe::fourccText(choice.pixelFormat), videoframe::fourccText(c.format));
    EXPECT_EQ(choice.width, c.width);
    EXPECT_EQ(choice.height, c.height);
    EXPECT_NE(choice.reason.find(c.reasonPart), std::string::npos) << choice.reason;
}

// Worked cases: 960x960 fits within 1280 wide but is taller than 720, so 800x600 wins; in the
// stepwise YUYV range 1280 = 160 + 70 * 16 and 720 = 120 + 75 * 8 both land on steps, so the cap
// is reached exactly; UYVY beats BGR24 and RGB24 at the same 640x480; a YUYV offer with no sizes
// is still chosen at 0x0; H264 and Y16 alone give no choice.
INSTANTIATE_TEST_SUITE_P(Offers, FormatChoiceTest,
    ::testing::Values(ChoiceCase { "MjpegFirstThenYuyv",
                          { offer(V4L2_PIX_FMT_MJPEG, { { 1280, 720 }, { 640, 480 } }),
                              offer(V4L2_PIX_FMT_YUYV, { { 640, 480 } }) },
                          true, V4L2_PIX_FMT_MJPEG, 1280, 720, "MJPG is offered" },
        ChoiceCase { "YuyvFirstThenMjpeg",
            { offer(V4L2_PIX_FMT_YUYV, { { 640, 480 }, { 1280, 720 } }),
                offer(V4L2_PIX_FMT_MJPEG, { { 640, 480 } }) },
            true, V4L2_PIX_FMT_MJPEG, 640, 480, "compressed frames at the largest size" },
        ChoiceCase { "JpegBeforeMjpeg",
            { offer(V4L2_PIX_FMT_MJPEG, { { 1920, 1080 } }), offer(V4L2_PIX_FMT_JPEG, { { 640, 480 } }) },
            true, V4L2_PIX_FMT_JPEG, 640, 480, "JPEG is offered" },
        ChoiceCase { "MjpegLargestEvenAboveTheRawLimit",
            { offer(V4L2_PIX_FMT_MJPEG, { { 640, 480 }, { 1920, 1080 } }) }, true, V4L2_PIX_FMT_MJPEG, 1920,
            1080, "largest" },
        ChoiceCase { "YuyvOnlyLargestWithinTheLimit",
            { offer(V4L2_PIX_FMT_YUYV, { { 640, 480 }, { 1920, 1080 }, { 1280, 720 }, { 320, 240 } }) }, true,
            V4L2_PIX_FMT_YUYV, 1280, 720, "largest size up to 1280x720" },
        ChoiceCase { "TallerThanTheLimitIsNotWithin",
            { offer(V4L2_PIX_FMT_YUYV, { { 960, 960 }, { 800, 600 } }) }, true, V4L2_PIX_FMT_YUYV, 800, 600,
            "up to 1280x720" },
        ChoiceCase { "EverySizeAboveTheLimitTakesTheSmallest",
            { offer(V4L2_PIX_FMT_YUYV, { { 3840, 2160 }, { 1920, 1080 } }) }, true, V4L2_PIX_FMT_YUYV, 1920,
            1080, "smallest size" },
        ChoiceCase { "Nv12Only", { offer(V4L2_PIX_FMT_NV12, { { 640, 480 } }) }, true, V4L2_PIX_FMT_NV12, 640,
            480, "raw NV12" },
        ChoiceCase { "GreyOnly", { offer(V4L2_PIX_FMT_GREY, { { 640, 480 }, { 340, 340 } }) }, true,
            V4L2_PIX_FMT_GREY, 640, 480, "no colour format" },
        ChoiceCase { "ColourBeforeALargerGrey",
            { offer(V4L2_PIX_FMT_GREY, { { 1280, 720 } }), offer(V4L2_PIX_FMT_YUYV, { { 640, 480 } }) }, true,
            V4L2_PIX_FMT_YUYV, 640, 480, "raw YUYV" },
        ChoiceCase { "LargerRawSizeBeforeTheOrder",
            { offer(V4L2_PIX_FMT_YUYV, { { 640, 480 } }), offer(V4L2_PIX_FMT_NV12, { { 1280, 720 } }) }, true,
            V4L2_PIX_FMT_NV12, 1280, 720, "raw NV12" },
        ChoiceCase { "SameSizeFollowsTheOrder",
            { offer(V4L2_PIX_FMT_BGR24, { { 640, 480 } }), offer(V4L2_PIX_FMT_UYVY, { { 640, 480 } }),
                offer(V4L2_PIX_FMT_RGB24, { { 640, 480 } }) },
            true, V4L2_PIX_FMT_UYVY, 640, 480, "raw UYVY" },
        ChoiceCase { "UnreadableFormatsAreSkipped",
            { offer(H264, { { 1920, 1080 } }), offer(V4L2_PIX_FMT_YUV420, { { 640, 480 } }) }, true,
            V4L2_PIX_FMT_YUV420, 640, 480, "raw YU12" },
        ChoiceCase { "StepwiseRangeIsCappedOnItsSteps",
            { range(V4L2_PIX_FMT_YUYV, 160, 4096, 16, 120, 2160, 8) }, true, V4L2_PIX_FMT_YUYV, 1280, 720,
            "up to 1280x720" },
        ChoiceCase { "StepwiseCompressedTakesItsMaximum",
            { range(V4L2_PIX_FMT_MJPEG, 160, 2592, 2, 120, 1944, 2) }, true, V4L2_PIX_FMT_MJPEG, 2592, 1944,
            "largest" },
        ChoiceCase { "NoSizesListed", { offer(V4L2_PIX_FMT_YUYV, {}) }, true, V4L2_PIX_FMT_YUYV, 0, 0,
            "lists no sizes" },
        ChoiceCase { "NothingReadable",
            { offer(H264, { { 1920, 1080 } }), offer(V4L2_PIX_FMT_Y16, { { 640, 480 } }) }, false, 0, 0, 0,
            "" },
        ChoiceCase { "NothingOffered", {}, false, 0, 0, 0, "" }));

// Offers are joined by commas, each a fourcc followed by its sizes; a range shows as
// minimum-maximum without steps, and a format without sizes is marked as such; a code whose bytes
// are not printable shows as eight hex digits.
TEST(FormatOffers, DescribedForTheLog)
{
    EXPECT_EQ(describeOffers({ offer(V4L2_PIX_FMT_MJPEG, { { 1280, 720 }, { 640, 480 } }), offer(H264, {}),
                  range(V4L2_PIX_FMT_Y16, 160, 640, 16, 120, 480, 8) }),
        "MJPG 1280x720 640x480, H264 (no sizes listed), Y16 160x120-640x480");
    EXPECT_EQ(describeOffers({}), "no formats");
    EXPECT_EQ(videoframe::fourccText(0x01020304), "0x01020304");
}

// A 640x480 portrait from the shared photos, as BGR pixels.
const cv::Mat& photo()
{
    // A function-local static: decoded once on first use and shared by every test, so all
    // comparisons use the same pixels; IMREAD_COLOR gives three-channel BGR.
    static const cv::Mat made = [] {
        const std::string jpeg = testsupport::faceFrames({ "obama/obama_2.jpg" }).front();
        return cv::imdecode(std::vector<uint8_t>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
    }();
    return made;
}

// The photo laid out in the given raw format, with bytesPerLine bytes from one line start to the
// next.
std::string rawPhoto(uint32_t format, int bytesPerLine)
{
    return testsupport::rawFrame(photo(), format, bytesPerLine);
}

// The frame borrows the string's bytes through a raw pointer, so the string must outlive it;
// bytesUsed counts the whole string, padding included.
VideoFrame frameOf(uint32_t format, const std::string& bytes, int bytesPerLine)
{
    VideoFrame frame;
    frame.pixelFormat = format;
    frame.width = photo().cols;
    frame.height = photo().rows;
    frame.bytesPerLine = bytesPerLine;
    frame.bytesUsed = bytes.size();
    frame.data = reinterpret_cast<const uint8_t*>(bytes.data());
    return frame;
}

struct ConversionCase {
    uint32_t format;
    int bytesPerPixel; // of the first plane
    double maxMeanError; // against the photo: 0 for lossless layouts
};

void PrintTo(const ConversionCase& c, std::ostream* os)
{
    *os << videoframe::fourccText(c.format);
}

class RawConversionTest : public ::testing::TestWithParam<ConversionCase> { };

// Each raw layout of a real photo gives the photo back (within what 4:2:x
// chroma loses), the same pixels with padded lines, and nothing from a
// frame that is one byte short.
TEST_P(RawConversionTest, GivesThePhotoBackWithOrWithoutPaddedLines)
{
    const ConversionCase& c = GetParam();
    const int w = photo().cols;
    // Tight lines hold no padding: for YUYV each line is 640 * 2 = 1280 bytes, so the frame is
    // 1280 * 480 = 614400 bytes.
    const std::string tight = rawPhoto(c.format, w * c.bytesPerPixel);
    // Builder and reader must agree on the frame's byte count, or the one-byte-short check below
    // would test the wrong boundary.
    ASSERT_EQ(tight.size(), videoframe::rawFrameBytes(c.format, w, photo().rows, w * c.bytesPerPixel));
    const cv::Mat converted = videoframe::toMat(frameOf(c.format, tight, w * c.bytesPerPixel));
    ASSERT_FALSE(converted.empty());
    ASSERT_EQ(converted.size(), photo().size());

    cv::Mat expected = photo();
    // Grey is compared exactly with OpenCV's grey of the photo; subsampled layouts are compared
    // with OpenCV's own round trip through I420, within 2 per value; RGB24 and BGR24 are compared
    // exactly with the photo itself.
    if (c.format == V4L2_PIX_FMT_GREY)
        cv::cvtColor(photo(), expected, cv::COLOR_BGR2GRAY);
    else if (c.maxMeanError > 0) {
        // OpenCV's own decoding of the I420 the frame was made from.
        cv::Mat i420;
        cv::cvtColor(photo(), i420, cv::COLOR_BGR2YUV_I420);
        cv::cvtColor(i420, expected, cv::COLOR_YUV2BGR_I420);
        // Mean absolute error per channel value: the L1 norm summed over all pixels, divided by
        // three values per pixel.
        const double againstPhoto
            = cv::norm(converted, photo(), cv::NORM_L1) / static_cast<double>(photo().total() * 3);
        EXPECT_LT(againstPhoto, c.maxMeanError) << "mean error against the photo";
    }
    ASSERT_EQ(converted.type(), expected.type());
    EXPECT_LE(cv::norm(converted, expected, cv::NORM_INF), c.maxMeanError > 0 ? 2.0 : 0.0)
        << "largest difference from OpenCV's reference";

    // Lines padded to a multiple of 64 bytes plus 32: the same pixels.
    const int padded = (w * c.bytesPerPixel + 63) / 64 * 64 + 32;
    const std::string spaced = rawPhoto(c.format, padded);
    const cv::Mat fromPadded = videoframe::toMat(frameOf(c.format, spaced, padded));
    ASSERT_FALSE(fromPadded.empty());
    // OpenCV's converters round a few pixels differently with other
    // alignments; a line length read wrongly would spoil every row.
    EXPECT_LT(cv::norm(fromPadded, converted, cv::NORM_L1)
            / static_cast<double>(converted.total() * converted.channels()),
        0.05);

    // Cutting one byte from the tight frame must make the reader refuse it, saying what it needs,
    // and give neither pixels nor a JPEG file.
    const VideoFrame shortFrame = frameOf(c.format, tight.substr(0, tight.size() - 1), w * c.bytesPerPixel);
    EXPECT_NE(videoframe::whyUnreadable(shortFrame).find("needs"), std::string::npos);
    EXPECT_TRUE(videoframe::toMat(shortFrame).empty());
    EXPECT_TRUE(videoframe::toJpegFile(shortFrame).empty());

    // Brightness from the luma or the colours agrees with the photo's.
    cv::Mat grey;
    cv::cvtColor(photo(), grey, cv::COLOR_BGR2GRAY);
    EXPECT_NEAR(
        videoframe::brightness(frameOf(c.format, tight, w * c.bytesPerPixel)), cv::mean(grey)[0], 12.0);
}

// bytesPerPixel is 2 for packed YUYV and UYVY, 1 for the luma plane of NV12, NV21 and YUV420 and
// for GREY, and 3 for RGB24 and BGR24; a nonzero maxMeanError marks the chroma-subsampled layouts.
INSTANTIATE_TEST_SUITE_P(Layouts, RawConversionTest,
    ::testing::Values(ConversionCase { V4L2_PIX_FMT_YUYV, 2, 6.0 },
        ConversionCase { V4L2_PIX_FMT_UYVY, 2, 6.0 }, ConversionCase { V4L2_PIX_FMT_NV12, 1, 6.0 },
        ConversionCase { V4L2_PIX_FMT_NV21, 1, 6.0 }, ConversionCase { V4L2_PIX_FMT_YUV420, 1, 6.0 },
        ConversionCase { V4L2_PIX_FMT_RGB24, 3, 0.0 }, ConversionCase { V4L2_PIX_FMT_BGR24, 3, 0.0 },
        ConversionCase { V4L2_PIX_FMT_GREY, 1, 0.0 }));

TEST(RawFrame, OddSizesAndUnknownFormatsAreRefusedWithTheirReason)
{
    // The buffer holds twice the pixel count, so its length is never the reason a check below
    // fails; each refusal comes from the layout.
    const std::string bytes(641 * 481 * 2, '\x10');
    VideoFrame frame;
    frame.pixelFormat = V4L2_PIX_FMT_NV12;
    frame.width = 641;
    frame.height = 481;
    frame.bytesPerLine = 641;
    frame.bytesUsed = bytes.size();
    frame.data = reinterpret_cast<const uint8_t*>(bytes.data());
    // 641x481 NV12 is refused for its odd size, although the buffer would hold it.
    EXPECT_NE(videoframe::whyUnreadable(frame).find("odd size 641x481 for NV12"), std::string::npos);
    frame.pixelFormat = V4L2_PIX_FMT_YUYV;
    // A YUYV line of 641 pixels needs 1282 bytes, so a 641-byte stride is too short.
    frame.bytesPerLine = 641;
    EXPECT_NE(videoframe::whyUnreadable(frame).find("too short"), std::string::npos);
    frame.pixelFormat = V4L2_PIX_FMT_H264;
    EXPECT_NE(videoframe::whyUnreadable(frame).find("H264 is not one this program reads"), std::string::npos);
    frame.pixelFormat = V4L2_PIX_FMT_GREY;
    // An empty GREY frame gives exactly 'no bytes', and brightness returns a negative value when
    // there is nothing to measure.
    frame.bytesUsed = 0;
    EXPECT_EQ(videoframe::whyUnreadable(frame), "no bytes");
    EXPECT_LT(videoframe::brightness(frame), 0.0);
}

// What a frame file holds: JPEG bytes as they came when they are a whole
// JPEG file, else the picture encoded.
TEST(JpegFile, RawAndTablelessFramesAreEncodedWholeJpegsKept)
{
    const std::string jpeg = testsupport::faceFrames({ "obama/obama_2.jpg" }).front();
    VideoFrame compressed;
    compressed.pixelFormat = V4L2_PIX_FMT_MJPEG;
    compressed.data = reinterpret_cast<const uint8_t*>(jpeg.data());
    compressed.bytesUsed = jpeg.size();
    // The source file carries its Huffman tables, and that is what lets it be kept exactly as it
    // came.
    ASSERT_TRUE(videoframe::hasHuffmanTables(compressed.data, compressed.bytesUsed));
    const std::vector<uint8_t> kept = videoframe::toJpegFile(compressed);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), jpeg);

    // Dropping the tables must shrink the file, which shows the helper removed something.
    const std::string tableless = testsupport::withoutHuffmanTables(jpeg);
    ASSERT_LT(tableless.size(), jpeg.size());
    compressed.data = reinterpret_cast<const uint8_t*>(tableless.data());
    compressed.bytesUsed = tableless.size();
    EXPECT_FALSE(videoframe::hasHuffmanTables(compressed.data, compressed.bytesUsed));
    // A tableless frame is encoded again, so the file written gains tables and still decodes at
    // 640 wide.
    const std::vector<uint8_t> encoded = videoframe::toJpegFile(compressed);
    ASSERT_FALSE(encoded.empty());
    EXPECT_TRUE(videoframe::hasHuffmanTables(encoded.data(), encoded.size()));
    EXPECT_EQ(
        testsupport::decodedSize(reinterpret_cast<const char*>(encoded.data()), encoded.size()).width, 640);

    // Tight YUYV lines for the 640-wide photo take 1280 bytes.
    const std::string yuyv = rawPhoto(V4L2_PIX_FMT_YUYV, 1280);
    const std::vector<uint8_t> fromRaw = videoframe::toJpegFile(frameOf(V4L2_PIX_FMT_YUYV, yuyv, 1280));
    ASSERT_FALSE(fromRaw.empty());
    const cv::Mat decoded = cv::imdecode(fromRaw, cv::IMREAD_COLOR);
    ASSERT_EQ(decoded.size(), photo().size());
    // JPEG encoding on top of YUYV's chroma loss is allowed a mean error up to 8 per value, above
    // the 6 allowed for raw decoding alone.
    EXPECT_LT(cv::norm(decoded, photo(), cv::NORM_L1) / static_cast<double>(photo().total() * 3), 8.0);
}

// Most UVC cameras send MJPEG without Huffman tables: the decoder falls back
// to the standard ones, which is what such a frame was encoded with.
TEST(JpegFile, MjpegWithoutHuffmanTablesDecodesToTheSamePicture)
{
    const std::string jpeg = testsupport::faceFrames({ "obama/obama_2.jpg" }).front();
    const std::string tableless = testsupport::withoutHuffmanTables(jpeg);
    VideoFrame frame;
    frame.pixelFormat = V4L2_PIX_FMT_MJPEG;
    frame.data = reinterpret_cast<const uint8_t*>(tableless.data());
    frame.bytesUsed = tableless.size();
    const cv::Mat decoded = videoframe::toMat(frame);
    ASSERT_FALSE(decoded.empty());
    // A NORM_INF of zero means not one value differs from the photo's own decoding.
    EXPECT_EQ(cv::norm(decoded, photo(), cv::NORM_INF), 0.0);
    cv::Mat grey;
    cv::cvtColor(photo(), grey, cv::COLOR_BGR2GRAY);
    EXPECT_NEAR(videoframe::brightness(frame), cv::mean(grey)[0], 3.0);
}

} // namespace
