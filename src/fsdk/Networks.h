// SPDX-License-Identifier: MIT
// The engine's neural network models: loaded and checked once, handed to the objects that run them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "Result.h"

namespace fsdk {

class Networks {
public:
    enum Model {
        Detect = 0, // face boxes and scores
        Landmark, // 68 facial points
        Feature, // the 512-value descriptor
        Liveness, // single-frame live/spoof classes
        ModelCount,
    };

    static const char* fileName(Model model);
    // Name of the optional context liveness model under the data directory.
    static const char* contextLivenessFileName();

    // Reads and parses every model under dataPath; the error names the file at fault.
    static FSDKResultValue<std::shared_ptr<Networks>> load(const std::string& dataPath);

    // A network of its own for the caller: networks keep per-call state, so
    // two objects never share one. The first caller gets the one parsed while
    // loading; later callers get a fresh parse of the same bytes.
    FSDKResultValue<cv::dnn::Net> take(Model model);

    const std::string& dataPath() const { return directory; }

private:
    static FSDKResultValue<cv::dnn::Net> parse(const std::vector<char>& bytes, const std::string& path);

    std::string directory;
    std::mutex mutex; // guards nets
    std::vector<char> bytes[ModelCount];
    cv::dnn::Net nets[ModelCount];
};

// The per-object network settings: plain CPU inference.
void prepareNetwork(cv::dnn::Net& net);

} // namespace fsdk
