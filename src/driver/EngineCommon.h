// SPDX-License-Identifier: MIT
// Face engine ownership for one driver object, and the driver's UTF-8 conversion of texts.
#pragma once

#include <map>
#include <string>

#include "BiometryDriverTypes.h"
#include "FaceEngine.h"

namespace BiometryDriverEngineImplementation {

// UTF-8 to wide characters and back; malformed input becomes U+FFFD.
class Utf8Converter {
public:
    std::wstring from_bytes(const std::string& text) const;
    std::string to_bytes(const std::wstring& text) const;
};

// Shared by the whole process: engine texts come in UTF-8, driver messages are wide.
extern const Utf8Converter _utf8_converter;

class EngineBase {
public:
    EngineBase() = default;
    virtual ~EngineBase();
    EngineBase(const EngineBase&) = delete;
    EngineBase& operator=(const EngineBase&) = delete;

    BiometryDriver::Result init(std::map<std::string, std::string>* initParams);
    // The two further parameters are the engine's configuration files; unused.
    BiometryDriver::Result init(
        const char* dataPath, const char* configPath = nullptr, const char* runtimeConfigPath = nullptr);

    // Empty until a successful init.
    const fsdk::Ref<fsdk::IFaceEngine>& getFaceEngine() const { return faceEngine; }

private:
    fsdk::Ref<fsdk::IFaceEngine> faceEngine;
};

} // namespace BiometryDriverEngineImplementation
