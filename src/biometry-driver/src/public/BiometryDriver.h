// SPDX-License-Identifier: MIT
// The face driver under the name the biometry service creates it by.
#pragma once

#include "BiometryDriverErrors.h"
#include "BiometryDriverTypes.h"
#include "Extractor.h"

namespace BiometryDriver {

class Extractor : public BiometryDriverEngineImplementation::Extractor { };

} // namespace BiometryDriver
