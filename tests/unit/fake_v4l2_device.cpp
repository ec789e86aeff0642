// SPDX-License-Identifier: MIT
// An in-process V4L2 capture device behind the V4L2 call table, for machines without V4L2.
#include "fake_v4l2_device.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// The one installed device, reached by the static fake calls because the call table holds plain
// function pointers with no object. The constructor's compare-and-swap keeps it to one device at a
// time.
std::atomic<FakeV4l2Device*> installed { nullptr };

} // namespace

FakeV4l2Device::FakeV4l2Device(std::string path, std::vector<std::string> frames)
    : path(std::move(path))
    , frames(std::move(frames))
    , table { fakeOpen, fakeIoctl, fakeMmap, fakeMunmap, fakeClose, fakeStat, fakePoll }
{
    FakeV4l2Device* expected = nullptr;
    // Fails when another device is already installed, so the throw comes before this table
    // replaces the system's calls.
    if (!installed.compare_exchange_strong(expected, this))
        throw std::logic_error("one fake V4L2 device at a time");
    // The table in use before is kept so that the destructor can put it back.
    previous = setV4l2Syscalls(&table);
}

FakeV4l2Device::~FakeV4l2Device()
{
    // The calls are restored before the slot is cleared, so a call made through the table after
    // this point goes to the previous calls, not to this device.
    setV4l2Syscalls(previous);
    installed = nullptr;
    // These are real anonymous mappings from fakeMmap that the code under test left mapped.
    for (auto& mapping : mappings)
        ::munmap(mapping.first, mapping.second);
}

void FakeV4l2Device::refuse(unsigned long request, int errnoValue)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Zero clears the refusal. Any other value replaces one set earlier for the same request,
    // because the map is keyed by request.
    if (errnoValue == 0)
        refusals.erase(request);
    else
        refusals[request] = errnoValue;
}

void FakeV4l2Device::refuseOpen(int errnoValue)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Checked only after the path and plug checks, so an unknown path still gives ENOENT whatever
    // is set here.
    openErrno = errnoValue;
}

void FakeV4l2Device::refuseMmap(int errnoValue)
{
    std::lock_guard<std::mutex> lock(mutex);
    mmapErrno = errnoValue;
}

void FakeV4l2Device::refuseMunmap(int errnoValue)
{
    std::lock_guard<std::mutex> lock(mutex);
    munmapErrno = errnoValue;
}

void FakeV4l2Device::refuseClose(int errnoValue)
{
    std::lock_guard<std::mutex> lock(mutex);
    closeErrno = errnoValue;
}

void FakeV4l2Device::setDeviceCaps(uint32_t caps)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Reported as device_caps, and again in capabilities together with V4L2_CAP_DEVICE_CAPS.
    deviceCaps = caps;
}

void FakeV4l2Device::setDriverName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    driverName = name;
}

void FakeV4l2Device::setBufferLength(uint32_t value)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The one length used by S_FMT's sizeimage, QUERYBUF, DQBUF and as mmap's upper bound on size.
    length = value;
}

void FakeV4l2Device::setOffers(std::vector<Offer> value)
{
    std::lock_guard<std::mutex> lock(mutex);
    // With no offers, ENUM_FMT refuses index 0 and S_FMT falls back to 640x480 JPEG.
    offers = std::move(value);
}

void FakeV4l2Device::answerFormat(uint32_t pixelFormat)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Overrides only the pixel format S_FMT answers; the size is still taken from the chosen
    // offer.
    lie = pixelFormat;
}

void FakeV4l2Device::setFrames(std::vector<std::string> value)
{
    std::lock_guard<std::mutex> lock(mutex);
    frames = std::move(value);
    // Resetting the count also restarts stallAfter. After stallAfter(2) and two frames, setFrames
    // makes delivered 0 again, so two more frames come before the stall.
    delivered = 0;
}

void FakeV4l2Device::unplug()
{
    std::lock_guard<std::mutex> lock(mutex);
    unplugged = true;
    // The driver lets go of everything; descriptors stay open but useless.
    owner = -1;
    isStreaming = false;
    queued = false;
    // Wakes a waiting poll and a blocking DQBUF so they see the unplug.
    changed.notify_all();
}

void FakeV4l2Device::plugIn()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Owner, streaming and queued stay cleared, so buffers must be requested and streaming started
    // again.
    unplugged = false;
}

void FakeV4l2Device::stall(bool value)
{
    std::lock_guard<std::mutex> lock(mutex);
    stalled = value;
    // Clearing stallAt makes stall(false) also undo a pending stallAfter.
    stallAt = -1;
    changed.notify_all();
}

void FakeV4l2Device::stallAfter(int count)
{
    std::lock_guard<std::mutex> lock(mutex);
    // For example, stallAfter(3) with delivered at 0: three DQBUFs deliver frames, delivered
    // reaches 3, stalledLocked turns true and the fourth waits or answers EAGAIN. A count already
    // reached stalls at once.
    stallAt = count;
}

void FakeV4l2Device::wakeWithoutFrame(int count)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Used up only by non-blocking DQBUFs from the owner while streaming with a buffer queued;
    // blocking ones leave the count alone.
    emptyWakeups = count;
}

std::vector<std::string> FakeV4l2Device::calls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

v4l2_format FakeV4l2Device::lastFormat() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // The format exactly as the caller passed it to the last accepted S_FMT, stored before the
    // device adjusted it.
    return format;
}

int FakeV4l2Device::lastOpenFlags() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return openFlags;
}

int FakeV4l2Device::openDescriptors() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Counts descriptors handed out and not yet closed, including those left over from an unplug.
    return static_cast<int>(fds.size());
}

int FakeV4l2Device::liveMappings() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(mappings.size());
}

bool FakeV4l2Device::streaming() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return isStreaming;
}

int FakeV4l2Device::framesDelivered() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
}

uint32_t FakeV4l2Device::bufferLength() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return length;
}

const char* FakeV4l2Device::requestName(unsigned long request)
{
    switch (request) {
    case VIDIOC_QUERYCAP:
        return "QUERYCAP";
    case VIDIOC_S_FMT:
        return "S_FMT";
    case VIDIOC_G_FMT:
        return "G_FMT";
    case VIDIOC_REQBUFS:
        return "REQBUFS";
    case VIDIOC_QUERYBUF:
        return "QUERYBUF";
    case VIDIOC_QBUF:
        return "QBUF";
    case VIDIOC_DQBUF:
        return "DQBUF";
    case VIDIOC_STREAMON:
        return "STREAMON";
    case VIDIOC_STREAMOFF:
        return "STREAMOFF";
    case VIDIOC_ENUM_FMT:
        return "ENUM_FMT";
    case VIDIOC_ENUM_FRAMESIZES:
        return "ENUM_FRAMESIZES";
    default:
        // fakeIoctl logs this name for any request not listed.
        return "unknown";
    }
}

int FakeV4l2Device::fail(int errnoValue)
{
    // Fails the way a system call does, with -1 and errno set. The mmap and poll paths also use it
    // just to set errno.
    errno = errnoValue;
    return -1;
}

int FakeV4l2Device::fakeOpen(const char* path, int flags)
{
    FakeV4l2Device* self = installed;
    std::lock_guard<std::mutex> lock(self->mutex);
    // Logged before any check, so refused opens appear in calls() too.
    self->log.push_back("open");
    if (self->path != path || self->unplugged)
        return self->fail(ENOENT);
    if (self->openErrno != 0)
        return self->fail(self->openErrno);
    self->openFlags = flags;
    self->fdFlags[self->nextFd] = flags;
    self->fds.push_back(self->nextFd);
    // Descriptors count up from nextFd and are never reused. After 7000 is closed, the next open
    // gets 7001, and 7000 stays EBADF.
    return self->nextFd++;
}

int FakeV4l2Device::fakeStat(const char* path, struct stat* st)
{
    FakeV4l2Device* self = installed;
    std::lock_guard<std::mutex> lock(self->mutex);
    // Its own path is a video4linux device; any other path is judged by the
    // real file system (so a regular file is refused as it would be).
    if (self->path != path)
        return ::stat(path, st);
    if (self->unplugged) {
        errno = ENOENT;
        return -1;
    }
    *st = {};
    st->st_mode = S_IFCHR | 0660;
    // A character device carrying videoDeviceMajor, which a camera check on st_rdev accepts. stat
    // calls are not logged.
    st->st_rdev = makedev(videoDeviceMajor, 0);
    return 0;
}

int FakeV4l2Device::fakeClose(int fd)
{
    FakeV4l2Device* self = installed;
    std::lock_guard<std::mutex> lock(self->mutex);
    self->log.push_back("close");
    auto it = std::find(self->fds.begin(), self->fds.end(), fd);
    // An unknown or already closed descriptor fails with EBADF.
    if (it == self->fds.end())
        return self->fail(EBADF);
    // Like the kernel, the descriptor is gone even when close reports an error.
    self->fds.erase(it);
    self->fdFlags.erase(fd);
    // Closing the owner frees the buffers and stops streaming, while any mappings stay until
    // munmapped.
    if (self->owner == fd) {
        self->owner = -1;
        self->isStreaming = false;
        self->queued = false;
    }
    if (self->closeErrno != 0)
        return self->fail(self->closeErrno);
    return 0;
}

void* FakeV4l2Device::fakeMmap(void* /*addr*/, size_t size, int prot, int flags, int fd, off_t offset)
{
    FakeV4l2Device* self = installed;
    std::lock_guard<std::mutex> lock(self->mutex);
    self->log.push_back("mmap");
    // The checks run in order: unknown descriptor EBADF, then the chosen refusal, then EINVAL for
    // a non-owner, a nonzero offset, a size of zero or above length, or a private mapping.
    if (std::find(self->fds.begin(), self->fds.end(), fd) == self->fds.end()) {
        self->fail(EBADF);
        return MAP_FAILED;
    }
    if (self->mmapErrno != 0) {
        self->fail(self->mmapErrno);
        return MAP_FAILED;
    }
    if (self->owner != fd || offset != 0 || size == 0 || size > self->length || (flags & MAP_SHARED) == 0) {
        self->fail(EINVAL);
        return MAP_FAILED;
    }
    // Real pages, so that a read after munmap faults as it would on a driver's buffer.
    void* address = ::mmap(nullptr, size, prot, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // errno is left as the real mmap set it.
    if (address == MAP_FAILED)
        return MAP_FAILED;
    std::memset(address, 0xA5, size); // driver garbage, which the camera must clear
    // Each successful call adds a mapping; DQBUF fills only the one with the lowest address.
    self->mappings[address] = size;
    return address;
}

int FakeV4l2Device::fakeMunmap(void* addr, size_t size)
{
    FakeV4l2Device* self = installed;
    std::lock_guard<std::mutex> lock(self->mutex);
    self->log.push_back("munmap");
    auto it = self->mappings.find(addr);
    // Address and size must match a mapping exactly: a 614400-byte mapping unmapped with 4096
    // gives EINVAL and stays live.
    if (it == self->mappings.end() || it->second != size)
        return self->fail(EINVAL);
    // A refused munmap keeps the mapping, so liveMappings still counts it and the destructor
    // unmaps it.
    if (self->munmapErrno != 0)
        return self->fail(self->munmapErrno);
    ::munmap(addr, size);
    self->mappings.erase(it);
    return 0;
}

int FakeV4l2Device::fakePoll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    FakeV4l2Device* self = installed;
    std::unique_lock<std::mutex> lock(self->mutex);
    self->log.push_back("poll");
    // A negative time-out would wait forever, so it is refused.
    if (count != 1 || timeoutMs < 0)
        return self->fail(EINVAL); // the camera waits for one descriptor, never without end
    pollfd& entry = fds[0];
    entry.revents = 0;
    if (std::find(self->fds.begin(), self->fds.end(), entry.fd) == self->fds.end()) {
        // As real poll does, an unknown descriptor is reported in revents with a count of 1, not
        // as an error.
        entry.revents = POLLNVAL;
        return 1;
    }
    // Like videobuf2: an error at once when nothing can come (not
    // streaming, no buffer queued, unplugged); else ready unless stalled.
    const int fd = entry.fd;
    const auto answered = [self, fd] {
        return self->unplugged || self->owner != fd || !self->isStreaming || !self->queued
            || !self->stalledLocked();
    };
    // The predicate is re-checked on every notify. False when the time runs out means a time-out,
    // answered with 0.
    if (!self->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), answered))
        return 0;
    if (self->unplugged)
        entry.revents = POLLERR | POLLHUP;
    else if (self->owner != fd || !self->isStreaming || !self->queued)
        entry.revents = POLLERR;
    else
        entry.revents = static_cast<short>(entry.events & (POLLIN | POLLRDNORM));
    // When the caller asked for neither POLLIN nor POLLRDNORM, a ready device still answers 0.
    return entry.revents != 0 ? 1 : 0;
}

int FakeV4l2Device::fakeIoctl(int fd, unsigned long request, void* arg)
{
    FakeV4l2Device* self = installed;
    std::unique_lock<std::mutex> lock(self->mutex);
    self->log.push_back(requestName(request));
    // Unknown descriptors and unplugged devices fail before any chosen refusal is looked at.
    if (std::find(self->fds.begin(), self->fds.end(), fd) == self->fds.end())
        return self->fail(EBADF);
    if (self->unplugged)
        return self->fail(ENODEV);
    auto refusal = self->refusals.find(request);
    if (refusal != self->refusals.end())
        return self->fail(refusal->second);
    // Only a DQBUF that would succeed can wait or answer EAGAIN; any other DQBUF falls through and
    // gets its error from ioctlLocked.
    if (request == VIDIOC_DQBUF && self->owner == fd && self->isStreaming && self->queued) {
        const bool nonBlocking = (self->fdFlags[fd] & O_NONBLOCK) != 0;
        if (self->emptyWakeups > 0 && nonBlocking) {
            --self->emptyWakeups;
            return self->fail(EAGAIN);
        }
        if (self->stalledLocked()) {
            if (nonBlocking)
                return self->fail(EAGAIN);
            // A blocking dequeue waits for the frame; bounded here so that a
            // test of code that would hang ends, with an error it can see.
            if (!self->changed.wait_for(
                    lock, std::chrono::seconds(30), [self] { return !self->stalledLocked(); }))
                return self->fail(EDEADLK);
            // The stall may have ended through an unplug, which the wait's predicate cannot tell
            // apart.
            if (self->unplugged)
                return self->fail(ENODEV);
        }
    }
    const int result = self->ioctlLocked(fd, request, arg);
    // Wakes any poll or DQBUF waiting on this device after every request, not just STREAMOFF.
    self->changed.notify_all(); // a waiting poll sees streaming stop
    return result;
}

// Runs with the mutex held by fakeIoctl.
int FakeV4l2Device::ioctlLocked(int fd, unsigned long request, void* arg)
{
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof *cap);
        std::strncpy(reinterpret_cast<char*>(cap->driver), driverName.c_str(), sizeof cap->driver - 1);
        std::strncpy(reinterpret_cast<char*>(cap->card), "Fake Camera", sizeof cap->card);
        std::strncpy(reinterpret_cast<char*>(cap->bus_info), "platform:fakev4l2", sizeof cap->bus_info);
        cap->version = (6u << 16) | (1u << 8);
        cap->device_caps = deviceCaps;
        // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in.
        cap->capabilities = deviceCaps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* desc = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last offer is how the caller knows the list has ended.
        if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= offers.size())
            return fail(EINVAL);
        const uint32_t code = offers[desc->index].pixelFormat;
        desc->pixelformat = code;
        desc->flags = code == V4L2_PIX_FMT_JPEG || code == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
        // The four characters of the code, low byte first.
        std::snprintf(reinterpret_cast<char*>(desc->description), sizeof desc->description, "Fake %c%c%c%c",
            code & 0xFF, (code >> 8) & 0xFF, (code >> 16) & 0xFF, (code >> 24) & 0xFF);
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* size = static_cast<v4l2_frmsizeenum*>(arg);
        for (const Offer& offer : offers) {
            if (offer.pixelFormat != size->pixel_format)
                continue;
            // Only the first offer with this pixel format is used; an index past its sizes ends
            // the list.
            if (size->index >= offer.sizes.size())
                return fail(EINVAL);
            size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            size->discrete.width = offer.sizes[size->index].first;
            size->discrete.height = offer.sizes[size->index].second;
            return 0;
        }
        return fail(EINVAL);
    }
    case VIDIOC_G_FMT: {
        // The format last set (all zero before any).
        auto* asked = static_cast<v4l2_format*>(arg);
        const uint32_t type = asked->type;
        *asked = format;
        asked->type = type;
        return 0;
    }
    case VIDIOC_S_FMT: {
        auto* fmt = static_cast<v4l2_format*>(arg);
        if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        // Once any descriptor owns buffers, the format is fixed.
        if (owner != -1)
            return fail(EBUSY);
        format = *fmt;
        // The format asked for when offered, else the first offered; the
        // offered size nearest to the one asked for.
        const Offer* chosen = offers.empty() ? nullptr : &offers.front();
        // The last matching offer wins when a format is offered twice.
        for (const Offer& offer : offers)
            if (offer.pixelFormat == fmt->fmt.pix.pixelformat)
                chosen = &offer;
        uint32_t width = 640, height = 480;
        if (chosen != nullptr && !chosen->sizes.empty()) {
            int64_t best = -1;
            for (const auto& s : chosen->sizes) {
                // The distance is the sum of the width and height differences. Asking 1000x700
                // against 640x480 and 1280x720 gives 580 and 300, so 1280x720. On a tie the
                // earlier size is kept.
                const int64_t distance = std::llabs(int64_t(s.first) - int64_t(fmt->fmt.pix.width))
                    + std::llabs(int64_t(s.second) - int64_t(fmt->fmt.pix.height));
                if (best < 0 || distance < best) {
                    best = distance;
                    width = s.first;
                    height = s.second;
                }
            }
        }
        const uint32_t code = lie != 0 ? lie : (chosen != nullptr ? chosen->pixelFormat : V4L2_PIX_FMT_JPEG);
        // Compressed formats answer 0; other unknown codes get one byte per pixel. YUYV at width
        // 640 gives 1280.
        uint32_t bytesPerLine = 0;
        switch (code) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
            bytesPerLine = width * 2;
            break;
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24:
            bytesPerLine = width * 3;
            break;
        case V4L2_PIX_FMT_JPEG:
        case V4L2_PIX_FMT_MJPEG:
            break;
        default:
            bytesPerLine = width;
        }
        fmt->fmt.pix.width = width;
        fmt->fmt.pix.height = height;
        fmt->fmt.pix.pixelformat = code;
        fmt->fmt.pix.field = V4L2_FIELD_NONE;
        fmt->fmt.pix.bytesperline = bytesPerLine;
        // The buffer length, whatever the format or size.
        fmt->fmt.pix.sizeimage = length;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        if (req->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        if (owner != -1 && owner != fd)
            return fail(EBUSY);
        // Buffers can't be freed or requested again while streaming or while any mapping is live,
        // so STREAMOFF and munmap must come first.
        if (isStreaming || !mappings.empty())
            return fail(EBUSY);
        if (req->count == 0) {
            // A count of zero gives up ownership, so another descriptor may then set the format or
            // request buffers.
            owner = -1;
            return 0;
        }
        // One buffer whatever the count asked: 4 comes back as 1.
        req->count = 1;
        owner = fd;
        queued = false;
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (owner != fd || buf->index != 0 || buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        buf->length = length;
        // Offset 0, the only offset fakeMmap accepts.
        buf->m.offset = 0;
        buf->bytesused = 0;
        return 0;
    }
    case VIDIOC_QBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        // The single buffer can be queued only once until it is dequeued again.
        if (owner != fd || buf->index != 0 || buf->memory != V4L2_MEMORY_MMAP || queued)
            return fail(EINVAL);
        queued = true;
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (owner != fd || !isStreaming || !queued)
            return fail(EINVAL);
        queued = false;
        // Frames go round by the delivered count: with 3 frames and 4 delivered, frames[1] is
        // next.
        const std::string& frame = frames.empty() ? std::string() : frames[delivered % frames.size()];
        size_t used = 0;
        if (!mappings.empty()) {
            auto mapping = mappings.begin();
            used = std::min(frame.size(), mapping->second);
            std::memcpy(mapping->first, frame.data(), used);
            // A frame longer than the mapping is cut short, and the rest of the mapping is zeroed
            // so no fill from mmap remains.
            std::memset(static_cast<char*>(mapping->first) + used, 0, mapping->second - used);
        }
        // Counted even when nothing is mapped, and bytesused is then 0.
        ++delivered;
        buf->index = 0;
        buf->bytesused = static_cast<uint32_t>(used);
        buf->length = length;
        buf->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
        return 0;
    }
    case VIDIOC_STREAMON: {
        // Streaming needs ownership, but no queued buffer.
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || owner != fd)
            return fail(EINVAL);
        isStreaming = true;
        return 0;
    }
    case VIDIOC_STREAMOFF: {
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        // Succeeds when nobody owns buffers, so a repeated STREAMOFF does no harm; it also takes
        // back a queued buffer.
        if (owner != -1 && owner != fd)
            return fail(EBUSY);
        isStreaming = false;
        queued = false;
        return 0;
    }
    default:
        // ENOTTY, the kernel's answer to a request the driver doesn't know.
        return fail(ENOTTY);
    }
}
