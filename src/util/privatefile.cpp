// SPDX-License-Identifier: MIT
// Opening a file the process creates for itself, so that no planted link or file redirects the write.
#include "privatefile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace privatefile {

namespace {

int refuse(int fd, int error)
{
    if (fd >= 0)
        ::close(fd);
    errno = error;
    return -1;
}

bool isOurOwnFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

} // namespace

int openForWriting(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST)
        return fd;

    // Something is there already. Looked at before it is opened, so that
    // opening a FIFO or a device has no effect; checked again on the
    // descriptor, in case it was swapped in between.
    struct stat before { };
    if (::lstat(path, &before) != 0)
        return -1;
    if (S_ISLNK(before.st_mode))
        return refuse(-1, ELOOP);
    if (!isOurOwnFile(before))
        return refuse(-1, EPERM);
    const int existing = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (existing < 0)
        return -1;
    struct stat opened { };
    if (::fstat(existing, &opened) != 0)
        return refuse(existing, errno);
    if (!isOurOwnFile(opened) || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
        return refuse(existing, EPERM);
    const int flags = ::fcntl(existing, F_GETFL);
    if (flags < 0 || ::fcntl(existing, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(existing, 0) != 0
        || ::fchmod(existing, 0600) != 0)
        return refuse(existing, errno);
    return existing;
}

} // namespace privatefile
