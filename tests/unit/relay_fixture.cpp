// SPDX-License-Identifier: MIT
// Runs the GStreamer relay on its own thread with a test pipeline description.
#include "relay_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "GXHelper.h"
#include "config.h"

namespace testsupport {

const char* const liveTestPipeline
    = "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=480,framerate=30/1 ! tee name=t "
      "! "
      "queue ! videoconvert ! video/x-raw,format=YUY2 ! fakesink sync=false t. ! "
      "valve name=bmValve drop=true drop-mode=forward-sticky-events ! videoconvert ! avenc_mjpeg ! queue ! "
      "appsink name=bmVideo sync=false async=false";

const char* const silentTestPipeline
    = "videotestsrc is-live=true ! video/x-raw,width=640,height=480,framerate=30/1 ! tee name=t ! queue ! "
      "videoconvert ! video/x-raw,format=YUY2 ! fakesink sync=false t. ! "
      "valve name=bmValve drop=true drop-mode=forward-sticky-events ! identity drop-probability=1.0 ! "
      "videoconvert ! avenc_mjpeg ! queue ! appsink name=bmVideo sync=false async=false";

RelayFixture::RelayFixture(const char* launchTemplate)
    : previousTemplate(GstLaunchInfo)
    , previousVerbose(Config::isDebugVerboseLog)
{
    // The module is process-wide: start from a clean slate whatever an
    // earlier test left (a pipeline still ending, an error code, a buffer),
    // quietly, so that a test reads only its own relay's lines. The module
    // logs into the global settings object; a test may have left the facade
    // on a local one that no longer exists.
    Config::me1 = &configApp;
    Config::isDebugVerboseLog = false;
    GXH_stop();
    GXH_waitStopped(20000);
    GXH_close();
    GXH_Err_clear();
    GstLaunchInfo = launchTemplate;
    Config::isDebugVerboseLog = true;
}

bool RelayFixture::waitRunning(int timeoutMs)
{
    // Polled: the module offers no notification for the loop's start, and
    // this is only a test's bounded wait.
    for (int waited = 0; waited < timeoutMs && GXH_isStart() == 0; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return GXH_isStart() == 1;
}

RelayFixture::~RelayFixture()
{
    stop();
    // A relay started elsewhere (by the capture front-end) ends here too.
    GXH_stop();
    GXH_waitStopped(20000);
    GstLaunchInfo = previousTemplate;
    Config::isDebugVerboseLog = previousVerbose;
}

void RelayFixture::launch()
{
    done = false;
    thread = std::thread([this] {
        const int result = GXH_Start_launch();
        std::lock_guard<std::mutex> lock(mutex);
        launchResult = result;
        done = true;
        ended.notify_all();
    });
}

int RelayFixture::stop()
{
    if (!thread.joinable())
        return launchResult;
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(20);
    std::unique_lock<std::mutex> lock(mutex);
    // The pipeline may still be under construction: repeat the request
    // until the launch returns.
    while (!done && steady_clock::now() < deadline) {
        lock.unlock();
        GXH_stop();
        lock.lock();
        ended.wait_for(lock, milliseconds(200), [this] { return done; });
    }
    if (!done) {
        lock.unlock();
        GXH_close(); // the end of stream did not get through: quit the loop directly
        lock.lock();
        ended.wait_for(lock, seconds(10), [this] { return done; });
    }
    const bool finished = done;
    lock.unlock();
    if (!finished) {
        // A pipeline that ignores both ways to end it would hang the run.
        std::fprintf(stderr, "relay pipeline did not end within its bound\n");
        std::abort();
    }
    thread.join();
    return launchResult;
}

} // namespace testsupport
