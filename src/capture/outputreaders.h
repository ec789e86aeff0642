// SPDX-License-Identifier: MIT
// Who else holds the virtual camera open: an inotify count of its opens and closes.
#pragma once

#include <string>

// Counts the open handles on a device node (or any file) from its inotify
// open and close events: every successful open(2) queues one IN_OPEN and
// the last close of that open file one IN_CLOSE_*, whichever process made
// them and whichever path or link it used. Only opens and closes after the
// watch was added are seen; whoever held the file before is unknown, which
// probeLoopback below tells for a v4l2loopback device. An overflowing
// event queue loses the count for good.
class OutputReaders {
public:
    enum class Readers { Unknown, None, Some };

    // Watches path; on failure fd() is -1 and error() says why.
    explicit OutputReaders(const std::string& path);
    ~OutputReaders();
    OutputReaders(const OutputReaders&) = delete;
    OutputReaders& operator=(const OutputReaders&) = delete;

    // The non-blocking inotify descriptor to wait on, or -1.
    int fd() const { return inotifyFd; }
    const std::string& error() const { return failure; }

    // Reads every queued event, then tells whether handles beyond ownHandles
    // (those this process holds itself) are open. Unknown once the count is
    // lost or when markUnknown was called.
    Readers update(int ownHandles);
    // Handles opened since the watch began, less those closed since.
    long openHandles() const { return opens - closes; }
    void markUnknown() { known = false; }

    // What a v4l2loopback device says of earlier holders. The device drops
    // its format when its last handle closes (unless told to keep it), so
    // a capture format that is still there means that some other program
    // held it open all along since a writer last streamed.
    enum class Probe { Idle, HeldElsewhere, NotLoopback, Failed };
    static Probe probeLoopback(const std::string& path, std::string& detail);

private:
    int inotifyFd = -1;
    long opens = 0;
    long closes = 0;
    bool known = true;
    std::string failure;
};
