// SPDX-License-Identifier: MIT
// Loading and checking of the engine's ONNX models with OpenCV DNN.
#include "Networks.h"

#include <fstream>
#include <iterator>

#include "ChannelMean.h"
#include "FoldedConvolution.h"
#include "SkippableLayer.h"
#include "ResidualSum.h"

namespace fsdk {

// Loads the engine's four ONNX models from one directory and hands networks out to the objects
// that run them. For each model it keeps both the file's bytes and a parsed network. load reads
// and parses every model in enum order and stops at the first failure. take gives away the network
// parsed at load once, under the mutex, and parses the kept bytes again for every later caller.
// parse calls the install step of four layer classes before each read, and prepareNetwork sets
// every network to OpenCV's own CPU backend.
const char* Networks::fileName(Model model)
{
    switch (model) {
    case Detect:
        return "fr_detect.onnx";
    case Landmark:
        return "fr_landmark.onnx";
    case Feature:
        return "fr_feature.onnx";
    case Liveness:
        return "fr_liveness.onnx";
    // ModelCount names no model; it and any value outside the enum fall through to an empty name.
    case ModelCount:
        break;
    }
    return "";
}

const char* Networks::contextLivenessFileName()
{
    return "fr_liveness_context.onnx";
}

FSDKResultValue<cv::dnn::Net> Networks::parse(const std::vector<char>& bytes, const std::string& path)
{
    // These run before every parse, including each of take's reparses.
    ChannelMean::install();
    FoldedConvolution::install();
    ResidualSum::install();
    SkippableLayer::install();
    try {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        if (net.empty())
            return FSDKResultValue<cv::dnn::Net>(FSDKError::ModelFileInvalid, path);
        prepareNetwork(net);
        return FSDKResultValue<cv::dnn::Net>(net);
    } catch (const cv::Exception&) {
        // OpenCV's own text is many lines long; the file name is what the operator needs.
        return FSDKResultValue<cv::dnn::Net>(FSDKError::ModelFileInvalid, path);
    }
}

FSDKResultValue<std::shared_ptr<Networks>> Networks::load(const std::string& dataPath)
{
    using R = FSDKResultValue<std::shared_ptr<Networks>>;
    if (dataPath.empty())
        return R(FSDKError::InvalidPath, "empty data directory");
    auto networks = std::make_shared<Networks>();
    networks->directory = dataPath;
    for (int m = 0; m < ModelCount; ++m) {
        const std::string path = dataPath + "/" + fileName(static_cast<Model>(m));
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return R(FSDKError::ModelFileMissing, path);
        networks->bytes[m].assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // An empty file is refused before parsing, and a read error partway through the file shows
        // as bad().
        if (file.bad() || networks->bytes[m].empty())
            return R(FSDKError::ModelFileInvalid, path);
        auto parsed = parse(networks->bytes[m], path);
        if (parsed.isError())
            return R(parsed.getError(), path);
        networks->nets[m] = parsed.getValue();
    }
    return R(networks);
}

FSDKResultValue<cv::dnn::Net> Networks::take(Model model)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Once taken, the slot holds an empty Net, so every later call takes the reparse below.
    if (!nets[model].empty()) {
        cv::dnn::Net net = nets[model];
        nets[model] = cv::dnn::Net();
        return FSDKResultValue<cv::dnn::Net>(net);
    }
    // The lock is still held during this parse, so concurrent takers parse one at a time.
    return parse(bytes[model], directory + "/" + fileName(model));
}

void prepareNetwork(cv::dnn::Net& net)
{
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

} // namespace fsdk
