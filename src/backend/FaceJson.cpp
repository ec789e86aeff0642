// SPDX-License-Identifier: MIT
// Conversion of face records into the feed document's face objects.
#include "FaceJson.h"

#include <iomanip>
#include <locale>
#include <sstream>

#include "EngineCommon.h"
#include "utilities.h"

namespace FaceJson {

namespace {

// printf "%f" regardless of the process locale: the backend parses a "." point.
std::string fixed6(float value)
{
    // The classic locale keeps the decimal point a "."; with six fixed decimals 0.5f gives
    // "0.500000".
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(6) << static_cast<double>(value);
    return text.str();
}

} // namespace

nlohmann::json faceObject(const BiometryDriver::FaceDescriptorData& face)
{
    nlohmann::json object = nlohmann::json::object();
    // A record without descriptor bytes gives an empty string, not a missing field.
    object["descriptor"] = face.descriptor != nullptr
        ? utilities::base64_encode(face.descriptor, face.descriptorSize)
        : std::string();
    object["detection_score"] = fixed6(face.detectionScore);
    // Each coordinate is a decimal text from std::to_string, not a JSON number.
    object["bound_box"] = nlohmann::json {
        { "x", std::to_string(face.rect.x) },
        { "y", std::to_string(face.rect.y) },
        { "width", std::to_string(face.rect.width) },
        { "height", std::to_string(face.rect.height) },
    };
    nlohmann::json estimations; // null until the first entry
    for (const auto& [name, value] : face.estimations)
        estimations[name] = static_cast<double>(value);
    // With no estimations this stores JSON null, not an empty object.
    object["estimations"] = estimations;
    return object;
}

nlohmann::json faceObjects(const BiometryDriver::FaceDescriptorResult& result)
{
    // Starting from an empty array makes a result with no faces give [] rather than null.
    nlohmann::json faces = nlohmann::json::array();
    for (const BiometryDriver::FaceDescriptorData& face : result.data)
        faces.push_back(faceObject(face));
    return faces;
}

std::string messageUtf8(const std::wstring& message)
{
    // Uses the driver's shared converter.
    return BiometryDriverEngineImplementation::_utf8_converter.to_bytes(message);
}

} // namespace FaceJson
