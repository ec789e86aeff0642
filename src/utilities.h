// SPDX-License-Identifier: MIT
// Small shared helpers: URL joining, Base64 and the version text.
#pragma once

#include <cstddef>
#include <string>

namespace utilities {

std::string concatPath(const std::string& variablePath, const std::string& constPath);
std::string base64_encode(const void* buffer, size_t in_len);
std::string appVersionString(long compileTime, std::string gitCommitHash);

} // namespace utilities
