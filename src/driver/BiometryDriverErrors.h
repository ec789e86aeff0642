// SPDX-License-Identifier: MIT
// Outcome codes of the face driver, as carried in a result's errCode.
#pragma once

#include <cstdint>

namespace BiometryDriver {

enum Errors : int32_t {
    NO_ERROR = 0,
    INTERNAL_DRIVER_ERROR = 1, // engine start-up, detection, warp, descriptor save or any other failure
    CREATE_FACE_DESCRIPTOR_FAILED = 10,
    EXTRACT_FACE_DESCRIPTOR_FAILED = 11,
    LOAD_IMAGE_FAILED = 13, // the bytes are no image the decoder knows
    IMAGE_IS_MONOTONIC = 14, // too dark or too uniform to hold a face
};

} // namespace BiometryDriver
