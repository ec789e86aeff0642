// SPDX-License-Identifier: MIT
// The SHA-256 of a file, as sha256sum prints it.
#pragma once

#include <string>

namespace filehash {

// Lower-case hexadecimal SHA-256 of the file's bytes into hex; returns an empty
// text on success, else why the file could not be read (hex is then empty).
std::string sha256(const std::string& path, std::string& hex);

} // namespace filehash
