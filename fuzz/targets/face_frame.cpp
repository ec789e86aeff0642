// SPDX-License-Identifier: MIT
// The face driver's frame entry point on arbitrary bytes, as a camera or a
// frame file hands them over: JPEG headers, truncated pictures, huge sizes.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BiometryDriver.h"
#include "ModelFiles.h"
#include "fuzz_support.h"

namespace {

BiometryDriver::Extractor* extractor()
{
    static BiometryDriver::Extractor* instance = [] {
        auto* created = new BiometryDriver::Extractor();
        const char* models = std::getenv("BIOMETRY_FUZZ_MODELS");
        std::map<std::string, std::string> params;
        params["dataPath"] = fsdk::modelDirectory(models != nullptr ? models : "");
        if (created->init(&params).errCode != 0) {
            std::fprintf(stderr, "fuzz: the face driver does not start with the models in %s\n",
                params["dataPath"].c_str());
            std::exit(1);
        }
        return created;
    }();
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::setUp();
    BiometryDriver::Extractor* driver = extractor();
    // The driver gets a buffer of exactly the frame's size, as from the camera.
    std::vector<uint8_t> frame(data, data + size);
    BiometryDriver::FaceDescriptorResult result = driver->getFaceDescriptors(frame.data(), frame.size());
    driver->faceDescriptorResultDispose(result);
    return 0;
}
