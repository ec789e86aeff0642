// SPDX-License-Identifier: MIT
// Small shared helpers: URL joining, Base64 and the version text.
#pragma once

#include <cstddef>
#include <string>

namespace utilities {

std::string concatPath(const std::string& variablePath, const std::string& constPath);
std::string base64_encode(const void* buffer, size_t in_len);
std::string appVersionString(long compileTime, std::string gitCommitHash);
// Whether url names the http or https scheme (in any letter case): the only
// ones the backend is reached by. Others would read local files (file://) or
// send chosen bytes to local services (gopher://, dict://, ...).
bool isHttpUrl(const std::string& url);

} // namespace utilities
