// SPDX-License-Identifier: MIT
// The GStreamer relay: camera to virtual output device, with JPEG frames on request.
#include "GXHelper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <gst/app/gstappsink.h>

#include "config.h"
#include "devicepath.h"

// decodebin passes raw frames on unchanged and decodes compressed ones, so
// the camera may offer any format: YUYV, NV12, MJPEG (with or without its
// Huffman tables) alike.
const char* GstLaunchInfo
    = "v4l2src device=%s ! decodebin ! tee name=t ! queue ! videoconvert ! video/x-raw,format=YUY2 ! "
      "v4l2sink "
      "device=%s  sync=false t. ! videoconvert ! avenc_mjpeg ! queue ! appsink name=bmVideo";

namespace {

const char* const appTitle = "GstHelper";

// Paths as last set; copied so that the caller's text may go away at once.
std::mutex paramMutex;
std::string DeviceInPath;
std::string DeviceOutPath;

char LaunchInfoStr[5000];

// The loop and the pipeline are built and run on the relay thread, but
// tear-down, play/pause and stop may come from others: access goes through
// pipelineMutex, and whoever takes a pointer out of its slot releases it.
std::mutex pipelineMutex;
GMainLoop* GXG_loop = nullptr;
GstElement* GXG_pipeLine = nullptr;
GstElement* GXG_appSink = nullptr;

std::mutex errMutex;
char GXG_ErrMsg[10000];
std::atomic<int> GXG_ErrCod { 0 };

std::atomic<int> isInit { 0 };
std::atomic<int> isClose { 0 };
std::atomic<int> isLoopStart { 0 };

// The capture handshake. The streaming thread copies a frame only while the
// request flag is set, under frameMutex, and clears the flag last; a caller
// reads the frame only after the flag reads 0. The condition variable lets
// the caller sleep instead of polling.
std::mutex frameMutex;
std::condition_variable frameCv;
std::atomic<int> isNeadCapture { 0 };
std::atomic<unsigned char*> FrameBuff { nullptr };
std::atomic<int> FrameBuffLen { 0 };
std::atomic<int> curBuffLen { 0 };
std::atomic<int> isFrameBuff { 0 };
std::atomic<int> isFrameBuffInit { 0 };
std::atomic<int> FrameBuffErr { 0 };
std::atomic<int> width { 320 };
std::atomic<int> height { 240 };
// The frame buffer outlives the pipeline that filled it: a caller may still
// be reading the last frame when the pipeline ends. Tear-down only retires
// it; it is freed when a later pipeline serves its first request (by then
// the caller has asked for a new frame and left the old one) or at exit.
std::unique_ptr<unsigned char[]> frameStorage; // guarded by frameMutex

char m_fileName[4096];

// True from the start of a build until GXH_parse_launch returns.
std::mutex runMutex;
std::condition_variable runCv;
bool launchActive = false;

void setLaunchActive(bool active)
{
    // Notified under the lock: a waiter that returns may end the process,
    // and this thread must be done with the condition variable by then.
    std::lock_guard<std::mutex> lock(runMutex);
    launchActive = active;
    runCv.notify_all();
}

void setNotInit()
{
    std::lock_guard<std::mutex> lock(frameMutex);
    isInit = 0;
    frameCv.notify_all();
}

// Forgets the pipeline and releases it, with its bus watch, which lives on
// the default main context and would otherwise outlast the pipeline.
void releasePipeline(GstElement* pipeline, bool toNull)
{
    if (pipeline == nullptr)
        return;
    if (toNull)
        gst_element_set_state(pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline);
    if (bus != nullptr) {
        gst_bus_remove_watch(bus);
        gst_object_unref(bus);
    }
    gst_object_unref(pipeline);
}

GstElement* takePipeline()
{
    std::lock_guard<std::mutex> lock(pipelineMutex);
    GXG_appSink = nullptr;
    GstElement* pipeline = GXG_pipeLine;
    GXG_pipeLine = nullptr;
    return pipeline;
}

GMainLoop* takeLoop()
{
    std::lock_guard<std::mutex> lock(pipelineMutex);
    GMainLoop* loop = GXG_loop;
    GXG_loop = nullptr;
    return loop;
}

// A new reference to the current pipeline, or null.
GstElement* refPipeline()
{
    std::lock_guard<std::mutex> lock(pipelineMutex);
    return GXG_pipeLine != nullptr ? GST_ELEMENT(gst_object_ref(GXG_pipeLine)) : nullptr;
}

int setState(GstState state)
{
    GstElement* pipeline = refPipeline();
    if (pipeline == nullptr)
        return -301;
    const GstStateChangeReturn result = gst_element_set_state(pipeline, state);
    gst_object_unref(pipeline);
    return result == GST_STATE_CHANGE_FAILURE ? -301 : 0;
}

// GStreamer hands a message from the thread that posted it to the loop's
// thread through GLib, whose locks ThreadSanitizer cannot see; reading the
// type field here is ordered by them all the same.
#if defined(__clang__)
__attribute__((noinline, no_sanitize("thread")))
#else
// noipa: GCC would otherwise move the read into the (instrumented) caller.
__attribute__((noipa, no_sanitize_thread))
#endif
GstMessageType
messageType(GstMessage* msg)
{
    return GST_MESSAGE_TYPE(msg);
}

// A build step failed: release what this run created, leaving the error.
int abandonBuild(GMainLoop* ownLoop, int code)
{
    g_main_loop_unref(ownLoop);
    releasePipeline(takePipeline(), true);
    if (GMainLoop* loop = takeLoop())
        g_main_loop_unref(loop);
    setLaunchActive(false);
    return code;
}

} // namespace

extern "C" {

int GXH_init(void)
{
    if (isInit != 1) {
        gst_init(nullptr, nullptr);
        GXH_Err_clear();
        isInit = 1;
    }
    return 0;
}

int GXH_isInit(void)
{
    return isInit;
}

int GXH_Set_launch_Param(const char* in, const char* out)
{
    std::lock_guard<std::mutex> lock(paramMutex);
    DeviceInPath = in != nullptr ? in : "";
    DeviceOutPath = out != nullptr ? out : "";
    return 0;
}

int GXH_Start_launch(void)
{
    std::string in;
    std::string out;
    {
        std::lock_guard<std::mutex> lock(paramMutex);
        in = DeviceInPath;
        out = DeviceOutPath;
    }
    // The paths come from settings the backend can change: one that the
    // parser would read as syntax could add elements to the pipeline.
    for (const std::string* path : { &in, &out }) {
        if (!devicepath::isSafeForPipeline(*path)) {
            GXH_Error(
                -3, "Device path refused, it may only hold letters, digits and /._-:+ : '%s'", path->c_str());
            return -3;
        }
    }
    std::snprintf(LaunchInfoStr, sizeof LaunchInfoStr, GstLaunchInfo, in.c_str(), out.c_str());
    return GXH_parse_launch(LaunchInfoStr);
}

int GXH_parse_launch(const char* format)
{
    setLaunchActive(true);
    GXH_Err_clear();
    // This run keeps its own reference: a tear-down from another thread may
    // release the module's one while the loop still runs here.
    GMainLoop* loop = g_main_loop_new(nullptr, TRUE);
    {
        std::lock_guard<std::mutex> lock(pipelineMutex);
        GXG_loop = g_main_loop_ref(loop);
    }

    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(format, &error);
    if (error != nullptr) {
        GXH_Error(-2, "Error in Gstreamer:'%s', Message:'%s'", format, error->message);
        g_error_free(error);
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        return abandonBuild(loop, -2);
    }
    GXH_LogInfo("Gstreamer launch:'%s'", format);

    // A description of one element parses to that element, not to a bin.
    GstElement* sink = GST_IS_BIN(pipeline) ? gst_bin_get_by_name(GST_BIN(pipeline), "bmVideo") : nullptr;
    if (sink == nullptr)
        GXH_LogInfo("name 'bmVideo' not found.");
    {
        std::lock_guard<std::mutex> lock(pipelineMutex);
        GXG_pipeLine = pipeline;
        GXG_appSink = sink;
    }

    GstStateChangeReturn result = gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (result == GST_STATE_CHANGE_FAILURE) {
        GXH_Error(-302, "Error in Gstreamer: Not Set PLAYING");
        if (sink != nullptr)
            gst_object_unref(sink);
        return abandonBuild(loop, -302);
    }
    if (result == GST_STATE_CHANGE_NO_PREROLL) {
        if (sink != nullptr)
            gst_object_unref(sink);
        return abandonBuild(loop, -352);
    }
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        GXH_Error(-301, "Error in Gstreamer: Not Set PAUSED");
        if (sink != nullptr)
            gst_object_unref(sink);
        return abandonBuild(loop, -301);
    }
    if (sink != nullptr) {
        g_object_set(G_OBJECT(sink), "emit-signals", TRUE, nullptr);
        g_signal_connect(sink, "new-sample", G_CALLBACK(on_appSink), nullptr);
        // The pipeline holds the sink; the pointer kept in GXG_appSink is
        // only valid while the pipeline lives.
        gst_object_unref(sink);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_add_watch(bus, GXbus_callback, nullptr);
    gst_object_unref(bus);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        GXH_Error(-302, "Error in Gstreamer: Not Set PLAYING 2");
        return abandonBuild(loop, -302);
    }
    if (GST_IS_PIPELINE(pipeline))
        gst_pipeline_auto_clock(GST_PIPELINE(pipeline));
    GXH_LogInfo("Start main loop.");
    isLoopStart = 1;
    bool closedMeanwhile;
    {
        std::lock_guard<std::mutex> lock(pipelineMutex);
        closedMeanwhile = GXG_loop == nullptr;
    }
    if (!closedMeanwhile)
        g_main_loop_run(loop);
    isLoopStart = 0;
    GXH_LogInfo("Stop main loop.");
    GXH_close();
    g_main_loop_unref(loop);
    setLaunchActive(false);
    return 0;
}

int GXH_start(void)
{
    if (setState(GST_STATE_PLAYING) != 0)
        return -301;
    GMainLoop* loop = nullptr;
    {
        std::lock_guard<std::mutex> lock(pipelineMutex);
        if (GXG_loop != nullptr)
            loop = g_main_loop_ref(GXG_loop);
    }
    GXH_LogInfo("Start main loop.");
    if (loop != nullptr) {
        isLoopStart = 1;
        g_main_loop_run(loop);
        isLoopStart = 0;
        g_main_loop_unref(loop);
    }
    GXH_LogInfo("Stop main loop.");
    return 0;
}

int GXH_play(void)
{
    return setState(GST_STATE_PLAYING);
}

int GXH_pause(void)
{
    return setState(GST_STATE_PAUSED);
}

int GXH_close(void)
{
    int expected = 0;
    if (!isClose.compare_exchange_strong(expected, 1))
        return 0;
    GXH_LogInfo("GXH_close(). Step 1. Start");
    if (GMainLoop* loop = takeLoop()) {
        if (g_main_loop_is_running(loop)) {
            g_main_loop_quit(loop);
            GXH_LogInfo("GXH_close(). main_loop_quit");
        }
        isLoopStart = 0;
        g_main_loop_unref(loop);
    }
    if (GstElement* pipeline = takePipeline()) {
        GXH_LogInfo("GXH_close(). GST_STATE_NULL");
        // In the NULL state the streaming threads have stopped, so no
        // sample handler runs past this point.
        releasePipeline(pipeline, true);
    }
    GXH_LogInfo("GXH_close(). Step 3");
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        // Retired, not freed: see frameStorage.
        FrameBuff = nullptr;
        isFrameBuff = 0;
        isFrameBuffInit = 0;
        FrameBuffErr = 0;
    }
    GXH_LogInfo("GXH_close(). Step 4 - END");
    isClose = 0;
    setNotInit();
    return 0;
}

int GXH_getWidth(void)
{
    return width;
}

int GXH_getHeight(void)
{
    return height;
}

int GXH_isStart(void)
{
    return isLoopStart;
}

const char* GXH_getErrMsg(void)
{
    // The text may be rewritten by another thread at any time; each caller
    // gets a stable copy of its own.
    thread_local char copy[sizeof GXG_ErrMsg];
    std::lock_guard<std::mutex> lock(errMutex);
    std::memcpy(copy, GXG_ErrMsg, sizeof copy);
    return copy;
}

int GXH_getErrCod(void)
{
    return GXG_ErrCod;
}

int GXH_isInFrame(void)
{
    const int err = FrameBuffErr;
    if (err != 0)
        return err;
    if (FrameBuff == nullptr)
        return -351;
    return isFrameBuff ? 0 : -353;
}

unsigned char* GXH_getFrame(void)
{
    return FrameBuff;
}

int GXH_getFrameLeng(void)
{
    return curBuffLen;
}

int GXH_SetNeadCapure(void)
{
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        isNeadCapture = 1;
    }
    return 0;
}

int GXH_GetNeadCapure(void)
{
    return isNeadCapture;
}

int GXH_WaitNeadCapure(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(frameMutex);
    frameCv.wait_for(
        lock, std::chrono::milliseconds(timeoutMs), [] { return isNeadCapture == 0 || isInit == 0; });
    if (isNeadCapture == 0)
        return 0;
    isNeadCapture = 0;
    return isInit == 0 ? -1 : -2;
}

int GXH_stop(void)
{
    GstElement* pipeline = refPipeline();
    if (pipeline == nullptr)
        return -1;
    // Sent from GStreamer's own thread pool: a live source that is blocked
    // (a stalled branch) holds the lock that sending the event needs, and
    // the caller must not be held up by that.
    gst_element_call_async(
        pipeline, [](GstElement* element, gpointer) { gst_element_send_event(element, gst_event_new_eos()); },
        nullptr, nullptr);
    gst_object_unref(pipeline);
    return 0;
}

int GXH_waitStopped(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(runMutex);
    return runCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !launchActive; }) ? 0 : -1;
}

int GXH_DebugLogList(const char* fileName)
{
    std::snprintf(m_fileName, sizeof m_fileName, "%s", fileName != nullptr ? fileName : "");
    GList* factories = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_ANY, GST_RANK_NONE);
    FILE* file = std::fopen(m_fileName, "w");
    if (file == nullptr) {
        gst_plugin_feature_list_free(factories);
        return -1;
    }
    int count = 0;
    for (GList* item = factories; item != nullptr; item = item->next) {
        const char* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(item->data));
        std::printf("%s\n", name);
        std::fprintf(file, "%s\n", name);
        ++count;
    }
    std::fclose(file);
    gst_plugin_feature_list_free(factories);
    return count;
}

void GXH_Error(int code, const char* fmt, ...)
{
    char text[sizeof GXG_ErrMsg];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // Written to the log before the code is published: whoever waits on the
    // code (the capture, a test about to end the process) finds the line there
    // and no longer races this thread's logging.
    LogerCError(appTitle, code, text);
    LogerCWriteLog();
    std::lock_guard<std::mutex> lock(errMutex);
    GXG_ErrCod = code;
    std::memcpy(GXG_ErrMsg, text, sizeof text);
}

void GXH_Err_Set(const char* prefix, GstMessage* msg)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg, &error, &debug);
    // The source's name is copied under its object lock; the message may
    // come from a streaming thread.
    gchar* source = GST_MESSAGE_SRC(msg) != nullptr ? gst_object_get_name(GST_MESSAGE_SRC(msg)) : nullptr;
    char text[sizeof GXG_ErrMsg];
    std::snprintf(text, sizeof text, "%s(%s) - Error: '%s'; Debug info: '%s'", prefix,
        source != nullptr ? source : "", error != nullptr ? error->message : "",
        debug != nullptr ? debug : "none");
    if (error != nullptr)
        g_error_free(error);
    g_free(debug);
    g_free(source);
    {
        std::lock_guard<std::mutex> lock(errMutex);
        std::memcpy(GXG_ErrMsg, text, sizeof text);
    }
    LogerCError(appTitle, -10, text);
    LogerCWriteLog();
}

void GXH_LogInfo(const char* fmt, ...)
{
    char text[10000];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    LogerCInfo(appTitle, text);
    LogerCWriteLog();
}

void GXH_Err_clear(void)
{
    std::lock_guard<std::mutex> lock(errMutex);
    GXG_ErrMsg[0] = '\0';
    GXG_ErrCod = 0;
}

GstFlowReturn on_appSink(GstElement* sink, gpointer /*data*/)
{
    // Pulled every time, so the sink never holds frames back from the
    // branch that feeds the virtual device.
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (isNeadCapture == 0) {
        if (sample != nullptr)
            gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    std::unique_lock<std::mutex> lock(frameMutex);
    if (isNeadCapture == 0) { // the caller gave up meanwhile
        lock.unlock();
        if (sample != nullptr)
            gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    auto finish = [&lock](int err) {
        FrameBuffErr = err;
        isNeadCapture = 0;
        frameCv.notify_all();
        lock.unlock();
    };

    if (isFrameBuffInit == 0) {
        if (sample == nullptr) {
            GXH_Error(-350, "Eror.Init appsink buffer. No sample.");
            finish(-350);
            return GST_FLOW_OK;
        }
        GstCaps* caps = gst_sample_get_caps(sample);
        if (caps == nullptr || gst_caps_get_size(caps) == 0) {
            gst_sample_unref(sample);
            GXH_Error(-401, "Eror.Init appsink buffer. No caps.");
            finish(-401);
            return GST_FLOW_OK;
        }
        const GstStructure* structure = gst_caps_get_structure(caps, 0);
        int w = width;
        int h = height;
        const gboolean haveWidth = gst_structure_get_int(structure, "width", &w);
        const gboolean haveHeight = gst_structure_get_int(structure, "height", &h);
        if (!haveWidth && !haveHeight) {
            gst_sample_unref(sample);
            finish(-402);
            return GST_FLOW_OK;
        }
        width = w;
        height = h;
        const int size = w * h * 3;
        FrameBuffLen = size;
        GXH_LogInfo("Make buffer for %ix%i image, buffer size:%i", w, h, size);
        // The previous pipeline's buffer is no longer read: this request
        // comes from the caller's next capture.
        frameStorage.reset(new unsigned char[static_cast<size_t>(size)]);
        FrameBuff = frameStorage.get();
        isFrameBuffInit = 1;
    }

    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer != nullptr) {
        const gsize size = gst_buffer_get_size(buffer);
        const int length
            = size < static_cast<gsize>(FrameBuffLen) ? static_cast<int>(size) : FrameBuffLen.load();
        curBuffLen
            = static_cast<int>(gst_buffer_extract(buffer, 0, FrameBuff.load(), static_cast<gsize>(length)));
        isFrameBuff = 1;
    } else {
        GXH_Error(-502, "No buffer");
        isFrameBuff = 0;
    }
    gst_sample_unref(sample);
    finish(0);
    return GST_FLOW_OK;
}

gboolean GXbus_callback(GstBus* /*bus*/, GstMessage* msg, gpointer /*data*/)
{
    switch (messageType(msg)) {
    case GST_MESSAGE_ERROR: {
        GXH_Err_Set("BUS", msg);
        std::lock_guard<std::mutex> lock(pipelineMutex);
        if (GXG_loop != nullptr)
            g_main_loop_quit(GXG_loop);
        break;
    }
    case GST_MESSAGE_EOS: {
        GXH_LogInfo("bus_callback. EOS");
        std::lock_guard<std::mutex> lock(pipelineMutex);
        if (GXG_loop != nullptr)
            g_main_loop_quit(GXG_loop);
        break;
    }
    default:
        return TRUE;
    }
    setNotInit();
    return TRUE;
}

} // extern "C"
