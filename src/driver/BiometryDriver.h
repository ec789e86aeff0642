// SPDX-License-Identifier: MIT
// The face driver under the name the biometry service creates it by.
#pragma once

#include "BiometryDriverErrors.h"
#include "BiometryDriverTypes.h"
#include "Extractor.h"

namespace BiometryDriver {

// Final: objects of this type are deleted through it, never through a base.
class Extractor final : public BiometryDriverEngineImplementation::Extractor { };

} // namespace BiometryDriver
