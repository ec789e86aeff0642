// SPDX-License-Identifier: MIT
// The face engine layer's own contracts: descriptor block, archive, images and references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Descriptor.h"
#include "FaceEngine.h"
#include "Image.h"
#include "VectorArchive.h"
#include "face_fixture.h"

namespace {

using BiometryDriverEngineImplementation::VectorArchive;

// The archive appends after whatever the vector already holds, but reading starts at the front.
// The leading 9 is therefore the first byte read back, and a reader sees that prefix as data too.
TEST(VectorArchiveTest, WritesAppendAndReadsNeverRunPastTheEnd)
{
    // This pre-existing byte shows that write neither clears nor overwrites the vector.
    std::vector<uint8_t> bytes { 9 };
    VectorArchive archive(bytes);
    EXPECT_TRUE(archive.write("abc", 3));
    EXPECT_TRUE(archive.write("de", 2));
    EXPECT_EQ(bytes, (std::vector<uint8_t> { 9, 'a', 'b', 'c', 'd', 'e' }));

    char out[8] = {};
    // Reading 2 bytes from position 0 yields the 9 and 'a'. That leaves four bytes, 'b' through
    // 'e'.
    EXPECT_TRUE(archive.read(out, 2));
    EXPECT_EQ(std::string(out, 2),
        "\x09"
        "a");
    // A read longer than what remains fails as a whole instead of copying a partial run. The check
    // below confirms that out was left untouched.
    EXPECT_FALSE(archive.read(out, 5)) << "only four bytes remain";
    EXPECT_EQ(std::string(out, 2),
        "\x09"
        "a")
        << "nothing copied";
    EXPECT_TRUE(archive.read(out, 4)) << "the position did not move";
    EXPECT_EQ(std::string(out, 4), "bcde");
    // At the end any non-zero read fails, while a zero-length read still succeeds.
    EXPECT_FALSE(archive.read(out, 1));
    EXPECT_TRUE(archive.read(out, 0));
}

// The saved block is a 12-byte header followed by the 512 floats in host byte order. That is 12 +
// 512 * 4 = 2060 bytes, the size asserted below.
TEST(DescriptorTest, SavesTheDocumentedBlockAndLoadsItBack)
{
    auto descriptor = fsdk::createDescriptor().getValue();
    std::vector<float> values(512);
    // sin(i)/16 gives distinct values in [-1/16, 1/16], so a shifted or swapped float changes the
    // comparison.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = std::sin(float(i)) / 16.0f;
    ASSERT_TRUE(descriptor->setDescriptor(values.data(), 512).isOk());
    // Only the full length of 512 is accepted; 511 is refused.
    EXPECT_TRUE(descriptor->setDescriptor(values.data(), 511).isError());

    std::vector<uint8_t> block;
    VectorArchive archive(block);
    ASSERT_TRUE(descriptor->save(&archive, 0).isOk());
    ASSERT_EQ(block.size(), 2060u);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 12), std::string("FDSC\x01\0\0\0\0\x02\0\0", 12));
    uint8_t expected[4];
    std::memcpy(expected, &values[1], 4); // this host is little-endian
    // values[1] starts at offset 16 because the header takes bytes 0..11 and values[0] takes
    // 12..15.
    EXPECT_EQ(0, std::memcmp(block.data() + 16, expected, 4));

    // descriptorValues loads the block into a fresh descriptor, so this checks a full save and
    // load round trip.
    EXPECT_EQ(facetest::descriptorValues(block), values);

    struct Case {
        std::string name;
        size_t keep;
        size_t corrupt; // index of a header byte to change, or none
        fsdk::ISerializableObject::Error error;
    };
    // Each case keeps the first keep bytes and XORs byte corrupt with 0x5a, but only when that
    // index lies inside the kept bytes. Truncating to 8 or 2059 bytes must give Size, and a
    // changed byte 0, 4 or 9 in the full block must give Signature.
    for (const Case& c : std::vector<Case> {
             { "short header", 8, 99, fsdk::ISerializableObject::Error::Size },
             { "short body", 2059, 99, fsdk::ISerializableObject::Error::Size },
             { "signature", 2060, 0, fsdk::ISerializableObject::Error::Signature },
             { "version", 2060, 4, fsdk::ISerializableObject::Error::Signature },
             { "length", 2060, 9, fsdk::ISerializableObject::Error::Signature },
         }) {
        std::vector<uint8_t> damaged(block.begin(), block.begin() + c.keep);
        if (c.corrupt < damaged.size())
            damaged[c.corrupt] ^= 0x5a;
        VectorArchive source(damaged);
        auto target = fsdk::createDescriptor().getValue();
        EXPECT_EQ(target->load(&source, 0).getError(), c.error) << c.name;
    }
}

// The PNG decodes to three-channel B8G8R8. Converting it to B8G8R8X8 keeps the width and the first
// three bytes of each pixel.
TEST(FaceEngineTest, ImagesDecodeToThreeChannelsAndConvertToFourBytes)
{
    fsdk::Image image;
    const auto bytes = facetest::readBytes(facetest::facePath("obama/obama_2_rgba32.png"));
    ASSERT_TRUE(image.loadFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size())).isOk());
    EXPECT_EQ(image.getFormat(), fsdk::Image::Format::B8G8R8);
    fsdk::Image converted;
    ASSERT_TRUE(image.convert(converted, fsdk::Image::Format::B8G8R8X8).isOk());
    EXPECT_EQ(converted.getWidth(), image.getWidth());
    // Rows may be padded, so only a lower bound of 4 bytes per pixel is checked. Pixels below are
    // addressed through getRowSize, not width.
    EXPECT_GE(converted.getRowSize(), size_t(4) * converted.getWidth());
    // Pixel x=5, y=7 sits at 7 * rowSize + 5 * bytesPerPixel, with 4 bytes per pixel here and 3 in
    // the source; their first three bytes must match.
    const uint8_t* pixel = converted.getData() + 7 * converted.getRowSize() + 4 * 5;
    const uint8_t* source = image.getData() + 7 * image.getRowSize() + 3 * 5;
    EXPECT_EQ(0, std::memcmp(pixel, source, 3));
    // A default-constructed Image holds no pixels, so convert reports InvalidImage.
    EXPECT_EQ(fsdk::Image().convert(converted, fsdk::Image::Format::B8G8R8X8).getError(),
        fsdk::Image::Error::InvalidImage);
    // Three bytes that are no image format fail with FailedToLoad.
    EXPECT_EQ(image.loadFromMemory("xyz", 3).getError(), fsdk::Image::Error::FailedToLoad);
}

// Camera frames take the direct JPEG path, photos with orientation tags the
// general decoder; either way the pixels are what OpenCV's decoder gives.
TEST(FaceEngineTest, JpegFramesDecodeExactlyAsTheGeneralDecoder)
{
    // The grey copy of the same photo supplies a single-channel JPEG case.
    const cv::Mat photo = cv::imread(facetest::facePath("obama/obama_480p.jpg"), cv::IMREAD_COLOR);
    cv::Mat grey;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    // Every case must match cv::imdecode with IMREAD_COLOR in size and in every pixel. This
    // includes the grey JPEG expanded to three channels and the PNG.
    for (const Case& c : std::vector<Case> {
             { "baseline", facetest::encode(photo, ".jpg") },
             { "progressive",
                 [&] {
                     std::vector<uint8_t> bytes;
                     // The progressive flag gives a JPEG whose scans are laid out differently from
                     // the baseline case.
                     cv::imencode(".jpg", photo, bytes, { cv::IMWRITE_JPEG_PROGRESSIVE, 1 });
                     return bytes;
                 }() },
             { "grey", facetest::encode(grey, ".jpg") },
             { "with orientation tag", facetest::readBytes(facetest::facePath("obama/obama_1.jpg")) },
             { "png", facetest::encode(photo, ".png") },
         }) {
        fsdk::Image image;
        ASSERT_TRUE(image.loadFromMemory(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())).isOk())
            << c.name;
        const cv::Mat expected = cv::imdecode(c.bytes, cv::IMREAD_COLOR);
        ASSERT_EQ(image.getWidth(), expected.cols) << c.name;
        ASSERT_EQ(image.getHeight(), expected.rows) << c.name;
        // This Mat wraps the Image's buffer without copying and uses its row size as step, so
        // padded rows compare correctly.
        const cv::Mat decoded(
            image.getHeight(), image.getWidth(), CV_8UC3, image.getData(), image.getRowSize());
        // NORM_INF is the largest per-element difference, so 0 demands identical pixels.
        EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0.0) << c.name;
    }
}

// A header claiming a huge picture is refused before its pixel memory is
// taken, on the direct path and on the general decoder's (orientation tag).
TEST(FaceEngineTest, JpegHeadersClaimingHugePicturesAreRefused)
{
    const cv::Mat photo = cv::imread(facetest::facePath("obama/obama_240p.jpg"), cv::IMREAD_COLOR);
    const std::vector<uint8_t> small = facetest::encode(photo, ".jpg");
    // This segment is inserted right after the first two bytes. It is the orientation tag that
    // sends the file to the general decoder.
    const std::vector<uint8_t> exif = { 0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A,
        0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0 };
    // withSize finds the first 0xFF 0xC0 marker and overwrites the big-endian height at offsets
    // 5..6 and the width at 7..8 after it, leaving the coded data unchanged. The bound i + 8 keeps
    // every written offset inside the buffer. Without such a marker the bytes come back unchanged.
    auto withSize = [](std::vector<uint8_t> bytes, int width, int height) {
        for (size_t i = 0; i + 8 < bytes.size(); ++i) {
            if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
                bytes[i + 5] = static_cast<uint8_t>(height >> 8);
                bytes[i + 6] = static_cast<uint8_t>(height);
                bytes[i + 7] = static_cast<uint8_t>(width >> 8);
                bytes[i + 8] = static_cast<uint8_t>(width);
                break;
            }
        }
        return bytes;
    };
    std::vector<uint8_t> tagged = small;
    // begin() + 2 places the segment after the two-byte start marker.
    tagged.insert(tagged.begin() + 2, exif.begin(), exif.end());
    for (const auto& bytes :
        { withSize(small, 65500, 65500), withSize(small, 8193, 16), withSize(tagged, 16, 65500) }) {
        fsdk::Image image;
        EXPECT_EQ(image.loadFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size())).getError(),
            fsdk::Image::Error::FailedToLoad);
    }
    // At the bound the picture is decoded (the data ends early; the decoder pads it).
    fsdk::Image image;
    // 8192x16 loads while 8193x16 does not, so 8192 is the largest width this test accepts.
    const auto wide = withSize(small, 8192, 16);
    ASSERT_TRUE(image.loadFromMemory(wide.data(), static_cast<uint32_t>(wide.size())).isOk());
    EXPECT_EQ(image.getWidth(), 8192);
}

TEST(FaceEngineTest, ObjectsLiveWhileReferenced)
{
    // The engine needs the installed models; their directory comes from modelsDir.
    auto engine = fsdk::createFaceEngine(facetest::modelsDir().c_str());
    ASSERT_TRUE(engine.isOk()) << engine.what();
    auto detector = engine.getValue()->createDetector().getValue();
    // Copying a Ref raises the count to 2. The reset below drops it to 1, and copy alone keeps the
    // detector alive.
    fsdk::Ref<fsdk::IDetector> copy = detector;
    EXPECT_EQ(detector->getRefCount(), 2);
    detector.reset();
    EXPECT_EQ(copy->getRefCount(), 1);
    // An empty path fails. Naming "engine.conf" inside the models directory gives InvalidPath, and
    // the liveness estimator reports ModelNotAvailable.
    EXPECT_TRUE(fsdk::createFaceEngine("").isError());
    EXPECT_EQ(fsdk::createFaceEngine(facetest::modelsDir().c_str(), "engine.conf").getError(),
        fsdk::FSDKError::InvalidPath);
    EXPECT_EQ(
        engine.getValue()->createLivenessContextEstimator().getError(), fsdk::FSDKError::ModelNotAvailable);
}

} // namespace
