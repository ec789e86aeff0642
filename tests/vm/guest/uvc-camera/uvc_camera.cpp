// SPDX-License-Identifier: MIT
// A USB video class camera in software, for the VM tests: through gadgetfs on
// the dummy_hcd controller it shows the guest's own kernel a USB webcam, which
// the real uvcvideo driver binds as /dev/videoN. It streams still pictures from
// files over a bulk endpoint in the formats and sizes named on the command line
// (the first format is the camera's default). Stopping the program unplugs the
// camera; starting it again plugs it back.
//
//   vm-uvc-camera [--name NAME] [--serial TEXT] [--fps N] [--dark-frames N]
//                 [--gadgetfs DIR] FORMAT:WxH=FILE[,WxH=FILE...] ...
//
// FORMAT is MJPG (FILE holds one JPEG picture), YUYV, NV12 or GREY (FILE holds
// exactly one raw frame of that size). --dark-frames sends N black frames (raw
// formats only) after every stream start, as a real camera does while its
// exposure settles. The program ends on SIGTERM or SIGINT.
//
// What the kernel needs, learnt the hard way:
// - gadgetfs wants a full- and a high-speed configuration; dummy_hcd offers the
//   controller "dummy_udc" and a bulk endpoint "ep1in-bulk" (it has no
//   isochronous ones, which is why the kernel's own UVC function cannot run
//   here).
// - The data stage of a control write (SET_CUR) completes on the host at once:
//   if the host's next request arrives before this program has read that data,
//   gadgetfs drops it and stalls the next one. The control thread therefore runs
//   at real-time priority with its memory locked and reads the data before doing
//   anything else; the VM runs with one CPU.
// - uvcvideo asks GET_CUR on the probe control while binding; without an answer
//   it makes no video node.
// - Payloads are at most dwMaxPayloadTransferSize (16 KiB here) with a 2-byte
//   header; the frame bit toggles per frame and the last payload carries
//   end-of-frame; a short last payload that is a multiple of the packet size
//   needs a zero-length packet to end the transfer; a raw frame of any other
//   size than width x height x bits / 8 is dropped by the driver.
// - uvcvideo stops a bulk stream with CLEAR_FEATURE(HALT), which dummy_hcd
//   answers itself: the program only sees the next probe, where it drops the
//   write that is still pending.

#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <linux/usb/video.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kPayloadSize = 16384; // dwMaxPayloadTransferSize
constexpr std::size_t kHeaderSize = 2;
constexpr std::size_t kProbeSize = 26; // UVC 1.0 probe and commit controls
constexpr int kHighSpeedPacket = 512;
constexpr int kFullSpeedPacket = 64;
constexpr std::uint8_t kStreamingEndpoint = USB_DIR_IN | 1;
constexpr std::uint8_t kControlInterface = 0;
constexpr std::uint8_t kStreamingInterface = 1;

std::atomic<bool> g_quit { false };

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("uvc-camera: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

struct Frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> picture;
    std::vector<std::uint8_t> dark; // raw formats only
};

struct Format {
    std::string fourcc;
    int bitsPerPixel = 0; // 0: compressed (MJPG)
    std::vector<Frame> frames;
};

struct Options {
    std::string name = "Test Camera";
    std::string serial = "0001";
    std::string gadgetfs = "/dev/gadget";
    int fps = 30;
    int darkFrames = 0;
    std::vector<Format> formats;
};

// Little-endian descriptor writer.
struct Bytes {
    std::vector<std::uint8_t> data;
    Bytes& u8(unsigned value)
    {
        data.push_back(static_cast<std::uint8_t>(value));
        return *this;
    }
    Bytes& u16(unsigned value) { return u8(value & 0xff).u8((value >> 8) & 0xff); }
    Bytes& u32(std::uint32_t value) { return u16(value & 0xffff).u16(value >> 16); }
    Bytes& raw(const std::uint8_t* bytes, std::size_t size)
    {
        data.insert(data.end(), bytes, bytes + size);
        return *this;
    }
    Bytes& append(const Bytes& other) { return raw(other.data.data(), other.data.size()); }
    void put16(std::size_t at, unsigned value)
    {
        data[at] = value & 0xff;
        data[at + 1] = (value >> 8) & 0xff;
    }
};

std::uint32_t frameSize(const Format& format, const Frame& frame)
{
    if (format.bitsPerPixel == 0)
        return static_cast<std::uint32_t>(frame.width * frame.height * 2);
    return static_cast<std::uint32_t>(frame.width * frame.height * format.bitsPerPixel / 8);
}

constexpr std::uint32_t kFrameInterval(int fps)
{
    return static_cast<std::uint32_t>(10000000 / fps);
}

// The class-specific streaming descriptors: input header, formats, frames.
Bytes streamingDescriptors(const Options& options)
{
    Bytes formats;
    for (std::size_t f = 0; f < options.formats.size(); ++f) {
        const Format& format = options.formats[f];
        if (format.bitsPerPixel == 0) {
            formats.u8(11).u8(USB_DT_CS_INTERFACE).u8(UVC_VS_FORMAT_MJPEG).u8(f + 1).u8(format.frames.size());
            formats.u8(1).u8(1).u8(0).u8(0).u8(0).u8(0);
        } else {
            static const std::uint8_t kGuidTail[12]
                = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
            std::string guidName = format.fourcc == "YUYV" ? "YUY2"
                : format.fourcc == "GREY"                  ? "Y800"
                                                           : format.fourcc;
            formats.u8(27)
                .u8(USB_DT_CS_INTERFACE)
                .u8(UVC_VS_FORMAT_UNCOMPRESSED)
                .u8(f + 1)
                .u8(format.frames.size());
            formats.raw(reinterpret_cast<const std::uint8_t*>(guidName.data()), 4)
                .raw(kGuidTail, sizeof kGuidTail);
            formats.u8(format.bitsPerPixel).u8(1).u8(0).u8(0).u8(0).u8(0);
        }
        for (std::size_t i = 0; i < format.frames.size(); ++i) {
            const Frame& frame = format.frames[i];
            std::uint32_t size = frameSize(format, frame);
            std::uint32_t interval = kFrameInterval(options.fps);
            formats.u8(30).u8(USB_DT_CS_INTERFACE);
            formats.u8(format.bitsPerPixel == 0 ? UVC_VS_FRAME_MJPEG : UVC_VS_FRAME_UNCOMPRESSED);
            formats.u8(i + 1).u8(0).u16(frame.width).u16(frame.height);
            formats.u32(size * 8 * options.fps).u32(size * 8 * options.fps).u32(size);
            formats.u32(interval).u8(1).u32(interval);
        }
    }
    Bytes header;
    const std::size_t count = options.formats.size();
    header.u8(13 + count).u8(USB_DT_CS_INTERFACE).u8(UVC_VS_INPUT_HEADER).u8(count);
    header.u16(13 + count + formats.data.size()).u8(kStreamingEndpoint).u8(0).u8(2);
    header.u8(0).u8(0).u8(0).u8(1);
    for (std::size_t f = 0; f < count; ++f)
        header.u8(0);
    return header.append(formats);
}

Bytes configuration(const Options& options, int packetSize)
{
    Bytes body;
    // Interface association: one video function of two interfaces.
    body.u8(8).u8(USB_DT_INTERFACE_ASSOCIATION).u8(kControlInterface).u8(2);
    body.u8(USB_CLASS_VIDEO).u8(UVC_SC_VIDEO_INTERFACE_COLLECTION).u8(0).u8(0);
    // Video control: header, camera terminal (1) -> streaming output terminal (2).
    body.u8(9).u8(USB_DT_INTERFACE).u8(kControlInterface).u8(0).u8(0);
    body.u8(USB_CLASS_VIDEO).u8(UVC_SC_VIDEOCONTROL).u8(0).u8(0);
    body.u8(13).u8(USB_DT_CS_INTERFACE).u8(UVC_VC_HEADER).u16(0x0100).u16(13 + 18 + 9);
    body.u32(48000000).u8(1).u8(kStreamingInterface);
    body.u8(18).u8(USB_DT_CS_INTERFACE).u8(UVC_VC_INPUT_TERMINAL).u8(1).u16(UVC_ITT_CAMERA).u8(0).u8(0);
    body.u16(0).u16(0).u16(0).u8(3).u8(0).u8(0).u8(0);
    body.u8(9)
        .u8(USB_DT_CS_INTERFACE)
        .u8(UVC_VC_OUTPUT_TERMINAL)
        .u8(2)
        .u16(UVC_TT_STREAMING)
        .u8(0)
        .u8(1)
        .u8(0);
    // Video streaming: one bulk endpoint, no alternate settings.
    body.u8(9).u8(USB_DT_INTERFACE).u8(kStreamingInterface).u8(0).u8(1);
    body.u8(USB_CLASS_VIDEO).u8(UVC_SC_VIDEOSTREAMING).u8(0).u8(0);
    body.append(streamingDescriptors(options));
    body.u8(USB_DT_ENDPOINT_SIZE).u8(USB_DT_ENDPOINT).u8(kStreamingEndpoint).u8(USB_ENDPOINT_XFER_BULK);
    body.u16(packetSize).u8(0);

    Bytes config;
    config.u8(USB_DT_CONFIG_SIZE)
        .u8(USB_DT_CONFIG)
        .u16(USB_DT_CONFIG_SIZE + body.data.size())
        .u8(2)
        .u8(1)
        .u8(0);
    config.u8(USB_CONFIG_ATT_ONE | USB_CONFIG_ATT_SELFPOWER).u8(50);
    return config.append(body);
}

Bytes deviceDescriptor()
{
    Bytes device;
    device.u8(USB_DT_DEVICE_SIZE).u8(USB_DT_DEVICE).u16(0x0200);
    device.u8(USB_CLASS_MISC).u8(2).u8(1).u8(64); // interface association
    device.u16(0x1d6b).u16(0x0102).u16(0x0100).u8(1).u8(2).u8(3).u8(1);
    return device;
}

Bytes endpointDescriptor(int packetSize)
{
    Bytes endpoint;
    endpoint.u8(USB_DT_ENDPOINT_SIZE).u8(USB_DT_ENDPOINT).u8(kStreamingEndpoint).u8(USB_ENDPOINT_XFER_BULK);
    endpoint.u16(packetSize).u8(0);
    return endpoint;
}

Bytes stringDescriptor(const std::string& text)
{
    Bytes string;
    string.u8(2 + 2 * text.size()).u8(USB_DT_STRING);
    for (char c : text)
        string.u16(static_cast<unsigned char>(c));
    return string;
}

// The probe and commit controls (UVC 1.0 layout).
struct StreamSettings {
    unsigned format = 1; // 1-based, as on the bus
    unsigned frame = 1;
};

class Camera {
public:
    explicit Camera(Options options)
        : options_(std::move(options))
    {
    }

    int run();

private:
    void handleSetup(const usb_ctrlrequest& setup);
    void handleStreamingRequest(const usb_ctrlrequest& setup);
    bool openEndpoint();
    void reply(const Bytes& bytes, unsigned maxLength);
    void stall(bool in);
    void acknowledge();
    Bytes probeBytes(const StreamSettings& settings) const;
    StreamSettings parseProbe(const std::uint8_t* data, std::size_t size) const;
    void setStreaming(bool on, StreamSettings settings);
    void streamLoop();
    bool sendFrame(
        int endpoint, const std::vector<std::uint8_t>& picture, bool fid, std::uint64_t generation);
    bool writeAll(int endpoint, const std::uint8_t* data, std::size_t size, std::uint64_t generation);

    Options options_;
    int ep0_ = -1;
    std::atomic<int> endpoint_ { -1 };
    StreamSettings probe_;
    StreamSettings commit_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool streaming_ = false; // guarded by mutex_
    StreamSettings streamSettings_; // guarded by mutex_
    std::atomic<std::uint64_t> generation_ { 0 };
    pthread_t streamThread_ {};
};

void Camera::reply(const Bytes& bytes, unsigned maxLength)
{
    std::size_t length = std::min<std::size_t>(bytes.data.size(), maxLength);
    if (write(ep0_, bytes.data.data(), length) < 0)
        log("control reply failed: %s", std::strerror(errno));
}

void Camera::stall(bool in)
{
    // gadgetfs stalls an IN request on a read and an OUT request on a write.
    std::uint8_t none = 0;
    ssize_t result = in ? read(ep0_, &none, 0) : write(ep0_, &none, 0);
    if (result >= 0 || errno != EL2HLT)
        log("stall did not take: %s", std::strerror(errno));
}

void Camera::acknowledge()
{
    std::uint8_t none = 0;
    if (read(ep0_, &none, 0) < 0)
        log("status stage failed: %s", std::strerror(errno));
}

Bytes Camera::probeBytes(const StreamSettings& settings) const
{
    const Format& format = options_.formats[settings.format - 1];
    const Frame& frame = format.frames[settings.frame - 1];
    Bytes probe;
    probe.u16(1).u8(settings.format).u8(settings.frame).u32(kFrameInterval(options_.fps));
    probe.u16(0).u16(0).u16(0).u16(0).u16(0);
    probe.u32(frameSize(format, frame)).u32(kPayloadSize);
    return probe;
}

StreamSettings Camera::parseProbe(const std::uint8_t* data, std::size_t size) const
{
    StreamSettings settings;
    if (size < 4)
        return settings;
    if (data[2] >= 1 && data[2] <= options_.formats.size())
        settings.format = data[2];
    if (data[3] >= 1 && data[3] <= options_.formats[settings.format - 1].frames.size())
        settings.frame = data[3];
    return settings;
}

bool Camera::openEndpoint()
{
    if (endpoint_ >= 0)
        return true;
    std::string path = options_.gadgetfs + "/ep1in-bulk";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log("cannot open %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    Bytes config;
    config.u32(1).append(endpointDescriptor(kFullSpeedPacket)).append(endpointDescriptor(kHighSpeedPacket));
    if (write(fd, config.data.data(), config.data.size()) < 0) {
        log("cannot configure %s: %s", path.c_str(), std::strerror(errno));
        close(fd);
        return false;
    }
    endpoint_ = fd;
    return true;
}

void Camera::setStreaming(bool on, StreamSettings settings)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streaming_ = on;
        streamSettings_ = settings;
        ++generation_;
    }
    changed_.notify_all();
    // Interrupts a write the host no longer reads (the stream it belonged to
    // ended with a CLEAR_FEATURE(HALT) that only dummy_hcd saw).
    pthread_kill(streamThread_, SIGUSR1);
}

void Camera::handleStreamingRequest(const usb_ctrlrequest& setup)
{
    const unsigned control = setup.wValue >> 8;
    const unsigned length = setup.wLength;
    const bool in = setup.bRequestType & USB_DIR_IN;
    if (control != UVC_VS_PROBE_CONTROL && control != UVC_VS_COMMIT_CONTROL) {
        stall(in);
        return;
    }
    if (!in) {
        // Read the data stage before anything else (see the note at the top).
        std::uint8_t data[64] = {};
        ssize_t got = read(ep0_, data, std::min<unsigned>(length, sizeof data));
        if (got < 0) {
            log("SET_CUR data lost: %s", std::strerror(errno));
            return;
        }
        StreamSettings settings = parseProbe(data, static_cast<std::size_t>(got));
        if (control == UVC_VS_PROBE_CONTROL) {
            probe_ = settings;
            setStreaming(false, settings);
        } else {
            commit_ = settings;
            setStreaming(true, settings);
            const Format& format = options_.formats[settings.format - 1];
            const Frame& frame = format.frames[settings.frame - 1];
            log("streaming %s %dx%d", format.fourcc.c_str(), frame.width, frame.height);
        }
        return;
    }
    switch (setup.bRequest) {
    case UVC_GET_CUR:
    case UVC_GET_MIN:
    case UVC_GET_MAX:
        reply(probeBytes(control == UVC_VS_PROBE_CONTROL ? probe_ : commit_), length);
        break;
    case UVC_GET_LEN:
        reply(Bytes().u16(kProbeSize), length);
        break;
    case UVC_GET_INFO:
        reply(Bytes().u8(UVC_CONTROL_CAP_GET | UVC_CONTROL_CAP_SET), length);
        break;
    default: // GET_DEF among them: the driver then keeps the current values
        stall(true);
    }
}

void Camera::handleSetup(const usb_ctrlrequest& setup)
{
    const bool in = setup.bRequestType & USB_DIR_IN;
    const unsigned type = setup.bRequestType & USB_TYPE_MASK;
    if (type == USB_TYPE_STANDARD) {
        switch (setup.bRequest) {
        case USB_REQ_GET_DESCRIPTOR:
            if ((setup.wValue >> 8) == USB_DT_STRING) {
                switch (setup.wValue & 0xff) {
                case 0:
                    reply(Bytes().u8(4).u8(USB_DT_STRING).u16(0x0409), setup.wLength);
                    return;
                case 1:
                    reply(stringDescriptor("Biometry tests"), setup.wLength);
                    return;
                case 2:
                    reply(stringDescriptor(options_.name), setup.wLength);
                    return;
                case 3:
                    reply(stringDescriptor(options_.serial), setup.wLength);
                    return;
                }
            }
            break;
        case USB_REQ_SET_CONFIGURATION:
            if ((setup.wValue & 0xff) != 0 && !openEndpoint())
                break;
            if ((setup.wValue & 0xff) == 0)
                setStreaming(false, commit_);
            acknowledge();
            return;
        case USB_REQ_SET_INTERFACE:
            setStreaming(false, commit_);
            acknowledge();
            return;
        case USB_REQ_GET_INTERFACE:
            reply(Bytes().u8(0), setup.wLength);
            return;
        }
    } else if (type == USB_TYPE_CLASS && (setup.bRequestType & USB_RECIP_MASK) == USB_RECIP_INTERFACE
        && (setup.wIndex & 0xff) == kStreamingInterface) {
        handleStreamingRequest(setup);
        return;
    }
    if (!in && setup.wLength > 0) {
        std::uint8_t data[256];
        if (read(ep0_, data, std::min<unsigned>(setup.wLength, sizeof data)) < 0)
            return;
        log("request %02x/%02x with data ignored", setup.bRequestType, setup.bRequest);
        return;
    }
    stall(in);
}

bool Camera::writeAll(int endpoint, const std::uint8_t* data, std::size_t size, std::uint64_t generation)
{
    // A timer interrupts a write the host does not take within a second, so that
    // every wait here is bounded; the frame is then given up.
    timer_t timer;
    sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGUSR1;
    event._sigev_un._tid = static_cast<pid_t>(gettid());
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
        return false;
    itimerspec once {};
    once.it_value.tv_sec = 1;
    timer_settime(timer, 0, &once, nullptr);
    ssize_t written = -1;
    if (generation_ == generation && !g_quit)
        written = write(endpoint, data, size);
    int error = errno;
    timer_delete(timer);
    if (written < 0 && error != EINTR && error != ESHUTDOWN && error != ENODEV)
        log("bulk write failed: %s", std::strerror(error));
    return written == static_cast<ssize_t>(size);
}

bool Camera::sendFrame(
    int endpoint, const std::vector<std::uint8_t>& picture, bool fid, std::uint64_t generation)
{
    std::vector<std::uint8_t> payload(kPayloadSize);
    std::size_t offset = 0;
    do {
        std::size_t chunk = std::min(picture.size() - offset, kPayloadSize - kHeaderSize);
        bool last = offset + chunk == picture.size();
        payload[0] = kHeaderSize;
        payload[1] = static_cast<std::uint8_t>(
            UVC_STREAM_EOH | (fid ? UVC_STREAM_FID : 0) | (last ? UVC_STREAM_EOF : 0));
        std::memcpy(payload.data() + kHeaderSize, picture.data() + offset, chunk);
        const std::size_t total = kHeaderSize + chunk;
        if (!writeAll(endpoint, payload.data(), total, generation))
            return false;
        // A short transfer ends with a short packet: one of exactly the packet
        // size needs a zero-length packet after it.
        if (total < kPayloadSize && total % kHighSpeedPacket == 0
            && !writeAll(endpoint, payload.data(), 0, generation))
            return false;
        offset += chunk;
    } while (offset < picture.size());
    return true;
}

void Camera::streamLoop()
{
    // Only the control thread runs at real-time priority.
    sched_param normal {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    bool fid = false;
    while (!g_quit) {
        StreamSettings settings;
        std::uint64_t generation;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::seconds(1), [this] { return streaming_ || g_quit; });
            if (!streaming_)
                continue;
            settings = streamSettings_;
            generation = generation_;
        }
        const Format& format = options_.formats[settings.format - 1];
        const Frame& frame = format.frames[settings.frame - 1];
        const auto period = std::chrono::nanoseconds(1000000000 / options_.fps);
        auto next = std::chrono::steady_clock::now();
        int sent = 0;
        while (!g_quit && generation_ == generation) {
            const bool dark = sent < options_.darkFrames && !frame.dark.empty();
            fid = !fid;
            if (sendFrame(endpoint_, dark ? frame.dark : frame.picture, fid, generation))
                ++sent;
            next += period;
            auto now = std::chrono::steady_clock::now();
            if (next < now)
                next = now;
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_until(lock, next, [&] { return g_quit || generation_ != generation; });
        }
    }
}

int Camera::run()
{
    std::string path = options_.gadgetfs + "/dummy_udc";
    ep0_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (ep0_ < 0) {
        log("cannot open %s: %s (is gadgetfs mounted after dummy_hcd loaded?)", path.c_str(),
            std::strerror(errno));
        return 1;
    }
    Bytes descriptors;
    descriptors.u32(0)
        .append(configuration(options_, kFullSpeedPacket))
        .append(configuration(options_, kHighSpeedPacket))
        .append(deviceDescriptor());
    if (write(ep0_, descriptors.data.data(), descriptors.data.size()) < 0) {
        log("gadgetfs refused the descriptors: %s", std::strerror(errno));
        return 1;
    }
    pthread_create(
        &streamThread_, nullptr,
        [](void* self) -> void* {
            static_cast<Camera*>(self)->streamLoop();
            return nullptr;
        },
        this);
    log("plugged in: %s", options_.name.c_str());

    while (!g_quit) {
        pollfd ready { ep0_, POLLIN, 0 };
        if (poll(&ready, 1, 500) <= 0)
            continue;
        usb_gadgetfs_event events[5];
        ssize_t got = read(ep0_, events, sizeof events);
        if (got < 0) {
            if (errno != EINTR && errno != EAGAIN)
                log("reading events failed: %s", std::strerror(errno));
            continue;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof events[0]; ++i) {
            switch (events[i].type) {
            case GADGETFS_SETUP:
                handleSetup(events[i].u.setup);
                break;
            case GADGETFS_DISCONNECT:
            case GADGETFS_SUSPEND:
                setStreaming(false, commit_);
                break;
            default:
                break;
            }
        }
    }
    setStreaming(false, commit_);
    pthread_join(streamThread_, nullptr);
    if (endpoint_ >= 0)
        close(endpoint_);
    close(ep0_); // unplugs the camera
    log("unplugged");
    return 0;
}

std::vector<std::uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Black in the given raw format: luma 16, chroma 128.
std::vector<std::uint8_t> darkFrame(const std::string& fourcc, int width, int height)
{
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (fourcc == "YUYV") {
        std::vector<std::uint8_t> frame(pixels * 2);
        for (std::size_t i = 0; i < frame.size(); i += 2) {
            frame[i] = 16;
            frame[i + 1] = 128;
        }
        return frame;
    }
    if (fourcc == "NV12") {
        std::vector<std::uint8_t> frame(pixels * 3 / 2, 128);
        std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(pixels), 16);
        return frame;
    }
    return std::vector<std::uint8_t>(pixels, 16);
}

bool parseFormat(const std::string& spec, Format& format)
{
    std::size_t colon = spec.find(':');
    if (colon == std::string::npos)
        return false;
    format.fourcc = spec.substr(0, colon);
    if (format.fourcc == "MJPG")
        format.bitsPerPixel = 0;
    else if (format.fourcc == "YUYV")
        format.bitsPerPixel = 16;
    else if (format.fourcc == "NV12")
        format.bitsPerPixel = 12;
    else if (format.fourcc == "GREY")
        format.bitsPerPixel = 8;
    else
        return false;
    std::size_t start = colon + 1;
    while (start < spec.size()) {
        std::size_t end = spec.find(',', start);
        if (end == std::string::npos)
            end = spec.size();
        std::string item = spec.substr(start, end - start);
        Frame frame;
        char file[512] = {};
        if (std::sscanf(item.c_str(), "%dx%d=%511s", &frame.width, &frame.height, file) != 3)
            return false;
        frame.picture = readFile(file);
        if (frame.picture.empty()) {
            log("cannot read %s", file);
            return false;
        }
        if (format.bitsPerPixel != 0) {
            if (frame.picture.size() != frameSize(format, frame)) {
                log("%s holds %zu bytes, a %s frame of %dx%d has %u", file, frame.picture.size(),
                    format.fourcc.c_str(), frame.width, frame.height, frameSize(format, frame));
                return false;
            }
            frame.dark = darkFrame(format.fourcc, frame.width, frame.height);
        } else if (frame.picture.size() > frameSize(format, frame)) {
            log("%s is larger than a %dx%d frame may be", file, frame.width, frame.height);
            return false;
        }
        format.frames.push_back(std::move(frame));
        start = end + 1;
    }
    return !format.frames.empty();
}

void onStop(int)
{
    g_quit = true;
}
void onWake(int) { }

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                log("%s needs a value", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--name")
            options.name = value();
        else if (arg == "--serial")
            options.serial = value();
        else if (arg == "--gadgetfs")
            options.gadgetfs = value();
        else if (arg == "--fps")
            options.fps = std::atoi(value().c_str());
        else if (arg == "--dark-frames")
            options.darkFrames = std::atoi(value().c_str());
        else {
            Format format;
            if (!parseFormat(arg, format)) {
                log("bad format %s (FORMAT:WxH=FILE[,WxH=FILE...], FORMAT one of MJPG YUYV NV12 GREY)",
                    arg.c_str());
                return 2;
            }
            options.formats.push_back(std::move(format));
        }
    }
    if (options.formats.empty() || options.fps < 1 || options.fps > 120) {
        log("usage: vm-uvc-camera [--name NAME] [--serial TEXT] [--fps N] [--dark-frames N] "
            "FORMAT:WxH=FILE...");
        return 2;
    }

    struct sigaction stop { };
    stop.sa_handler = onStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction wake { };
    wake.sa_handler = onWake; // no SA_RESTART: it interrupts a pending write
    sigaction(SIGUSR1, &wake, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    // The control thread must read a SET_CUR's data before the host's next
    // request arrives: real-time priority, no page faults.
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        log("mlockall failed: %s", std::strerror(errno));
    sched_param priority {};
    priority.sched_priority = 50;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0)
        log("no real-time priority");

    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    Camera camera(std::move(options));
    return camera.run();
}
