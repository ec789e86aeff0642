// SPDX-License-Identifier: MIT
// Out-of-line destructor so the interface's vtable has one home.
#include "ilogger.h"

ILogger::~ILogger() = default;
