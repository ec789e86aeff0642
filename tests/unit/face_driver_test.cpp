// SPDX-License-Identifier: MIT
// The face driver on real photos and synthetic frames, its start-up failures and its error paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include <linux/videodev2.h>
#include <opencv2/imgcodecs.hpp>

#include "BiometryDriver.h"
#include "FaceJson.h"
#include "FaultInjection.h"
#include "face_fixture.h"
#include "face_frames.h"
#include "test_support.h"

namespace {

using facetest::facePath;
using facetest::readBytes;

// A fixture whose tests all share one ReadyExtractor built for the whole suite, so every TEST_F
// here sees the engine state left by the tests before it. Tests that need a fresh extractor, such
// as the FaceRandTest cases, build their own instead of using this one.
class FaceDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared = std::make_unique<facetest::ReadyExtractor>(); }
    static void TearDownTestSuite() { shared.reset(); }
    // An armed fault point that an early assertion left unfired is cleared here, so it cannot fire
    // inside the next test's extraction.
    void TearDown() override { fsdk::FaultInjection::clear(); }

    // Two overloads feed the shared extractor. This one takes encoded image bytes. The VideoFrame
    // overload takes a camera frame whose pixels are described by format, size and stride.
    static facetest::ReadyExtractor::Outcome run(const std::vector<uint8_t>& bytes)
    {
        return shared->run(bytes);
    }
    static facetest::ReadyExtractor::Outcome run(const VideoFrame& frame) { return shared->run(frame); }

    static std::unique_ptr<facetest::ReadyExtractor> shared;
};

std::unique_ptr<facetest::ReadyExtractor> FaceDriverTest::shared;

// Each face must carry a 2060-byte descriptor and a rectangle with positive size and non-negative
// corner. Faces must come in non-increasing detection score order, so faces[0] is always the
// strongest detection.
TEST_F(FaceDriverTest, CountsFacesInSingleAndGroupPhotos)
{
    struct Case {
        std::string photo;
        int faces;
    };
    for (const Case& c : std::vector<Case> {
             { "obama/obama_1.jpg", 1 },
             { "obama/obama_small.jpg", 1 },
             { "obama/obama_partial_1.jpg", 1 },
             { "obama/obama_2_rgba32.png", 1 },
             { "biden/biden_1.jpg", 1 },
             { "lin_manuel_miranda/lin_manuel_miranda_1.png", 1 },
             { "groups/two_people.jpg", 2 },
             { "groups/biden_with_another.jpg", 2 },
             { "groups/kit_harington_and_rose_leslie.jpg", 2 },
             { "groups/obama_biden_and_another.jpg", 3 },
         }) {
        const auto outcome = run(readBytes(facePath(c.photo)));
        EXPECT_EQ(outcome.errCode, 0) << c.photo << ": " << outcome.message;
        EXPECT_EQ(outcome.detectionsCount, c.faces) << c.photo;
        ASSERT_EQ(outcome.faces.size(), static_cast<size_t>(c.faces)) << c.photo;
        for (size_t i = 0; i < outcome.faces.size(); ++i) {
            const auto& face = outcome.faces[i];
            EXPECT_EQ(face.descriptorSize, 2060u);
            EXPECT_GT(face.rect.width, 0);
            EXPECT_GT(face.rect.height, 0);
            EXPECT_GE(face.rect.x, 0);
            EXPECT_GE(face.rect.y, 0);
            if (i > 0) {
                EXPECT_GE(outcome.faces[i - 1].detectionScore, face.detectionScore) << "best score first";
            }
        }
    }
}

// The check is a strict separation over the whole set. With 15 photos there are 105 pairs: 17
// pairs are of the same person and 88 are of different people. The lowest same-person cosine must
// still beat the highest different-person cosine.
TEST_F(FaceDriverTest, SamePersonPairsScoreAboveDifferentPersonPairs)
{
    const std::vector<std::pair<std::string, std::string>> photos = {
        { "obama", "obama/obama_1.jpg" },
        { "obama", "obama/obama_2.jpg" },
        { "obama", "obama/obama_3.jpg" },
        { "obama", "obama/obama_4.jpg" },
        { "obama", "obama/obama_partial_2.jpg" },
        { "biden", "biden/biden_1.jpg" },
        { "alex", "alex_lacamoire/alex_lacamoire_1.png" },
        { "alex", "alex_lacamoire/alex_lacamoire_2.jpg" },
        { "alex", "alex_lacamoire/alex_lacamoire_3.jpg" },
        { "kit", "kit_harington/kit_harington_1.jpg" },
        { "kit", "kit_harington/kit_harington_2.jpg" },
        { "kit", "kit_harington/kit_harington_3.jpg" },
        { "rose", "rose_leslie/rose_leslie_1.jpg" },
        { "rose", "rose_leslie/rose_leslie_2.jpg" },
        { "lin", "lin_manuel_miranda/lin_manuel_miranda_1.png" },
    };
    std::vector<std::vector<float>> descriptors;
    for (const auto& photo : photos) {
        const auto outcome = run(readBytes(facePath(photo.second)));
        // Each photo must give exactly one face, so blocks[0] is that face's descriptor and
        // descriptors stays index-aligned with photos.
        ASSERT_EQ(outcome.faces.size(), 1u) << photo.second;
        descriptors.push_back(facetest::descriptorValues(outcome.blocks[0]));
    }
    // These starting values lie outside a cosine's range of -1 to 1. The first pair of each kind
    // therefore always replaces them and names itself the worst.
    double sameMin = 2.0, differentMax = -2.0;
    std::string sameWorst, differentWorst;
    for (size_t a = 0; a < photos.size(); ++a) {
        for (size_t b = a + 1; b < photos.size(); ++b) {
            const double c = facetest::cosine(descriptors[a], descriptors[b]);
            const std::string pair = photos[a].second + " ~ " + photos[b].second;
            if (photos[a].first == photos[b].first && c < sameMin) {
                sameMin = c;
                sameWorst = pair;
            } else if (photos[a].first != photos[b].first && c > differentMax) {
                differentMax = c;
                differentWorst = pair;
            }
        }
    }
    EXPECT_GT(sameMin, differentMax) << "worst same pair " << sameWorst << " " << sameMin
                                     << ", worst different pair " << differentWorst << " " << differentMax;
}

// The same face at different resolutions, or as JPEG against an RGBA PNG, must keep a descriptor
// cosine above 0.85.
TEST_F(FaceDriverTest, DescriptorBarelyChangesWithResolutionAndFileFormat)
{
    struct Case {
        std::string a, b;
    };
    for (const Case& c : std::vector<Case> {
             { "obama/obama_240p.jpg", "obama/obama_1080p.jpg" },
             { "obama/obama_480p.jpg", "obama/obama_720p.jpg" },
             { "obama/obama_2.jpg", "obama/obama_2_rgba32.png" },
         }) {
        const auto a = run(readBytes(facePath(c.a)));
        const auto b = run(readBytes(facePath(c.b)));
        ASSERT_EQ(a.faces.size(), 1u);
        ASSERT_EQ(b.faces.size(), 1u);
        EXPECT_GT(facetest::cosine(
                      facetest::descriptorValues(a.blocks[0]), facetest::descriptorValues(b.blocks[0])),
            0.85)
            << c.a << " ~ " << c.b;
    }
}

// A camera's raw frame of a photo reaches the engine as pixels and gives the
// face of the same photo as JPEG; an infrared camera's GREY frame too, with
// no liveness score ("rgba" -1.0: the model judges colour pictures).
TEST_F(FaceDriverTest, RawCameraFramesGiveTheFaceOfTheirJpeg)
{
    const std::string jpeg = testsupport::faceFrames({ "obama/obama_1.jpg" }).front();
    const auto reference = run(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
    ASSERT_EQ(reference.faces.size(), 1u);
    // The JPEG is decoded to BGR pixels once, and every raw layout below is produced from those
    // same pixels.
    const cv::Mat bgr = cv::imdecode(std::vector<uint8_t>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
    struct Layout {
        uint32_t format;
        int bytesPerLine;
    };
    // bytesPerLine is passed apart from width, so strides with padding are exercised. For a
    // 640-pixel-wide frame, UYVY at 1344 and NV21 at 704 leave 64 spare bytes per line, while YUYV
    // at 1280 and NV12 at 640 leave none.
    for (const Layout& layout : { Layout { V4L2_PIX_FMT_YUYV, 1280 }, Layout { V4L2_PIX_FMT_UYVY, 1344 },
             Layout { V4L2_PIX_FMT_NV12, 640 }, Layout { V4L2_PIX_FMT_NV21, 704 },
             Layout { V4L2_PIX_FMT_YUV420, 640 }, Layout { V4L2_PIX_FMT_RGB24, 1920 },
             Layout { V4L2_PIX_FMT_BGR24, 1920 }, Layout { V4L2_PIX_FMT_GREY, 640 } }) {
        const std::string raw = testsupport::rawFrame(bgr, layout.format, layout.bytesPerLine);
        VideoFrame frame;
        frame.pixelFormat = layout.format;
        frame.width = bgr.cols;
        frame.height = bgr.rows;
        frame.bytesPerLine = layout.bytesPerLine;
        frame.bytesUsed = raw.size();
        // The frame only points into raw's buffer. raw stays alive until the end of the iteration,
        // after run has returned.
        frame.data = reinterpret_cast<const uint8_t*>(raw.data());
        const auto outcome = run(frame);
        // Every failure inside this iteration is labelled with the layout's four-character code.
        SCOPED_TRACE(videoframe::fourccText(layout.format));
        ASSERT_EQ(outcome.errCode, 0) << outcome.message;
        ASSERT_EQ(outcome.faces.size(), 1u);
        const double similarity = facetest::cosine(
            facetest::descriptorValues(outcome.blocks[0]), facetest::descriptorValues(reference.blocks[0]));
        // A GREY frame keeps only luminance, so its descriptor may stray further from the colour
        // JPEG's. It must exceed 0.8, where the colour layouts must exceed 0.95.
        EXPECT_GT(similarity, layout.format == V4L2_PIX_FMT_GREY ? 0.8 : 0.95);
        // The detected box may shift by at most 6 pixels horizontally after the colour conversion.
        EXPECT_NEAR(outcome.faces[0].rect.x, reference.faces[0].rect.x, 6);
        if (layout.format == V4L2_PIX_FMT_GREY) {
            EXPECT_EQ(outcome.faces[0].estimations.at("rgba"), -1.0f);
        } else {
            EXPECT_NEAR(
                outcome.faces[0].estimations.at("rgba"), reference.faces[0].estimations.at("rgba"), 0.05);
        }
        // Similarity and liveness per layout are written into the test report, so drift can be
        // followed without a failure.
        RecordProperty("cosine_" + videoframe::fourccText(layout.format), std::to_string(similarity));
        RecordProperty("rgba_" + videoframe::fourccText(layout.format),
            std::to_string(outcome.faces[0].estimations.at("rgba")));
    }
    // A YUYV frame of 640x480 with 1280 bytes per line needs 614400 bytes, but only 307200 are
    // supplied. A frame that short must be refused as a failed load rather than read past its end.
    VideoFrame broken;
    broken.pixelFormat = V4L2_PIX_FMT_YUYV;
    broken.width = 640;
    broken.height = 480;
    broken.bytesPerLine = 1280;
    const std::string half(640 * 480, '\x40');
    broken.bytesUsed = half.size();
    broken.data = reinterpret_cast<const uint8_t*>(half.data());
    EXPECT_EQ(run(broken).errCode, BiometryDriver::LOAD_IMAGE_FAILED);
}

// Frames built from grey levels g (pixels with c0 = c1 = c2 = g), lossless PNG.
cv::Mat greyLevels(const std::vector<std::pair<int, int>>& levelsAndEighths)
{
    // Each (level, eighths) pair fills 8*eighths rows of the 64-row frame, so the eighths must add
    // up to 8 or the last rows stay unset. For example, {9,1},{10,6},{11,1} fills rows 0–7 with 9,
    // rows 8–55 with 10 and rows 56–63 with 11. That gives mean 10, standard deviation 0.5 and
    // relative deviation 0.05.
    cv::Mat frame(64, 64, CV_8UC3);
    int row = 0;
    for (const auto& [level, eighths] : levelsAndEighths) {
        frame.rowRange(row, row + 8 * eighths).setTo(cv::Scalar(level, level, level));
        row += 8 * eighths;
    }
    return frame;
}

TEST_F(FaceDriverTest, MonotonousFramesAreRejectedBeforeDetection)
{
    struct Case {
        std::string name;
        cv::Mat frame;
        int errCode;
        std::string message;
        std::string extension = ".png"; // JPEG frames are counted while they decode
    };
    // Rejected frames report their mean and their relative deviation with six decimals. Rejection
    // happens when the mean is below 10 or the relative deviation is below 0.05.
    const std::string prefix = "Изображение монотонное. Среднее значение ";
    const std::string middle = ", относительное стандартное отклонение ";
    // Here 4 rows at 9, 56 at 10 and 4 at 11 give mean 10 and variance 8/64 = 0.125. The deviation
    // is about 0.35355, which is 0.035355 of the mean. The mean passes its limit, but the flatness
    // check rejects the frame.
    cv::Mat fine(64, 64, CV_8UC3);
    fine.rowRange(0, 4).setTo(cv::Scalar::all(9));
    fine.rowRange(4, 60).setTo(cv::Scalar::all(10));
    fine.rowRange(60, 64).setTo(cv::Scalar::all(11));
    // In the dark case, {8,1},{9,6},{10,1} has mean 9 and deviation 0.5, so relative 0.055556.
    // That passes the flatness limit, but the mean fails. In the colour case, Scalar(30,0,0) is
    // reported as mean 10, which is (30+0+0)/3, with deviation 0. The strong first channel does
    // not save it.
    for (const Case& c : std::vector<Case> {
             { "black", cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)), 14,
                 prefix + "0.000000" + middle + "0.000000" },
             { "uniform grey", cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(128)), 14,
                 prefix + "128.000000" + middle + "0.000000" },
             // mean exactly 10, relative deviation exactly 0.05: both limits are strict
             { "on both limits", greyLevels({ { 9, 1 }, { 10, 6 }, { 11, 1 } }), 0, "" },
             { "dark but varied", greyLevels({ { 8, 1 }, { 9, 6 }, { 10, 1 } }), 14,
                 prefix + "9.000000" + middle + "0.055556" },
             { "bright enough but flat", fine, 14, prefix + "10.000000" + middle + "0.035355" },
             { "colour counts per channel", cv::Mat(64, 64, CV_8UC3, cv::Scalar(30, 0, 0)), 14,
                 prefix + "10.000000" + middle + "0.000000" },
             { "black camera frame", cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)), 14,
                 prefix + "0.000000" + middle + "0.000000", ".jpg" },
             { "grey camera frame, odd width", cv::Mat(31, 45, CV_8UC3, cv::Scalar::all(128)), 14,
                 prefix + "128.000000" + middle + "0.000000", ".jpg" },
         }) {
        const auto outcome = run(facetest::encode(c.frame, c.extension));
        EXPECT_EQ(outcome.errCode, c.errCode) << c.name << ": " << outcome.message;
        EXPECT_EQ(outcome.message, c.message) << c.name;
        // Every case ends without detections, even the accepted one, because no case holds a face.
        // A rejected frame must never reach detection.
        EXPECT_EQ(outcome.detectionsCount, 0) << c.name;
        EXPECT_TRUE(outcome.faces.empty()) << c.name;
    }
}

// Text, an empty buffer and a JPEG cut to 200 bytes must all fail the same way, with the same
// message and no records.
TEST_F(FaceDriverTest, BytesThatAreNoImageGiveLoadFailure)
{
    const std::string text = "this is not an image";
    std::vector<uint8_t> truncated = readBytes(facePath("obama/obama_1.jpg"));
    truncated.resize(200);
    for (const std::vector<uint8_t>& bytes :
        { std::vector<uint8_t>(text.begin(), text.end()), std::vector<uint8_t>(), truncated }) {
        const auto outcome = run(bytes);
        EXPECT_EQ(outcome.errCode, BiometryDriver::LOAD_IMAGE_FAILED);
        EXPECT_EQ(outcome.message, "Не удалось загрузить изображение");
        EXPECT_EQ(outcome.detectionsCount, 0);
        EXPECT_TRUE(outcome.faces.empty());
    }
    // A null data pointer with a non-zero size is also a failed load. The result of this direct
    // call is released through faceDescriptorResultDispose.
    auto result = (*shared)->getFaceDescriptors(nullptr, 10);
    EXPECT_EQ(result.errCode, BiometryDriver::LOAD_IMAGE_FAILED);
    (*shared)->faceDescriptorResultDispose(result);
}

// Uniform noise holds no face, and that counts as success with zero detections, not as an error.
TEST_F(FaceDriverTest, FrameWithoutFacesGivesNoRecords)
{
    cv::Mat noise(480, 640, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    const auto outcome = run(facetest::encode(noise, ".jpg"));
    EXPECT_EQ(outcome.errCode, 0) << outcome.message;
    EXPECT_EQ(outcome.detectionsCount, 0);
    EXPECT_TRUE(outcome.faces.empty());
}

// A 4x3 grid of twelve faces is capped at ten. Both the detection count and the records stop at
// 10.
TEST_F(FaceDriverTest, TwelveFacesInOneFrameGiveTen)
{
    const auto outcome = run(facetest::encode(facetest::tiledFaces(4, 3, 200), ".jpg"));
    EXPECT_EQ(outcome.errCode, 0) << outcome.message;
    EXPECT_EQ(outcome.detectionsCount, 10);
    EXPECT_EQ(outcome.faces.size(), 10u);
}

// Each face carries exactly the estimations flyf, rand and rgba. rgba is the liveness score in [0,
// 1], and rand lies in [0, 1). flyf is -1, as the captured error line shows the context liveness
// model missing.
TEST_F(FaceDriverTest, EstimationsHoldRandLivenessAndMissingContextMarker)
{
    testing::internal::CaptureStderr();
    const auto outcome = run(readBytes(facePath("groups/two_people.jpg")));
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_EQ(outcome.faces.size(), 2u);
    for (const auto& face : outcome.faces) {
        std::vector<std::string> names;
        for (const auto& entry : face.estimations)
            names.push_back(entry.first);
        EXPECT_EQ(names, (std::vector<std::string> { "flyf", "rand", "rgba" }));
        EXPECT_GE(face.estimations.at("rgba"), 0.0f);
        EXPECT_LE(face.estimations.at("rgba"), 1.0f);
        EXPECT_EQ(face.estimations.at("flyf"), -1.0f);
        EXPECT_GE(face.estimations.at("rand"), 0.0f);
        EXPECT_LT(face.estimations.at("rand"), 1.0f);
    }
    // One line per face: creation of the missing estimator is retried every time.
    const std::string line
        = "Failed to create Liveness Context estimator instance. Reason: Model not available: "
          "no context liveness model at "
        + facetest::modelsDir() + "/fr_liveness_context.onnx\n";
    // Two faces give two identical lines, one per face, so a failed estimator creation is not
    // remembered between faces.
    EXPECT_EQ(errors, line + line);
}

TEST_F(FaceDriverTest, RealPhotosLookLive)
{
    for (const std::string photo :
        { "obama/obama_1.jpg", "biden/biden_1.jpg", "kit_harington/kit_harington_2.jpg" }) {
        const auto outcome = run(readBytes(facePath(photo)));
        ASSERT_EQ(outcome.faces.size(), 1u);
        EXPECT_GT(outcome.faces[0].estimations.at("rgba"), 0.5f) << photo;
    }
}

// This test uses its own extractor because the rand sequence is seeded only once per extractor,
// and the shared one has already been seeded by earlier tests.
TEST(FaceRandTest, FirstFacesSeedTheSequenceOnce)
{
    facetest::ReadyExtractor extractor;
    ASSERT_TRUE(extractor.ready());
    const auto first = extractor.run(readBytes(facePath("groups/two_people.jpg")));
    const auto later = extractor.run(readBytes(facePath("obama/obama_1.jpg")));
    ASSERT_EQ(first.faces.size(), 2u);
    ASSERT_EQ(later.faces.size(), 1u);

    // The seed is the first face's detection score times 1000, truncated. For example, a score of
    // 0.99876 gives 998.76, which becomes seed 998.
    std::srand(static_cast<unsigned>(static_cast<int>(first.faces[0].detectionScore * 1000.0f)));
    std::vector<float> expected;
    for (int i = 0; i < 3; ++i)
        expected.push_back(static_cast<float>((std::rand() % 12000) / 12000.0));
    EXPECT_EQ(first.faces[0].estimations.at("rand"), expected[0]);
    EXPECT_EQ(first.faces[1].estimations.at("rand"), expected[1]);
    EXPECT_EQ(later.faces[0].estimations.at("rand"), expected[2]) << "no new seeding for later frames";
}

// Seed 0 is returned but not kept: a later non-zero seed still takes hold. Once 999 is kept, a
// request with 5 still answers 999.
TEST(FaceRandTest, ZeroSeedIsNotKept)
{
    BiometryDriver::Extractor extractor; // rand needs no engine
    EXPECT_EQ(extractor.getRandEstimator(0), 0);
    const float afterZero = extractor.makeRandEstimation(0);
    std::srand(0);
    EXPECT_EQ(afterZero, static_cast<float>((std::rand() % 12000) / 12000.0));

    EXPECT_EQ(extractor.getRandEstimator(999), 999);
    EXPECT_EQ(extractor.getRandEstimator(5), 999) << "seeded once";
    std::srand(999);
    const float expected = static_cast<float>((std::rand() % 12000) / 12000.0);
    // After this call, the next draw is the first of seed 999's sequence. Without it,
    // makeRandEstimation would return the second value after the srand above.
    extractor.initRandEstimator(999);
    EXPECT_EQ(extractor.makeRandEstimation(5), expected);
}

// Three failure modes all name the first model looked for, fr_detect.onnx: a directory without
// models, files that are not networks, and a directory that does not exist.
TEST(FaceDriverStartTest, StartUpFailuresNameTheCause)
{
    testsupport::ScratchDir empty;
    testsupport::ScratchDir broken;
    for (const char* name : { "fr_detect.onnx", "fr_landmark.onnx", "fr_feature.onnx", "fr_liveness.onnx" })
        testsupport::writeFile(broken.file(name), "not a network");

    struct Case {
        std::string dataPath;
        std::string message;
    };
    const std::string prefix = "Не удалось создать экземпляр fsdk::IFaceEngine; FSDKError = ";
    for (const Case& c : std::vector<Case> {
             { empty.path(), prefix + "Model file missing: " + empty.path() + "/fr_detect.onnx" },
             { broken.path(), prefix + "Model file invalid: " + broken.path() + "/fr_detect.onnx" },
             { empty.path() + "/absent",
                 prefix + "Model file missing: " + empty.path() + "/absent/fr_detect.onnx" },
         }) {
        BiometryDriver::Extractor extractor;
        std::map<std::string, std::string> params { { "dataPath", c.dataPath } };
        const BiometryDriver::Result result = extractor.init(&params);
        EXPECT_EQ(result.errCode, BiometryDriver::INTERNAL_DRIVER_ERROR);
        EXPECT_EQ(FaceJson::messageUtf8(result.Message), c.message);
    }

    // When dataPath is absent, init fails with code 1 before any model is touched.
    BiometryDriver::Extractor extractor;
    std::map<std::string, std::string> params { { "other", "x" } };
    const BiometryDriver::Result result = extractor.init(&params);
    EXPECT_EQ(result.errCode, 1);
    EXPECT_EQ(FaceJson::messageUtf8(result.Message),
        "Для инициализации FaceEngine необходимо передать параметр dataPath в initParams");
    ASSERT_EQ(params.count("dataPath"), 1u) << "the lookup adds the key";
    EXPECT_EQ(params["dataPath"], "");
}

// Failures the real models never produce, made by the engine layer's fault seam
// on a frame of four faces.
TEST_F(FaceDriverTest, ErrorsOnOneFaceKeepTheFacesBeforeIt)
{
    // A 2x2 grid of 240-pixel tiles gives four faces. Each case fails one engine step on its
    // nthCall and checks how many faces were recorded before the failure.
    const std::vector<uint8_t> frame = facetest::encode(facetest::tiledFaces(2, 2, 240), ".jpg");
    struct Case {
        fsdk::FaultPoint point;
        int nthCall;
        int errCode;
        std::string message;
        size_t records;
    };
    const std::string fault = "Internal error: injected fault";
    // For records: Warp failing on call 3 keeps 2 faces, and CreateDescriptor on call 2 keeps 1. A
    // null descriptor on call 4 keeps 3 and reports code 10. Extract fails on its first call with
    // code 11 and keeps none.
    for (const Case& c : std::vector<Case> {
             { fsdk::FaultPoint::Warp, 3, 1, "Не удалось выполнить процедуру warp; FSDKError = " + fault, 2 },
             { fsdk::FaultPoint::Detect, 1, 1,
                 "Процедура детектирования лиц не выполнена; FSDKError = " + fault, 0 },
             { fsdk::FaultPoint::CreateDescriptor, 2, 1,
                 "Не удалось создать экземпляр fsdk::IDescriptor; FSDKError = " + fault, 1 },
             { fsdk::FaultPoint::NullDescriptor, 4, 10,
                 "Не удалось создать экземпляр fsdk::IDescriptor; descriptor == null", 3 },
             { fsdk::FaultPoint::Extract, 1, 11,
                 "Не удалось получить дескриптор изображения лица. FSDKError = " + fault, 0 },
             // a failed save keeps going: every face is reported, the first without bytes
             { fsdk::FaultPoint::Save, 1, 1, "Не удалось выгрузить дескриптор изображения лица.", 4 },
             // liveness failures mark the face and leave the frame's outcome alone
             { fsdk::FaultPoint::EstimateLivenessRGB, 2, 0, "", 4 },
         }) {
        const int point = static_cast<int>(c.point);
        fsdk::FaultInjection::arm(c.point, c.nthCall);
        testing::internal::CaptureStderr();
        const auto outcome = run(frame);
        // Captured errors are taken, and the fault is cleared, before any assertion. That way the
        // next case arms on a clean seam even when a check here fails.
        const std::string errors = testing::internal::GetCapturedStderr();
        fsdk::FaultInjection::clear();
        EXPECT_EQ(outcome.errCode, c.errCode) << point;
        EXPECT_EQ(outcome.message, c.message) << point;
        EXPECT_EQ(outcome.faces.size(), c.records) << point;
        // Only a failed detection leaves the count at 0. Every later failure still reports all
        // four detected faces.
        EXPECT_EQ(outcome.detectionsCount, c.point == fsdk::FaultPoint::Detect ? 0 : 4) << point;
        if (c.point == fsdk::FaultPoint::Save) {
            ASSERT_EQ(outcome.faces.size(), 4u);
            // The failed save leaves the first face without descriptor bytes, while the faces
            // after it keep their full 2060 bytes.
            EXPECT_EQ(outcome.faces[0].descriptorSize, 0u);
            EXPECT_EQ(outcome.faces[1].descriptorSize, 2060u);
        }
        if (c.point == fsdk::FaultPoint::EstimateLivenessRGB) {
            ASSERT_EQ(outcome.faces.size(), 4u);
            // A failed liveness estimate marks only the second face, with -2.0, which is apart
            // from the -1.0 used when no estimate applies. The face after it is still scored
            // normally.
            EXPECT_EQ(outcome.faces[1].estimations.at("rgba"), -2.0f);
            EXPECT_GE(outcome.faces[2].estimations.at("rgba"), 0.0f);
            EXPECT_NE(
                errors.find("Failed to estimate Liveness RGB. Reason: " + fault + "\n"), std::string::npos);
        }
    }
}

} // namespace
