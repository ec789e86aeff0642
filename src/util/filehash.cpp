// SPDX-License-Identifier: MIT
// The SHA-256 of a file, read in blocks through OpenSSL's digest interface.
#include "filehash.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace filehash {

std::string sha256(const std::string& path, std::string& hex)
{
    // Cleared first and filled only once the digest is final, so hex stays empty on every failure.
    hex.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    // A directory opens, and fails only when read.
    if (!S_ISREG(st.st_mode))
        return "not a regular file";

    // The deleter frees the context on every return too; a null context from allocation is
    // reported like a missing algorithm.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return "SHA-256 is not available";
    unsigned char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        // A read cut short by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::strerror(errno);
        if (n == 0)
            break;
        if (EVP_DigestUpdate(context.get(), block, static_cast<size_t>(n)) != 1)
            return "SHA-256 failed";
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return "SHA-256 failed";
    // Each byte becomes two digits, high half first: 0x3f gives "3f", so SHA-256's 32 bytes give
    // 64 characters.
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return std::string();
}

} // namespace filehash
