// SPDX-License-Identifier: MIT
// Cost of the GStreamer relay: CPU while idle, request-to-frame latency, and the caller's CPU while it waits.
//
// The relay runs its real elements (tee, queue, videoconvert, avenc_mjpeg,
// appsink); only the camera and the virtual output device are stand-ins: a
// live test source at 640x480 and 30 frames/s, and a fakesink. The capture
// front-end asks for a frame exactly as measured here (request flag, bounded
// wait on the condition variable).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <sys/resource.h>

#include "GXHelper.h"
#include "config.h"

namespace {

const char* const camera640x480at30 = "videotestsrc is-live=true pattern=ball ! "
                                      "video/x-raw,width=640,height=480,framerate=30/1 ! tee name=t ! "
                                      "queue ! videoconvert ! video/x-raw,format=YUY2 ! fakesink sync=false "
                                      "t. ! videoconvert ! avenc_mjpeg ! "
                                      "queue ! appsink name=bmVideo";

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

// One relay for the whole run, started on its own thread as the front-end does.
class Relay {
public:
    Relay()
    {
        Config::isLogStdout = false;
        GstLaunchInfo = camera640x480at30;
        GXH_init();
        GXH_Set_launch_Param("/dev/video0", "/dev/video9");
        thread = std::thread([] { GXH_Start_launch(); });
        // Wait (bounded) for the first frame, so warm-up is not measured.
        GXH_SetNeadCapure();
        ready = GXH_WaitNeadCapure(20000) == 0;
    }
    ~Relay()
    {
        GXH_stop();
        GXH_waitStopped(20000);
        thread.join();
    }
    bool ready = false;

private:
    std::thread thread;
};

Relay& relay()
{
    static Relay instance;
    return instance;
}

// Each iteration is one second of nobody asking for frames.
void BM_RelayIdleCpu(benchmark::State& state)
{
    if (!relay().ready) {
        state.SkipWithError("relay did not start");
        return;
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpuStart = processCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += processCpuSeconds() - cpuStart;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    }
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_RelayIdleCpu)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Request to frame copied; the caller's own CPU time per request shows that
// it sleeps while it waits.
void BM_RelayCaptureLatency(benchmark::State& state)
{
    if (!relay().ready) {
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
    }
    state.counters["caller_cpu_us_per_frame"]
        = benchmark::Counter(callerCpu * 1e6 / static_cast<double>(state.iterations()));
    state.counters["frame_bytes"] = GXH_getFrameLeng();
}
BENCHMARK(BM_RelayCaptureLatency)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
