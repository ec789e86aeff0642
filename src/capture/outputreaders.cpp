// SPDX-License-Identifier: MIT
// Who else holds the virtual camera open: an inotify count of its opens and closes.
#include "outputreaders.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "v4l2syscalls.h"

OutputReaders::OutputReaders(const std::string& path)
{
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) {
        failure = std::string("inotify_init1: ") + std::strerror(errno);
        return;
    }
    if (inotify_add_watch(inotifyFd, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        failure = "inotify_add_watch(" + path + "): " + std::strerror(errno);
        close(inotifyFd);
        inotifyFd = -1;
    }
}

OutputReaders::~OutputReaders()
{
    if (inotifyFd >= 0)
        close(inotifyFd);
}

OutputReaders::Readers OutputReaders::update(int ownHandles)
{
    if (inotifyFd < 0)
        return Readers::Unknown;
    // Events carry no name for a watched file itself, so each is the bare
    // header; the buffer is aligned for it as inotify(7) asks.
    alignas(inotify_event) char buffer[64 * sizeof(inotify_event)];
    for (;;) {
        const ssize_t got = read(inotifyFd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                known = false;
            break;
        }
        if (got == 0)
            break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event {};
            std::memcpy(&event, buffer + at, sizeof event);
            opens += (event.mask & IN_OPEN) != 0 ? 1 : 0;
            closes += (event.mask & IN_CLOSE) != 0 ? 1 : 0;
            // A lost event, or the file gone (unplugged, module removed):
            // from here on nothing can be counted.
            if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0)
                known = false;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    if (!known)
        return Readers::Unknown;
    return openHandles() > ownHandles ? Readers::Some : Readers::None;
}

OutputReaders::Probe OutputReaders::probeLoopback(const std::string& path, std::string& detail)
{
    // The path comes from the settings: only a video device is opened.
    detail = notVideoDevice(path);
    if (!detail.empty())
        return Probe::NotLoopback;
    const V4l2Syscalls& sys = v4l2Syscalls();
    const int fd = sys.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        detail = std::string("open: ") + std::strerror(errno);
        return Probe::Failed;
    }
    Probe result = Probe::Failed;
    v4l2_capability caps {};
    if (sys.ioctl(fd, VIDIOC_QUERYCAP, &caps) != 0) {
        detail = std::string("VIDIOC_QUERYCAP: ") + std::strerror(errno);
    } else if (std::strncmp(reinterpret_cast<const char*>(caps.driver), "v4l2 loopback", sizeof caps.driver)
        != 0) {
        detail = std::string("driver '")
            + std::string(reinterpret_cast<const char*>(caps.driver),
                strnlen(reinterpret_cast<const char*>(caps.driver), sizeof caps.driver))
            + "'";
        result = Probe::NotLoopback;
    } else {
        v4l2_format format {};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (sys.ioctl(fd, VIDIOC_G_FMT, &format) == 0) {
            detail = "a capture format is set";
            result = Probe::HeldElsewhere;
        } else if (errno == EINVAL) {
            result = Probe::Idle;
        } else {
            detail = std::string("VIDIOC_G_FMT: ") + std::strerror(errno);
        }
    }
    sys.close(fd);
    return result;
}
