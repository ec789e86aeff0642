// SPDX-License-Identifier: MIT
// Which device paths may be written into a pipeline description.
#include "devicepath.h"

namespace devicepath {

bool isSafeForPipeline(const std::string& path)
{
    for (const char c : path) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        const bool mark = c == '/' || c == '.' || c == '_' || c == '-' || c == ':' || c == '+';
        if (!letter && !digit && !mark)
            return false;
    }
    return true;
}

} // namespace devicepath
