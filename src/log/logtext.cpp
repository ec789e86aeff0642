// SPDX-License-Identifier: MIT
// Masking and cutting of log messages.
#include "logtext.h"

#include "secretmask.h"

namespace logtext {

std::string forLine(const std::string& message)
{
    // Masked first: a cut must not leave half a pass phrase behind.
    std::string text = secretmask::redact(message);
    if (text.size() <= maxMessageBytes)
        return text;
    size_t end = maxMessageBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    const size_t total = text.size();
    text.resize(end);
    text += "...[cut: " + std::to_string(end) + " of " + std::to_string(total) + " bytes shown]";
    return text;
}

} // namespace logtext
