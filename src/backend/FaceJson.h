// SPDX-License-Identifier: MIT
// The face driver's results as the feed document's face objects, and its messages as UTF-8.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "BiometryDriverTypes.h"

namespace FaceJson {

// One face object per record of result.data, in the driver's order; reads
// nothing else of the result. An empty data gives an empty array.
nlohmann::json faceObjects(const BiometryDriver::FaceDescriptorResult& result);

// "bound_box" (decimal texts), "descriptor" (Base64), "detection_score"
// (printf "%f" text) and "estimations" (numbers, or null when there are none).
nlohmann::json faceObject(const BiometryDriver::FaceDescriptorData& face);

// The driver's wide-character message in UTF-8, for the log and the backend.
std::string messageUtf8(const std::wstring& message);

} // namespace FaceJson
