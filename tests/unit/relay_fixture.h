// SPDX-License-Identifier: MIT
// Runs the GStreamer relay on its own thread with a test pipeline description.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// The real relay module on real elements, its valve included; only the camera
// source and the virtual-device sink are stand-ins (videotestsrc, fakesink).
extern const char* const liveTestPipeline; // 640x480 at 30 frames/s
extern const char* const silentTestPipeline; // plays, but the frame branch gets nothing

// Points the relay at a pipeline description and turns verbose logging on
// (the relay logs only then); stop() ends whatever pipeline is running, and
// the destructor restores the description and the log setting.
class RelayFixture {
public:
    explicit RelayFixture(const char* launchTemplate);
    ~RelayFixture();
    RelayFixture(const RelayFixture&) = delete;
    RelayFixture& operator=(const RelayFixture&) = delete;

    // Runs GXH_Start_launch on a thread of this fixture.
    void launch();
    // Ends the pipeline (end of stream) and waits for the launch to return;
    // the launch's result, or 1 when it did not end within the bound.
    int stop();
    int result() const { return launchResult; }
    // Waits (bounded) until a pipeline's main loop runs, whoever launched it.
    static bool waitRunning(int timeoutMs = 20000);

private:
    const char* previousTemplate;
    bool previousVerbose;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int launchResult = 1;
};

} // namespace testsupport
