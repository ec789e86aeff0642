// SPDX-License-Identifier: MIT
// Small shared helpers: URL joining, Base64 and the version text.
#pragma once

#include <cstddef>
#include <string>

namespace utilities {

std::string concatPath(const std::string& variablePath, const std::string& constPath);
std::string base64_encode(const void* buffer, size_t in_len);
std::string appVersionString(long compileTime, std::string gitCommitHash);
// UTF-8 form of a wide-character text; invalid code points become U+FFFD.
std::string toUtf8(const std::wstring& text);

} // namespace utilities
