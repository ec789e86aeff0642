// SPDX-License-Identifier: MIT
// The box model's heads decoded from its last convolutions against the network's own "boxes" and "scores".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include "DetectorHeads.h"
#include "FoldedConvolution.h"
#include "NetworkBlob.h"
#include "Networks.h"
#include "SkippableLayer.h"
#include "face_fixture.h"

namespace {

using fsdk::DetectorHeads;

cv::dnn::Net readModel(const char* fileName)
{
    fsdk::FoldedConvolution::install();
    fsdk::SkippableLayer::install();
    cv::dnn::Net net = cv::dnn::readNetFromONNX(facetest::modelsDir() + "/" + fileName);
    fsdk::prepareNetwork(net);
    return net;
}

// The anchors above the threshold as the network's tail gives them.
std::vector<DetectorHeads::Candidate> fromTail(cv::dnn::Net& net, const cv::Mat& blob, float threshold)
{
    net.setInput(blob);
    std::vector<cv::Mat> outputs;
    net.forward(outputs, std::vector<cv::String> { "boxes", "scores" });
    const cv::Mat boxes = outputs[0].reshape(1, static_cast<int>(outputs[0].total() / 4));
    const cv::Mat scores = outputs[1].reshape(1, static_cast<int>(outputs[1].total() / 2));
    std::vector<DetectorHeads::Candidate> found;
    for (int r = 0; r < scores.rows; ++r) {
        const float score = scores.at<float>(r, 1);
        if (score > threshold) {
            const float* b = boxes.ptr<float>(r);
            found.push_back({ b[0], b[1], b[2], b[3], score });
        }
    }
    return found;
}

// Bit for bit: the same arithmetic in the same order, on photos with one
// face, several, and none, at the detector's threshold and a low one that
// lets hundreds of anchors through.
TEST(DetectorHeadsTest, DecodedAnchorsEqualTheNetworksTail)
{
    cv::dnn::Net net = readModel(fsdk::Networks::fileName(fsdk::Networks::Detect));
    DetectorHeads heads(net);
    ASSERT_TRUE(heads.usable());
    cv::Mat noise(480, 640, CV_8UC3);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
    std::vector<cv::Mat> frames { noise, cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(128)) };
    for (const char* photo : { "obama/obama_1.jpg", "groups/biden_with_another.jpg", "biden/biden_1.jpg" })
        frames.push_back(cv::imread(facetest::facePath(photo)));
    size_t seen = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        ASSERT_FALSE(frames[f].empty()) << f;
        const cv::Mat blob = fsdk::networkBlob(frames[f], cv::Size(320, 240), 1.0 / 128.0, 127.0, true);
        for (float threshold : { 0.7f, 0.05f }) {
            const std::vector<DetectorHeads::Candidate> expected = fromTail(net, blob, threshold);
            net.setInput(blob);
            const std::vector<DetectorHeads::Candidate> actual = heads.detect(net, threshold);
            ASSERT_EQ(actual.size(), expected.size()) << "frame " << f << " threshold " << threshold;
            for (size_t i = 0; i < actual.size(); ++i) {
                EXPECT_EQ(actual[i].x1, expected[i].x1) << f << " " << i;
                EXPECT_EQ(actual[i].y1, expected[i].y1) << f << " " << i;
                EXPECT_EQ(actual[i].x2, expected[i].x2) << f << " " << i;
                EXPECT_EQ(actual[i].y2, expected[i].y2) << f << " " << i;
                EXPECT_EQ(actual[i].score, expected[i].score) << f << " " << i;
            }
            seen += actual.size();
        }
    }
    EXPECT_GT(seen, 100u) << "the low threshold lets many anchors through";
}

// A network without that tail is left to run whole.
TEST(DetectorHeadsTest, OtherNetworksAreNotTaken)
{
    for (fsdk::Networks::Model model : { fsdk::Networks::Landmark, fsdk::Networks::Feature }) {
        cv::dnn::Net net = readModel(fsdk::Networks::fileName(model));
        EXPECT_FALSE(DetectorHeads(net).usable()) << fsdk::Networks::fileName(model);
    }
}

} // namespace
