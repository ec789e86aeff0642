// SPDX-License-Identifier: MIT
// Cost of the GStreamer relay: CPU while no frame is wanted, request-to-frame latency, and the caller's CPU
// while it waits.
//
// The relay runs its own launch line with its real elements (valves, decodebin, tee, queue, videoconvert,
// avenc_mjpeg, appsink); only the camera and the virtual output device are stand-ins: a live test source at
// 640x480 and 30 frames/s, and a fakesink (RELAY_CAMERA and RELAY_OUTPUT name real devices instead; only
// on a real loop-back device does the relay count the virtual camera's readers). The capture front-end asks
// for a frame exactly as measured here (request flag, bounded wait on the condition variable). For
// comparison: the line without its decode valve (the relay that decoded every frame for the virtual
// camera), and without either valve (the relay that also converted and encoded every frame).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "GXHelper.h"
#include "config.h"

namespace {

std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    const size_t at = text.find(what);
    if (at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

// The relay's launch line with the stand-ins for the two devices, or with
// real ones from RELAY_CAMERA and RELAY_OUTPUT (a camera held to 640x480 at
// 30 frames/s, or to RELAY_CAMERA_CAPS; run where there are such devices, as
// in the VM).
std::string benchLine()
{
    const char* camera = std::getenv("RELAY_CAMERA");
    const char* output = std::getenv("RELAY_OUTPUT");
    if (camera != nullptr && output != nullptr) {
        const char* caps = std::getenv("RELAY_CAMERA_CAPS");
        std::string line = replaced(GstLaunchInfo, "v4l2src device=%s",
            std::string("v4l2src device=") + camera + " ! "
                + (caps != nullptr ? caps : "video/x-raw,width=640,height=480,framerate=30/1"));
        return replaced(line, "device=%s", std::string("device=") + output);
    }
    std::string line = replaced(GstLaunchInfo, "v4l2src device=%s",
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=480,framerate=30/1");
    return replaced(line, "v4l2sink name=bmOutput device=%s", "fakesink");
}

const char* const outputDevice = std::getenv("RELAY_OUTPUT");
const std::string gatedLine = benchLine(); // NOLINT(cert-err58-cpp)
const std::string decodeEveryFrameLine // NOLINT(cert-err58-cpp)
    = replaced(gatedLine, "valve name=bmDecodeValve drop=false drop-mode=forward-sticky-events ! ", "");
const std::string everyFrameLine // NOLINT(cert-err58-cpp)
    = replaced(decodeEveryFrameLine, "valve name=bmValve drop=true drop-mode=forward-sticky-events ! ", "");
// The camera and the virtual camera's branch alone, fed every frame: the
// frame branch keeps only its valve and sink (so that the relay still serves
// its first frame).
const std::string virtualCameraOnlyLine // NOLINT(cert-err58-cpp)
    = decodeEveryFrameLine.substr(0, decodeEveryFrameLine.find(" t. ! ")) + " t. ! "
    + "valve name=bmValve drop=true drop-mode=forward-sticky-events ! appsink name=bmVideo sync=false "
      "async=false";

double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One relay on its own thread, started as the front-end does.
class Relay {
public:
    explicit Relay(const std::string& line)
    {
        Config::isLogStdout = false;
        GstLaunchInfo = line.c_str();
        GXH_init();
        GXH_Set_launch_Param("/dev/video0", "/dev/video9");
        thread = std::thread([] { GXH_Start_launch(); });
        // Wait (bounded) for the first frame, so warm-up is not measured.
        GXH_SetNeadCapure();
        ready = GXH_WaitNeadCapure(20000) == 0;
        if (!ready)
            std::fprintf(stderr, "relay did not start: %d %s\n", GXH_getErrCod(), GXH_getErrMsg());
    }
    ~Relay()
    {
        GXH_stop();
        GXH_waitStopped(20000);
        thread.join();
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    bool ready = false;

private:
    std::thread thread;
};

// Process CPU over a window of nobody asking for frames, in percent of one
// core. With watched, another handle holds the virtual camera open meanwhile,
// as a program showing it would.
double idleCpuPercent(const std::string& line, double seconds, bool watched = false)
{
    Relay relay(line);
    if (!relay.ready)
        return -1;
    const int viewer = watched ? open(outputDevice, O_RDWR | O_CLOEXEC) : -1;
    if (watched && viewer < 0)
        return -1;
    // The pipeline settles after its first frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpuStart = processCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = processCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (viewer >= 0)
        close(viewer);
    return 100.0 * cpu / wall;
}

// Each iteration is one round, three seconds a line, no frame wanted: the
// relay as built, the same while another handle holds the virtual camera
// (with a real output device only), the relay that decoded every frame for
// the virtual camera, the one that also converted and encoded every frame,
// and the camera with the virtual camera's branch alone, fed every frame.
void BM_RelayIdleCpu(benchmark::State& state)
{
    const bool realOutput = outputDevice != nullptr && std::getenv("RELAY_CAMERA") != nullptr;
    double gated = 0;
    double watched = 0;
    double decodeEveryFrame = 0;
    double everyFrame = 0;
    double floor = 0;
    for (auto _ : state) {
        const double g = idleCpuPercent(gatedLine, 3.0);
        const double w = realOutput ? idleCpuPercent(gatedLine, 3.0, true) : 0;
        const double d = idleCpuPercent(decodeEveryFrameLine, 3.0);
        const double e = idleCpuPercent(everyFrameLine, 3.0);
        const double f = idleCpuPercent(virtualCameraOnlyLine, 3.0);
        if (g < 0 || w < 0 || d < 0 || e < 0 || f < 0) {
            state.SkipWithError("relay did not start");
            return;
        }
        gated += g;
        watched += w;
        decodeEveryFrame += d;
        everyFrame += e;
        floor += f;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["cpu_percent_of_one_core"] = gated / n;
    if (realOutput)
        state.counters["watched_cpu_percent"] = watched / n;
    state.counters["decode_every_frame_cpu_percent"] = decodeEveryFrame / n;
    state.counters["every_frame_cpu_percent"] = everyFrame / n;
    state.counters["virtual_camera_only_cpu_percent"] = floor / n;
    state.counters["ratio"] = gated / decodeEveryFrame;
}
BENCHMARK(BM_RelayIdleCpu)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Request to frame copied, a few times a second; the caller's own CPU time
// per request shows that it sleeps while it waits. Argument 0: the relay as
// built, 1: the same line converting and encoding every frame, 2: the relay
// that decoded every frame for the virtual camera.
void BM_RelayCaptureLatency(benchmark::State& state)
{
    const std::string& line = state.range(0) == 0 ? gatedLine
        : state.range(0) == 1                     ? everyFrameLine
                                                  : decodeEveryFrameLine;
    Relay relay(line);
    if (!relay.ready) {
        state.SkipWithError("relay did not start");
        return;
    }
    double callerCpu = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        GXH_SetNeadCapure();
        if (GXH_WaitNeadCapure(5000) != 0) {
            state.SkipWithError("no frame within 5 s");
            break;
        }
        callerCpu += threadCpuSeconds() - start;
        benchmark::DoNotOptimize(GXH_getFrame());
        // A frame a few times a second at most: the valve has closed meanwhile.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.ResumeTiming();
    }
    state.counters["caller_cpu_us_per_frame"]
        = benchmark::Counter(callerCpu * 1e6 / static_cast<double>(state.iterations()));
    state.counters["frame_bytes"] = GXH_getFrameLeng();
}
BENCHMARK(BM_RelayCaptureLatency)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
