// SPDX-License-Identifier: MIT
// Masking, escaping and cutting of log messages.
#include "logtext.h"

#include "secretmask.h"

namespace logtext {

namespace {

bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

} // namespace

std::string escapeControls(const std::string& text)
{
    // The common case of text with nothing to escape returns it as it is, without building a new
    // string.
    if (isOneLine(text))
        return text;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isControl(c)) {
            out += ch;
            continue;
        }
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            // Worked example: byte 0x1B gives hex[1] and hex[11], so it is written as "\x1b"; the
            // high nibble comes first.
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

bool isOneLine(const std::string& text)
{
    for (const char ch : text) {
        if (isControl(static_cast<unsigned char>(ch)))
            return false;
    }
    return true;
}

std::string forLine(const std::string& message)
{
    // Masked first: a cut must not leave half a pass phrase behind.
    std::string text = escapeControls(secretmask::redact(message));
    // The limit applies after masking and escaping, so one control byte can count as four bytes
    // here, and K and N in the cut note count escaped bytes.
    if (text.size() <= maxMessageBytes)
        return text;
    size_t end = maxMessageBytes;
    // text[end] exists because the size exceeds maxMessageBytes; if byte 16384 is a UTF-8
    // continuation byte (10xxxxxx), end steps back to the character's lead byte, which is dropped
    // with the rest.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    const size_t total = text.size();
    text.resize(end);
    text += "...[cut: " + std::to_string(end) + " of " + std::to_string(total) + " bytes shown]";
    return text;
}

} // namespace logtext
