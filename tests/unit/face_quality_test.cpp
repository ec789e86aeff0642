// SPDX-License-Identifier: MIT
// The face engine on webcam pictures: turned heads, patterns that are no face, dark and backlit faces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "FaceQuality.h"
#include "face_fixture.h"

namespace {

using facetest::facePath;
using facetest::readBytes;

class FaceQualityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shared = new facetest::ReadyExtractor(); }
    static void TearDownTestSuite()
    {
        delete shared;
        shared = nullptr;
    }
    static facetest::ReadyExtractor::Outcome run(const std::vector<uint8_t>& bytes)
    {
        return shared->run(bytes);
    }

    // The photo in a 640x480 frame with its face 140 px wide at the centre, turned by angle
    // degrees (counter-clockwise) about the face, on a plain background.
    static cv::Mat turnedFrame(const std::string& photo, double angle)
    {
        const cv::Mat image = cv::imread(facePath(photo), cv::IMREAD_COLOR);
        const auto found = run(readBytes(facePath(photo)));
        EXPECT_EQ(found.faces.size(), 1u) << photo;
        if (image.empty() || found.faces.empty())
            return cv::Mat();
        const BiometryDriver::Rect& box = found.faces[0].rect;
        const cv::Point2f centre(box.x + box.width / 2.0f, box.y + box.height / 2.0f);
        cv::Mat turn = cv::getRotationMatrix2D(centre, angle, 140.0 / box.width);
        turn.at<double>(0, 2) += 320.0 - centre.x;
        turn.at<double>(1, 2) += 240.0 - centre.y;
        cv::Mat frame;
        cv::warpAffine(image, frame, turn, cv::Size(640, 480), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
            cv::Scalar(120, 130, 140));
        return frame;
    }

    static facetest::ReadyExtractor* shared;
};

facetest::ReadyExtractor* FaceQualityTest::shared = nullptr;

TEST_F(FaceQualityTest, TurnedHeadsAreFoundAndDescribedAsUpright)
{
    ASSERT_TRUE(shared->ready());
    struct Case {
        std::string photo;
        double angle;
    };
    // Before the landmarks were found on the face turned upright, the 50 degree Kit Harington
    // matched his upright self at 0.34.
    for (const Case& c : std::vector<Case> {
             { "kit_harington/kit_harington_3.jpg", 50 },
             { "kit_harington/kit_harington_3.jpg", -45 },
             { "obama/obama_1.jpg", 40 },
             { "obama/obama_1.jpg", -50 },
             { "biden/biden_1.jpg", -45 },
         }) {
        const std::string name = c.photo + " " + std::to_string(static_cast<int>(c.angle));
        const cv::Mat upright = turnedFrame(c.photo, 0);
        const cv::Mat turned = turnedFrame(c.photo, c.angle);
        ASSERT_FALSE(turned.empty()) << name;
        const auto a = run(facetest::encode(upright, ".png"));
        const auto b = run(facetest::encode(turned, ".png"));
        ASSERT_EQ(a.faces.size(), 1u) << name;
        ASSERT_EQ(b.faces.size(), 1u) << name;
        const BiometryDriver::Rect& box = b.faces[0].rect;
        EXPECT_LT(std::abs(box.x + box.width / 2 - 320), 50) << name;
        EXPECT_LT(std::abs(box.y + box.height / 2 - 240), 50) << name;
        EXPECT_GT(facetest::cosine(
                      facetest::descriptorValues(a.blocks[0]), facetest::descriptorValues(b.blocks[0])),
            0.9)
            << name;
    }
}

// Coarse colour noise as a camera facing a patterned cloth or a screen's test pattern shows it:
// some of these made the box model see a face with a score of up to 0.99.
cv::Mat blobNoise(int cells, int seed)
{
    cv::Mat small(3 * cells, 4 * cells, CV_8UC3);
    cv::RNG(seed).fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat frame;
    cv::resize(small, frame, cv::Size(640, 480), 0, 0, cv::INTER_CUBIC);
    return frame;
}

TEST_F(FaceQualityTest, BlobNoiseGivesNoFace)
{
    ASSERT_TRUE(shared->ready());
    struct Case {
        int cells;
        int seed;
    };
    // The first four each gave one face before the landmark checks.
    for (const Case& c : std::vector<Case> { { 3, 9 }, { 4, 9 }, { 6, 9 }, { 6, 1 }, { 2, 5 }, { 8, 3 } }) {
        const auto outcome = run(facetest::encode(blobNoise(c.cells, c.seed), ".png"));
        EXPECT_EQ(outcome.errCode, 0) << c.cells << "/" << c.seed << ": " << outcome.message;
        EXPECT_EQ(outcome.detectionsCount, 0) << c.cells << "/" << c.seed;
        EXPECT_TRUE(outcome.faces.empty()) << c.cells << "/" << c.seed;
    }
}

TEST_F(FaceQualityTest, SmallBlurredFiguresAreNoFaceButSmallSharpFacesAre)
{
    ASSERT_TRUE(shared->ready());
    // A face 64 px wide: in focus it is someone at the desk; blurred it is someone far behind.
    const cv::Mat image = cv::imread(facePath("obama/obama_1.jpg"), cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty());
    const auto found = run(readBytes(facePath("obama/obama_1.jpg")));
    ASSERT_EQ(found.faces.size(), 1u);
    const double scale = 64.0 / found.faces[0].rect.width;
    cv::Mat small;
    cv::resize(image, small, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(120, 130, 140));
    small.copyTo(frame(cv::Rect(200, 100, small.cols, small.rows)));
    EXPECT_EQ(run(facetest::encode(frame, ".png")).faces.size(), 1u);
    cv::Mat blurred;
    cv::GaussianBlur(frame, blurred, cv::Size(), 3.0);
    EXPECT_EQ(run(facetest::encode(blurred, ".png")).faces.size(), 0u);
}

// A face (the central part of a real photo) scaled into a crop, darkened by gain, on a
// background of the given grey level.
cv::Mat crop(double gain, int background, cv::Rect& face)
{
    const cv::Mat image = cv::imread(facePath("obama/obama_1.jpg"), cv::IMREAD_COLOR);
    cv::Mat out(300, 300, CV_8UC3, cv::Scalar::all(background));
    face = cv::Rect(100, 80, 100, 140);
    if (image.empty())
        return out;
    cv::Mat part;
    cv::resize(image(cv::Rect(383, 90, 220, 315)), part, face.size(), 0, 0, cv::INTER_AREA);
    part.convertTo(part, -1, gain);
    part.copyTo(out(face));
    return out;
}

int medianGrey(const cv::Mat& bgr)
{
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    std::vector<uint8_t> values(grey.begin<uint8_t>(), grey.end<uint8_t>());
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

TEST(FaceQualityCropTest, BacklitAndDarkLivenessCropsAreBrightenedWellLitOnesLeftAlone)
{
    struct Case {
        const char* name;
        double gain;
        int background;
        bool changed;
    };
    for (const Case& c : std::vector<Case> {
             { "backlit: dark face, bright window", 0.25, 250, true },
             { "low light: all dark", 0.3, 30, true },
             { "well lit", 1.0, 180, false },
             { "well lit on black", 1.0, 0, false },
         }) {
        cv::Rect face;
        const cv::Mat original = crop(c.gain, c.background, face);
        cv::Mat input = original.clone();
        EXPECT_EQ(fsdk::facequality::normaliseLivenessCrop(input, face), c.changed) << c.name;
        const cv::Rect inner(
            face.x + face.width / 5, face.y + face.height / 5, face.width * 3 / 5, face.height * 3 / 5);
        if (!c.changed) {
            EXPECT_EQ(cv::norm(input, original, cv::NORM_INF), 0.0) << c.name;
            continue;
        }
        // The face comes out as a well exposed face; the order of brightness is kept, so the
        // window stays the brightest part.
        EXPECT_NEAR(medianGrey(input(inner)), 130, 12) << c.name;
        EXPECT_GE(medianGrey(input(cv::Rect(0, 0, 60, 60))), medianGrey(original(cv::Rect(0, 0, 60, 60))))
            << c.name;
        EXPECT_EQ(original.size(), input.size()) << c.name;
    }
}

TEST(FaceQualityCropTest, OnlyDarkAlignedFacesAreStretched)
{
    const cv::Mat image = cv::imread(facePath("obama/obama_1.jpg"), cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty());
    cv::Mat aligned;
    cv::resize(image(cv::Rect(383, 90, 220, 315)), aligned, cv::Size(112, 112), 0, 0, cv::INTER_AREA);

    // A well exposed face stays exactly as it is: descriptors enrolled before stay valid.
    cv::Mat same = aligned.clone();
    fsdk::facequality::conditionAlignedFace(same);
    EXPECT_EQ(cv::norm(same, aligned, cv::NORM_INF), 0.0);

    // A dark, noisy one is smoothed and stretched to the contrast of a well exposed face.
    cv::Mat dark;
    aligned.convertTo(dark, -1, 0.3);
    cv::Mat noise(dark.size(), CV_16SC3);
    cv::RNG(7).fill(noise, cv::RNG::NORMAL, 0, 8);
    cv::Mat noisy;
    cv::add(dark, noise, noisy, cv::noArray(), CV_8UC3);
    cv::Mat conditioned = noisy.clone();
    fsdk::facequality::conditionAlignedFace(conditioned);
    double low = 0, high = 0, noisyHigh = 0;
    cv::Mat grey;
    cv::cvtColor(conditioned, grey, cv::COLOR_BGR2GRAY);
    cv::minMaxLoc(grey, &low, &high);
    cv::cvtColor(noisy, grey, cv::COLOR_BGR2GRAY);
    cv::minMaxLoc(grey, nullptr, &noisyHigh);
    EXPECT_LT(noisyHigh, 150.0);
    EXPECT_GE(high, 220.0);
    EXPECT_EQ(conditioned.size(), aligned.size());
    EXPECT_EQ(conditioned.type(), aligned.type());
}

} // namespace
