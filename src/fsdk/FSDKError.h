// SPDX-License-Identifier: MIT
// Error codes of the face engine layer and the texts that go into driver messages.
#pragma once

namespace fsdk {

// Texts for an error enumeration; specialised for every error type of the layer.
template <typename E> struct ErrorTraits;

enum class FSDKError {
    Ok = 0,
    Internal,
    InvalidInput,
    InvalidImage,
    InvalidImageFormat,
    InvalidRect,
    InvalidDetection,
    InvalidLandmarks,
    InvalidTransformation,
    InvalidDescriptor,
    InvalidPath,
    ModelFileMissing,
    ModelFileInvalid,
    ModelNotAvailable,
    InferenceFailed,
};

template <> struct ErrorTraits<FSDKError> {
    static const char* toString(FSDKError error) noexcept;
};

} // namespace fsdk
