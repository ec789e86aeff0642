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
#include <glib-unix.h>

#include "config.h"
#include "devicepath.h"
#include "outputreaders.h"
#include "v4l2syscalls.h"

// decodebin passes raw frames on unchanged and decodes compressed ones, so
// the camera may offer any format: YUYV, NV12, MJPEG (with or without its
// Huffman tables) alike. Two valves keep the work to what someone wants.
// The one ahead of decodebin ("bmDecodeValve") shuts while nobody but this
// process holds the virtual camera open and no frame is asked for, so a
// camera's frames are then neither decoded nor converted. The one on the
// branch to this process ("bmValve") starts shut: a frame is converted and
// encoded only while one is asked for. Both let the stream's events through
// (caps, end of stream), and the frame branch's sink does not wait for a
// first frame before the pipeline counts as playing.
const char* GstLaunchInfo
    = "v4l2src device=%s ! valve name=bmDecodeValve drop=false drop-mode=forward-sticky-events ! decodebin ! "
      "tee name=t ! queue ! videoconvert ! video/x-raw,format=YUY2 ! v4l2sink name=bmOutput device=%s "
      "sync=false t. ! valve name=bmValve drop=true drop-mode=forward-sticky-events ! "
      "videoconvert ! avenc_mjpeg ! queue ! appsink name=bmVideo sync=false async=false";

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
// The valve named "bmValve" ahead of the conversion on the branch to this
// process (a reference of our own), or null when the description has none.
GstElement* GXG_valve = nullptr;
// The valve ahead of decodebin, "bmDecodeValve" (a reference of our own), or null.
GstElement* GXG_decodeValve = nullptr;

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

// The virtual camera's readers. The sink ("bmOutput") counts the frames it
// is handed; after its second the device streams (the first one set its
// format and queued it), so readers that open it later find it ready. Only
// then may the decode valve shut. The watch lives on the relay thread from
// the build to the end of the main loop; watchMutex guards it.
enum ReadersState : int { ReadersUnknown = 0, ReadersNone = 1, ReadersSome = 2 };
std::atomic<int> outputReaders { ReadersUnknown };
std::atomic<int> feedEveryFrame { 0 };
std::atomic<long> outputFrames { 0 };
std::mutex watchMutex;
std::unique_ptr<OutputReaders> readersWatch;
std::string readersPath;
GSource* readersSource = nullptr;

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
    GstElement* valve = nullptr;
    GstElement* decodeValve = nullptr;
    GstElement* pipeline = nullptr;
    {
        std::lock_guard<std::mutex> lock(pipelineMutex);
        GXG_appSink = nullptr;
        valve = GXG_valve;
        GXG_valve = nullptr;
        decodeValve = GXG_decodeValve;
        GXG_decodeValve = nullptr;
        pipeline = GXG_pipeLine;
        GXG_pipeLine = nullptr;
    }
    if (valve != nullptr)
        gst_object_unref(valve);
    if (decodeValve != nullptr)
        gst_object_unref(decodeValve);
    return pipeline;
}

// A new reference to the frame branch's valve, or null.
GstElement* refValve()
{
    std::lock_guard<std::mutex> lock(pipelineMutex);
    return GXG_valve != nullptr ? GST_ELEMENT(gst_object_ref(GXG_valve)) : nullptr;
}

// A new reference to the decode valve, or null.
GstElement* refDecodeValve()
{
    std::lock_guard<std::mutex> lock(pipelineMutex);
    return GXG_decodeValve != nullptr ? GST_ELEMENT(gst_object_ref(GXG_decodeValve)) : nullptr;
}

// 1 while the valve (a reference, released here) lets buffers through, 0
// while it drops them, -1 for no valve.
int isOpen(GstElement* valve)
{
    if (valve == nullptr)
        return -1;
    gboolean dropping = TRUE;
    g_object_get(G_OBJECT(valve), "drop", &dropping, nullptr);
    gst_object_unref(valve);
    return dropping ? 0 : 1;
}

void setDrop(GstElement* valve, bool drop)
{
    if (valve == nullptr)
        return;
    gboolean dropping = FALSE;
    g_object_get(G_OBJECT(valve), "drop", &dropping, nullptr);
    if ((dropping != FALSE) != drop)
        g_object_set(G_OBJECT(valve), "drop", drop ? TRUE : FALSE, nullptr);
    gst_object_unref(valve);
}

// Sets both valves from what is wanted now: the frame branch's while a frame
// is asked for; the decode valve also while the virtual camera may have a
// reader (or has not started streaming yet). Called with frameMutex held,
// right after the request flag or the readers changed, so that the valves
// always end in the state these ask for.
void followRequestWithValve()
{
    setDrop(refValve(), isNeadCapture == 0);
    const bool decodeWanted = isNeadCapture != 0 || outputFrames < 2 || outputReaders != ReadersNone;
    setDrop(refDecodeValve(), !decodeWanted);
}

// Counts the frames the virtual camera's sink is handed; the second one
// lets the decode valve follow the readers.
GstPadProbeReturn countOutputFrame(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer /*data*/)
{
    if (++outputFrames == 2) {
        std::lock_guard<std::mutex> lock(frameMutex);
        followRequestWithValve();
    }
    return GST_PAD_PROBE_OK;
}

// The watch's events: recount, and let the decode valve follow.
gboolean onOutputEvents(gint /*fd*/, GIOCondition /*condition*/, gpointer /*data*/)
{
    std::lock_guard<std::mutex> watchLock(watchMutex);
    if (readersWatch == nullptr)
        return G_SOURCE_REMOVE;
    // The sink's own handle is the one this process holds.
    const OutputReaders::Readers readers = readersWatch->update(1);
    const int state = readers == OutputReaders::Readers::Some ? ReadersSome
        : readers == OutputReaders::Readers::None             ? ReadersNone
                                                              : ReadersUnknown;
    if (outputReaders.exchange(state) != state) {
        if (state == ReadersUnknown)
            GXH_LogInfo(
                "Virtual camera %s: its readers can no longer be counted, its frames are decoded from now on",
                readersPath.c_str());
        else
            GXH_LogInfo("Virtual camera %s: %ld other handle(s) open, camera frames %s", readersPath.c_str(),
                readersWatch->openHandles() - 1, state == ReadersSome ? "decoded for it" : "not decoded");
    }
    std::lock_guard<std::mutex> lock(frameMutex);
    followRequestWithValve();
    return state == ReadersUnknown ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Ends the count; on the relay thread, once its main loop no longer runs.
void unwatchOutput()
{
    std::lock_guard<std::mutex> lock(watchMutex);
    if (readersSource != nullptr) {
        g_source_destroy(readersSource);
        g_source_unref(readersSource);
        readersSource = nullptr;
    }
    readersWatch.reset();
    readersPath.clear();
}

// Starts counting the virtual camera's readers, before the pipeline opens
// it. Where they cannot be counted, the decode valve stays open.
void watchOutput(const std::string& path)
{
    unwatchOutput(); // a watch a failed run left behind
    if (feedEveryFrame != 0) {
        GXH_LogInfo(
            "Virtual camera %s: every camera frame is decoded for it (Relay.FeedEveryFrame)", path.c_str());
        return;
    }
    // Only a video device is watched: the path comes from the settings.
    const std::string notVideo = notVideoDevice(path);
    if (!notVideo.empty()) {
        GXH_LogInfo(
            "Virtual camera %s: every camera frame is decoded for it (%s)", path.c_str(), notVideo.c_str());
        return;
    }
    auto watch = std::make_unique<OutputReaders>(path);
    if (watch->fd() < 0) {
        GXH_LogInfo("Virtual camera %s: every camera frame is decoded for it (%s)", path.c_str(),
            watch->error().c_str());
        return;
    }
    // After the watch began, so that an opener in between is counted.
    std::string detail;
    const OutputReaders::Probe probe = OutputReaders::probeLoopback(path, detail);
    if (probe != OutputReaders::Probe::Idle) {
        const char* why = probe == OutputReaders::Probe::HeldElsewhere ? "another program may hold it open"
            : probe == OutputReaders::Probe::NotLoopback               ? "not a loop-back device"
                                                                       : "it could not be asked";
        GXH_LogInfo("Virtual camera %s: every camera frame is decoded for it, %s (%s)", path.c_str(), why,
            detail.c_str());
        return;
    }
    GSource* source = g_unix_fd_source_new(watch->fd(), G_IO_IN);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(onOutputEvents)),
        nullptr, nullptr);
    std::lock_guard<std::mutex> lock(watchMutex);
    readersWatch = std::move(watch);
    readersPath = path;
    readersSource = source;
    g_source_attach(source, nullptr);
}

// Each turn of the valve sends a reconfigure event upstream, which would
// make the camera's source negotiate again, through the virtual camera's
// branch, a few times a minute for nothing: the caps are the same.
GstPadProbeReturn dropReconfigure(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer /*data*/)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    return event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE ? GST_PAD_PROBE_DROP
                                                                              : GST_PAD_PROBE_OK;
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
    unwatchOutput();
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
    GstElement* valve = GST_IS_BIN(pipeline) ? gst_bin_get_by_name(GST_BIN(pipeline), "bmValve") : nullptr;
    GstElement* decodeValve
        = GST_IS_BIN(pipeline) ? gst_bin_get_by_name(GST_BIN(pipeline), "bmDecodeValve") : nullptr;
    for (GstElement* each : { valve, decodeValve }) {
        if (each == nullptr)
            continue;
        if (GstPad* pad = gst_element_get_static_pad(each, "sink")) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, dropReconfigure, nullptr, nullptr);
            gst_object_unref(pad);
        }
    }
    outputReaders = ReadersUnknown;
    outputFrames = 0;
    if (GstElement* output
        = GST_IS_BIN(pipeline) ? gst_bin_get_by_name(GST_BIN(pipeline), "bmOutput") : nullptr) {
        if (GstPad* pad = gst_element_get_static_pad(output, "sink")) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countOutputFrame, nullptr, nullptr);
            gst_object_unref(pad);
        }
        gchar* device = nullptr;
        if (decodeValve != nullptr
            && g_object_class_find_property(G_OBJECT_GET_CLASS(output), "device") != nullptr)
            g_object_get(G_OBJECT(output), "device", &device, nullptr);
        if (device != nullptr)
            watchOutput(device);
        g_free(device);
        gst_object_unref(output);
    }
    if (sink != nullptr) {
        // Connected before the pipeline first plays: a frame that reached the
        // sink unannounced would stay queued, stale for every later request
        // and holding up the end of stream.
        g_object_set(G_OBJECT(sink), "emit-signals", TRUE, nullptr);
        g_signal_connect(sink, "new-sample", G_CALLBACK(on_appSink), nullptr);
        // The pipeline holds the sink; the pointer kept in GXG_appSink is
        // only valid while the pipeline lives.
        gst_object_unref(sink);
    }
    {
        std::lock_guard<std::mutex> lock(pipelineMutex);
        GXG_pipeLine = pipeline;
        GXG_appSink = sink;
        GXG_valve = valve;
        GXG_decodeValve = decodeValve;
    }
    {
        // A request may have come before the pipeline existed.
        std::lock_guard<std::mutex> lock(frameMutex);
        followRequestWithValve();
    }

    GstStateChangeReturn result = gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (result == GST_STATE_CHANGE_FAILURE) {
        GXH_Error(-302, "Error in Gstreamer: Not Set PLAYING");
        return abandonBuild(loop, -302);
    }
    if (result == GST_STATE_CHANGE_NO_PREROLL) {
        return abandonBuild(loop, -352);
    }
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        GXH_Error(-301, "Error in Gstreamer: Not Set PAUSED");
        return abandonBuild(loop, -301);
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
    unwatchOutput();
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
        followRequestWithValve();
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
    followRequestWithValve();
    return isInit == 0 ? -1 : -2;
}

int GXH_isFrameBranchOpen(void)
{
    return isOpen(refValve());
}

int GXH_setFeedEveryFrame(int on)
{
    feedEveryFrame = on != 0 ? 1 : 0;
    return 0;
}

int GXH_isDecoding(void)
{
    return isOpen(refDecodeValve());
}

long GXH_getOutputFrames(void)
{
    return outputFrames;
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
    std::unique_lock<std::mutex> lock(frameMutex);
    if (isNeadCapture == 0) { // a frame still on its way, or the caller gave up meanwhile
        followRequestWithValve();
        lock.unlock();
        if (sample != nullptr)
            gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    auto finish = [&lock](int err) {
        FrameBuffErr = err;
        isNeadCapture = 0;
        followRequestWithValve();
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
