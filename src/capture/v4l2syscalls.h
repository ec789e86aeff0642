// SPDX-License-Identifier: MIT
// The system calls that reach a V4L2 device, gathered in one replaceable table.
#pragma once

#include <cstddef>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

// Every open, ioctl, poll, mmap, munmap and close on a video device goes through
// this table, so that a machine without V4L2 can put an in-process device
// behind it. The system's table calls the C library directly.
struct V4l2Syscalls {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    int (*close)(int fd);
    // stat(2): follows symbolic links, so stable names (/dev/v4l/by-id/...) are judged by their device.
    int (*stat)(const char* path, struct stat* st);
    // poll(2) on one descriptor: waits at most timeoutMs for a frame (POLLIN).
    int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
};

// The character-device major of video4linux devices (capture and loop-back alike).
constexpr unsigned videoDeviceMajor = 81;

// Why the path may not be opened as a video device ("a regular file", "a
// character device of major 1", ...), or empty when it may: a video4linux
// character device, or a path that does not exist (its open then fails and
// says so). Paths come from the settings, which the backend can change:
// nothing but a camera is ever opened read-write through them.
std::string notVideoDevice(const std::string& path);

// The table in use: the system's calls unless another one was installed.
const V4l2Syscalls& v4l2Syscalls();

// Installs a table (nullptr restores the system's calls) and returns the
// previous one. The table must outlive its use; install it before any device
// is opened and restore it after the last one is closed.
const V4l2Syscalls* setV4l2Syscalls(const V4l2Syscalls* table);
