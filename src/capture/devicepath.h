// SPDX-License-Identifier: MIT
// Which device paths may be written into a pipeline description.
#pragma once

#include <string>

namespace devicepath {

// True when every character of the path is a letter, a digit or one of
// "/._-:+": enough for /dev/videoN and the stable /dev/v4l/by-path and
// by-id names, and nothing that a pipeline description reads as syntax
// (blanks, "!", "=", quotes, commas, parentheses). The empty path is
// accepted: it adds nothing to the description.
bool isSafeForPipeline(const std::string& path);

} // namespace devicepath
