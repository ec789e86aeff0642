// SPDX-License-Identifier: MIT
// Helpers of the face engine tests: models, photos, descriptor blocks and tiled frames.
#include "face_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Descriptor.h"
#include "FaceJson.h"
#include "VectorArchive.h"

namespace facetest {

std::string modelsDir()
{
    // An empty BIOMETRY_MODELS_DIR counts as unset, so the default directory is used in that case
    // too.
    const char* overridden = std::getenv("BIOMETRY_MODELS_DIR");
    return overridden != nullptr && *overridden != '\0' ? overridden
                                                        : "/usr/local/share/biometryservice/models";
}

std::string facePath(const std::string& relative)
{
    // TEST_FACES_DIR comes from the build; the relative path is joined with one slash.
    return std::string(TEST_FACES_DIR) + "/" + relative;
}

std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A missing file fails the calling test but still returns. The stream then yields no bytes, so
    // the vector is empty.
    EXPECT_TRUE(file.good()) << "cannot read " << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> encode(const cv::Mat& bgr, const std::string& extension)
{
    std::vector<uint8_t> bytes;
    // A failed encode is reported to the test, and the bytes are returned regardless.
    EXPECT_TRUE(cv::imencode(extension, bgr, bytes));
    return bytes;
}

// init gets dataPath set to the models directory. started records success so ready() can be
// checked, and failure is only an EXPECT, so the test keeps running.
ReadyExtractor::ReadyExtractor()
{
    std::map<std::string, std::string> params { { "dataPath", modelsDir() } };
    const BiometryDriver::Result result = extractor.init(&params);
    started = result.errCode == 0;
    EXPECT_EQ(result.errCode, 0) << FaceJson::messageUtf8(result.Message)
                                 << " (models missing? run scripts/setup.sh)";
}

ReadyExtractor::~ReadyExtractor() = default;

ReadyExtractor::Outcome ReadyExtractor::run(std::vector<uint8_t> bytes)
{
    // bytes is taken by value, so the pointer handed to the driver stays valid for the whole call.
    return collect(extractor.getFaceDescriptors(bytes.data(), bytes.size()));
}

ReadyExtractor::Outcome ReadyExtractor::run(const VideoFrame& frame)
{
    return collect(extractor.getFaceDescriptors(frame));
}

// Each face's descriptor bytes are copied into blocks before the pointer is nulled in the kept
// record. Only then is the result disposed, so an Outcome holds no pointer into freed memory.
// faces[i] and blocks[i] belong to the same face.
ReadyExtractor::Outcome ReadyExtractor::collect(BiometryDriver::FaceDescriptorResult result)
{
    Outcome outcome;
    outcome.errCode = result.errCode;
    outcome.message = FaceJson::messageUtf8(result.Message);
    outcome.detectionsCount = result.detectionsCount;
    // face is a copy, so clearing its pointer leaves result.data intact for the dispose call.
    for (BiometryDriver::FaceDescriptorData face : result.data) {
        outcome.blocks.emplace_back(face.descriptor, face.descriptor + face.descriptorSize);
        face.descriptor = nullptr;
        outcome.faces.push_back(face);
    }
    extractor.faceDescriptorResultDispose(std::move(result));
    return outcome;
}

std::vector<float> descriptorValues(const std::vector<uint8_t>& block)
{
    // The copy is needed because VectorArchive works on a mutable vector. A failed load is only an
    // EXPECT, and the length then comes from whatever the descriptor holds.
    std::vector<uint8_t> copy = block;
    BiometryDriverEngineImplementation::VectorArchive archive(copy);
    auto descriptor = fsdk::createDescriptor().getValue();
    EXPECT_TRUE(descriptor->load(&archive, 0).isOk());
    std::vector<float> values(descriptor->getDescriptorLength());
    descriptor->getDescriptor(values.data());
    return values;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b)
{
    double dot = 0, na = 0, nb = 0;
    // Only the common prefix of two vectors of different lengths is used, accumulated in double.
    // An all-zero vector makes the result 0/0, which is NaN.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return dot / std::sqrt(na * nb);
}

cv::Mat tiledFaces(int columns, int rows, int tileSize)
{
    // Rough face regions (x, y, size as fractions of the photo) would be fragile;
    // the driver itself finds each face, and the tile is the box widened 1.6 times.
    static const char* const photos[] = {
        "obama/obama_1.jpg",
        "biden/biden_1.jpg",
        "alex_lacamoire/alex_lacamoire_2.jpg",
        "kit_harington/kit_harington_1.jpg",
        "rose_leslie/rose_leslie_1.jpg",
        "lin_manuel_miranda/lin_manuel_miranda_1.png",
        "obama/obama_4.jpg",
        "alex_lacamoire/alex_lacamoire_3.jpg",
        "kit_harington/kit_harington_2.jpg",
        "rose_leslie/rose_leslie_2.jpg",
        "obama/obama_3.jpg",
        "kit_harington/kit_harington_3.jpg",
    };
    // One driver instance is shared by every photo. Tiles whose photo yields no face, or that lie
    // beyond the 12 photos, keep the background colour.
    ReadyExtractor extractor;
    cv::Mat frame(rows * tileSize, columns * tileSize, CV_8UC3, cv::Scalar(90, 110, 130));
    for (int i = 0; i < columns * rows && i < 12; ++i) {
        const cv::Mat photo = cv::imread(facePath(photos[i]), cv::IMREAD_COLOR);
        auto outcome = extractor.run(readBytes(facePath(photos[i])));
        EXPECT_EQ(outcome.faces.size(), 1u) << photos[i];
        if (outcome.faces.empty() || photo.empty())
            continue;
        const BiometryDriver::Rect& r = outcome.faces[0].rect;
        // The square is 1.6 times the larger box side, centred on the box. A 100x120 box gives
        // side 192, starting 96 pixels left and above its centre.
        const int side = static_cast<int>(std::max(r.width, r.height) * 1.6);
        cv::Rect crop(r.x + r.width / 2 - side / 2, r.y + r.height / 2 - side / 2, side, side);
        // Clipping to the photo can make the crop non-square, and resize then stretches it to the
        // tile.
        crop &= cv::Rect(0, 0, photo.cols, photo.rows);
        cv::Mat tile;
        cv::resize(photo(crop), tile, cv::Size(tileSize, tileSize), 0, 0, cv::INTER_AREA);
        // Tiles are placed row-major: with 4 columns, i=7 lands in column 3 of row 1.
        tile.copyTo(frame(cv::Rect((i % columns) * tileSize, (i / columns) * tileSize, tileSize, tileSize)));
    }
    return frame;
}

} // namespace facetest
