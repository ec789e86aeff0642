// SPDX-License-Identifier: MIT
// An in-process V4L2 capture device behind the V4L2 call table, for machines without V4L2.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "v4l2syscalls.h"

// One capture device at one path, with one memory-mapped buffer that every
// DQBUF fills with the next of its frames (looping). It offers formats and
// sizes (JPEG 640x480 unless told otherwise) and, like uvcvideo, answers a
// request for a format it lacks with its first one. It follows the
// kernel's rules where the camera code depends on them: one owner of the
// buffers, EBUSY for a second one, EINVAL for requests out of order, EBADF
// for descriptors it did not hand out. Any request can be refused with a
// chosen errno. Constructing it installs it; destruction restores the
// system's calls and unmaps anything still mapped.
class FakeV4l2Device {
public:
    FakeV4l2Device(std::string path, std::vector<std::string> frames);
    ~FakeV4l2Device();
    FakeV4l2Device(const FakeV4l2Device&) = delete;
    FakeV4l2Device& operator=(const FakeV4l2Device&) = delete;

    // Refusals, kept until cleared with errnoValue 0. Requests are the
    // VIDIOC_* codes; the calls themselves have their own setters.
    void refuse(unsigned long request, int errnoValue);
    void refuseOpen(int errnoValue);
    void refuseMmap(int errnoValue);
    void refuseMunmap(int errnoValue);
    void refuseClose(int errnoValue);

    void setDeviceCaps(uint32_t caps);
    // The driver name VIDIOC_QUERYCAP reports ("fakev4l2" unless set).
    void setDriverName(const std::string& name);
    void setBufferLength(uint32_t length);

    struct Offer {
        uint32_t pixelFormat;
        std::vector<std::pair<uint32_t, uint32_t>> sizes; // discrete width x height
    };
    // What ENUM_FMT and ENUM_FRAMESIZES list, in order; the first is the default.
    void setOffers(std::vector<Offer> offers);
    // A device that lies: S_FMT answers this format whatever was asked (0: honest).
    void answerFormat(uint32_t pixelFormat);
    // Frames from now on (the next DQBUF starts with the first of them).
    void setFrames(std::vector<std::string> frames);
    // Unplugged: the path is gone, every request on an open descriptor
    // fails with ENODEV; plugged back in: all works again on a new open.
    void unplug();
    void plugIn();
    // Stalled: still plugged in, but a queued buffer never comes back. poll
    // waits out its time-out, a non-blocking DQBUF answers EAGAIN and a
    // blocking one waits (as the kernel's would) until frames come again.
    void stall(bool stalled);
    // Stalls once frames frames in all have been delivered (stall(false) undoes it).
    void stallAfter(int frames);
    // The next count DQBUFs answer EAGAIN although poll said a frame was
    // there (a wake-up with nothing to take).
    void wakeWithoutFrame(int count);

    // What happened, in order: "open", "QUERYCAP", "S_FMT", ..., "poll", "mmap", "munmap", "close".
    std::vector<std::string> calls() const;
    v4l2_format lastFormat() const;
    int lastOpenFlags() const;
    int openDescriptors() const;
    int liveMappings() const;
    bool streaming() const;
    int framesDelivered() const;
    uint32_t bufferLength() const;

    static const char* requestName(unsigned long request);

private:
    static int fakeOpen(const char* path, int flags);
    static int fakeIoctl(int fd, unsigned long request, void* arg);
    static void* fakeMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    static int fakeMunmap(void* addr, size_t length);
    static int fakeClose(int fd);
    static int fakeStat(const char* path, struct stat* st);
    static int fakePoll(struct pollfd* fds, nfds_t count, int timeoutMs);

    int ioctlLocked(int fd, unsigned long request, void* arg);
    bool stalledLocked() const { return stalled || (stallAt >= 0 && delivered >= stallAt); }
    int fail(int errnoValue);

    mutable std::mutex mutex;
    std::string path;
    std::vector<std::string> frames;
    std::map<unsigned long, int> refusals;
    int openErrno = 0, mmapErrno = 0, munmapErrno = 0, closeErrno = 0;
    uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::string driverName = "fakev4l2";
    uint32_t length = 640 * 480 * 2;
    std::vector<Offer> offers { { V4L2_PIX_FMT_JPEG, { { 640, 480 } } } };
    uint32_t lie = 0;
    bool unplugged = false;
    bool stalled = false;
    int stallAt = -1;
    int emptyWakeups = 0;
    std::condition_variable changed; // stalled, unplugged

    std::vector<std::string> log;
    v4l2_format format {};
    int openFlags = 0;
    int nextFd = 7000;
    std::vector<int> fds;
    std::map<int, int> fdFlags;
    int owner = -1; // descriptor that holds the buffers, -1 none
    bool queued = false;
    bool isStreaming = false;
    std::map<void*, size_t> mappings;
    int delivered = 0;

    const V4l2Syscalls table;
    const V4l2Syscalls* previous;
};
