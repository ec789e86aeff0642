// SPDX-License-Identifier: MIT
// Face engine creation for the driver and the UTF-8 converter shared by its messages.
#include "EngineCommon.h"

namespace BiometryDriverEngineImplementation {

const Utf8Converter _utf8_converter;

namespace {

constexpr wchar_t replacement = 0xFFFD;

} // namespace

std::wstring Utf8Converter::from_bytes(const std::string& text) const
{
    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        int extra = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k <= static_cast<size_t>(extra) && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
            code = (code << 6) | (s[i + k] & 0x3F);
        if (k <= static_cast<size_t>(extra)) {
            out += replacement; // truncated sequence: skip what was read
            i += k;
            continue;
        }
        const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
        const bool invalid = code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF);
        out += (overlong || invalid) ? replacement : static_cast<wchar_t>(code);
        i += k;
    }
    return out;
}

std::string Utf8Converter::to_bytes(const std::wstring& text) const
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto code = static_cast<char32_t>(wc);
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            code = replacement;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

EngineBase::~EngineBase()
{
    faceEngine.reset();
}

BiometryDriver::Result EngineBase::init(std::map<std::string, std::string>* initParams)
{
    BiometryDriver::Result result;
    // operator[] on purpose: the caller sees the key it forgot, with an empty value.
    const std::string dataPath = initParams != nullptr ? (*initParams)["dataPath"] : std::string();
    if (dataPath.empty()) {
        result.errCode = 1;
        result.Message = L"Для инициализации FaceEngine необходимо передать параметр dataPath в initParams";
        return result;
    }
    return init(dataPath.c_str());
}

BiometryDriver::Result EngineBase::init(
    const char* dataPath, const char* configPath, const char* runtimeConfigPath)
{
    BiometryDriver::Result result;
    auto created = fsdk::createFaceEngine(dataPath, configPath, runtimeConfigPath);
    if (created.isError()) {
        result.errCode = 1;
        result.Message = L"Не удалось создать экземпляр fsdk::IFaceEngine; FSDKError = "
            + _utf8_converter.from_bytes(created.what());
        return result;
    }
    faceEngine = created.getValue();
    if (!faceEngine) {
        result.errCode = 1;
        result.Message = L"Не удалось создать экземпляр fsdk::IFaceEngine; faceEngine == null";
    }
    return result;
}

} // namespace BiometryDriverEngineImplementation
