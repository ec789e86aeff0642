// SPDX-License-Identifier: MIT
// Opening a file the process creates for itself, so that no planted link or file redirects the write.
#pragma once

namespace privatefile {

// Opens path for writing as a private file of this process's user, never
// through a symbolic link: a new file is created exclusively (O_EXCL) at mode
// 0600; an existing one is taken only when it is a regular file of this user
// with a single link, and is then emptied and narrowed to 0600. Anything else
// in its place (a symbolic link, a FIFO, a device, a directory, another
// user's file, a second name of some other file) is refused.
// Returns the descriptor (close-on-exec), or -1 with errno: ELOOP for a
// symbolic link, EPERM for another refused file, else the call's own.
// Only system calls, no allocation: safe inside a signal handler.
int openForWriting(const char* path);

} // namespace privatefile
