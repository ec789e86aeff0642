// SPDX-License-Identifier: MIT
// Cost of one frame through the face driver: a face at camera sizes, and a blank frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BiometryDriver.h"
#include "FaceJson.h"

namespace {

// The photo letterboxed into a camera-sized frame, as a camera would deliver it.
std::vector<uint8_t> cameraFrame(int width, int height)
{
    const cv::Mat photo = cv::imread(std::string(TEST_FACES_DIR) + "/obama/obama_1.jpg", cv::IMREAD_COLOR);
    cv::Mat frame(height, width, CV_8UC3, cv::Scalar::all(0));
    if (!photo.empty()) {
        const double scale = std::min(double(width) / photo.cols, double(height) / photo.rows);
        const cv::Size size(int(photo.cols * scale), int(photo.rows * scale));
        cv::Mat resized;
        cv::resize(photo, resized, size, 0, 0, cv::INTER_AREA);
        resized.copyTo(
            frame(cv::Rect((width - size.width) / 2, (height - size.height) / 2, size.width, size.height)));
    }
    std::vector<uint8_t> bytes;
    cv::imencode(".jpg", frame, bytes, { cv::IMWRITE_JPEG_QUALITY, 90 });
    return bytes;
}

// The exact bytes measured here, for the Python comparison run on the same frames.
void keepFrame(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const char* dir = std::getenv("FACE_BENCH_FRAME_DIR");
    if (dir == nullptr || *dir == '\0')
        return;
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

BiometryDriver::Extractor* readyExtractor()
{
    // One driver for all runs: networks are created once, as in the service.
    static BiometryDriver::Extractor* extractor = [] {
        auto* created = new BiometryDriver::Extractor;
        const char* dir = std::getenv("BIOMETRY_MODELS_DIR");
        std::map<std::string, std::string> params { { "dataPath",
            dir != nullptr && *dir != '\0' ? dir : "/usr/local/share/biometryservice/models" } };
        const BiometryDriver::Result result = created->init(&params);
        if (result.errCode != 0) {
            std::cerr << "face engine: " << FaceJson::messageUtf8(result.Message) << std::endl;
            std::exit(2);
        }
        return created;
    }();
    return extractor;
}

void runFrame(benchmark::State& state, std::vector<uint8_t> bytes, int expectedFaces, int expectedCode)
{
    BiometryDriver::Extractor* extractor = readyExtractor();
    for (auto _ : state) {
        BiometryDriver::FaceDescriptorResult result
            = extractor->getFaceDescriptors(bytes.data(), bytes.size());
        if (result.errCode != expectedCode || static_cast<int>(result.data.size()) != expectedFaces) {
            state.SkipWithError("unexpected driver result");
            extractor->faceDescriptorResultDispose(std::move(result));
            break;
        }
        extractor->faceDescriptorResultDispose(std::move(result));
    }
}

void BM_FaceFrame640x480(benchmark::State& state)
{
    const auto bytes = cameraFrame(640, 480);
    keepFrame("face_640x480.jpg", bytes);
    runFrame(state, bytes, 1, 0);
}

void BM_FaceFrame1280x720(benchmark::State& state)
{
    const auto bytes = cameraFrame(1280, 720);
    keepFrame("face_1280x720.jpg", bytes);
    runFrame(state, bytes, 1, 0);
}

void BM_BlankFrame640x480(benchmark::State& state)
{
    std::vector<uint8_t> bytes;
    cv::imencode(
        ".jpg", cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)), bytes, { cv::IMWRITE_JPEG_QUALITY, 90 });
    runFrame(state, bytes, 0, BiometryDriver::IMAGE_IS_MONOTONIC);
}

void BM_FacelessFrame640x480(benchmark::State& state)
{
    // Smooth noise: far from monotonous, nothing the detector takes for a face.
    cv::Mat noise(60, 80, CV_8UC3);
    cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat frame;
    cv::resize(noise, frame, cv::Size(640, 480), 0, 0, cv::INTER_CUBIC);
    std::vector<uint8_t> bytes;
    cv::imencode(".jpg", frame, bytes, { cv::IMWRITE_JPEG_QUALITY, 90 });
    runFrame(state, bytes, 0, 0);
}

// Medians over short repetitions: the machine is shared, and a median shrugs off
// the repetitions that another process slowed down.
BENCHMARK(BM_FaceFrame640x480)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2)
    ->Repetitions(15)
    ->ReportAggregatesOnly();
BENCHMARK(BM_FaceFrame1280x720)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2)
    ->Repetitions(15)
    ->ReportAggregatesOnly();
BENCHMARK(BM_FacelessFrame640x480)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2)
    ->Repetitions(15)
    ->ReportAggregatesOnly();
BENCHMARK(BM_BlankFrame640x480)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.1)
    ->Repetitions(15)
    ->ReportAggregatesOnly();

} // namespace

BENCHMARK_MAIN();
