// SPDX-License-Identifier: MIT
// URL joining, Base64 (RFC 4648) and the application's version text.
#include "utilities.h"

#include <cctype>
#include <ctime>

namespace utilities {

namespace {
// The 64 symbols, indexed by a 6-bit value; the order is RFC 4648's standard alphabet, with '+'
// and '/' as values 62 and 63.
const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string concatPath(const std::string& variablePath, const std::string& constPath)
{
    if (!variablePath.empty() && variablePath.back() == '/')
        return variablePath.substr(0, variablePath.size() - 1) + constPath;
    return variablePath + constPath;
}

std::string base64_encode(const void* buffer, size_t in_len)
{
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::string out;
    // The output has four symbols for every started group of three bytes. For 5 bytes, (5 + 2) / 3
    // * 4 = 8 characters are reserved.
    out.reserve((in_len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in_len; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += base64_chars[(v >> 18) & 63];
        out += base64_chars[(v >> 12) & 63];
        out += base64_chars[(v >> 6) & 63];
        out += base64_chars[v & 63];
    }
    // With 1 byte left the output ends in two symbols and "=="; with 2 bytes left it ends in three
    // symbols and "=". For example, "M" gives "TQ==" and "Ma" gives "TWE=".
    const size_t rest = in_len - i;
    if (rest > 0) {
        unsigned v = bytes[i] << 16;
        if (rest == 2)
            v |= bytes[i + 1] << 8;
        out += base64_chars[(v >> 18) & 63];
        out += base64_chars[(v >> 12) & 63];
        out += rest == 2 ? base64_chars[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The date is empty if localtime_r fails. A hash shorter than 8 characters is kept whole, because
// substr stops at the end of the string.
std::string appVersionString(long compileTime, std::string gitCommitHash)
{
    std::string date;
    const std::time_t when = static_cast<std::time_t>(compileTime);
    std::tm tmLocal{};
    if (localtime_r(&when, &tmLocal) != nullptr) {
        char buffer[64];
        const size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &tmLocal);
        date.assign(buffer, n);
    }
    const std::string shortHash = gitCommitHash.substr(0, 8);
    return "Linux " + date + " (" + shortHash + ")";
}

} // namespace utilities

bool utilities::isHttpUrl(const std::string& url)
{
    const size_t colon = url.find("://");
    if (colon == std::string::npos)
        return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https";
}
