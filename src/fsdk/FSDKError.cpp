// SPDX-License-Identifier: MIT
// Texts of the face engine layer's error codes.
#include "FSDKError.h"

namespace fsdk {

// Each branch returns a string literal, so the text is never null and outlives any caller.
const char* ErrorTraits<FSDKError>::toString(FSDKError error) noexcept
{
    switch (error) {
    case FSDKError::Ok:
        return "Ok";
    case FSDKError::Internal:
        return "Internal error";
    case FSDKError::InvalidInput:
        return "Invalid input";
    case FSDKError::InvalidImage:
        return "Invalid image";
    case FSDKError::InvalidImageFormat:
        return "Invalid image format";
    case FSDKError::InvalidRect:
        return "Invalid rectangle";
    case FSDKError::InvalidDetection:
        return "Invalid detection";
    case FSDKError::InvalidLandmarks:
        return "Invalid landmarks";
    case FSDKError::InvalidTransformation:
        return "Invalid transformation";
    case FSDKError::InvalidDescriptor:
        return "Invalid descriptor";
    case FSDKError::InvalidPath:
        return "Invalid path";
    case FSDKError::ModelFileMissing:
        return "Model file missing";
    case FSDKError::ModelFileInvalid:
        return "Model file invalid";
    case FSDKError::ModelNotAvailable:
        return "Model not available";
    case FSDKError::InferenceFailed:
        return "Inference failed";
    }
    // Values outside the enumerators, such as integers cast to FSDKError, fall out of the switch
    // to this text. Having no default case lets compilers warn when an enumerator has no case.
    return "Unknown error";
}

} // namespace fsdk
