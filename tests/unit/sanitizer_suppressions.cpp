// SPDX-License-Identifier: MIT
// Reports the sanitizers must not make about libraries we call but do not own.
//
// GLib allocates its quark table (16 KiB) when it is loaded and, once
// GStreamer's plugins have registered more quarks than fit, replaces it with
// a larger one and keeps the first on purpose (readers take no lock).
// LeakSanitizer sees that block as lost. GLib is built without frame
// pointers, so the recorded stack ends in g_malloc and only the library can
// be named; our own allocations (new, malloc) stay checked.
//
// libsrt, loaded with the libav plugin (JPEG encoder), allocates a block in
// its static initialisation that it never frees.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libglib-2.0.so\n"
           "leak:libsrt-gnutls.so\n";
}

// GDAL, loaded with OpenCV's image codecs, takes two of its internal locks in
// both orders while it initialises; it does so on one thread only.
//
// decodebin (libgstplayback) takes its own lock and then a pad's from its
// streaming thread, while a state change to NULL takes them the other way
// round; GStreamer stops the streaming threads before that change takes the
// second lock, so the two never meet.
//
// GLib, GStreamer and libav are not instrumented and hand messages, samples
// and buffers between their threads with futexes ThreadSanitizer cannot see.
// The memory functions they call (allocation, copy, free) then look
// unordered with each other across threads. ThreadSanitizer's stacks hold
// only instrumented code and the direct callers of intercepted functions, so
// these libraries appear in a stack only where they touched the memory
// themselves; our own state (flags, frame buffer, pipeline pointers) is
// touched by our code alone and keeps its checks. A longer history lets the
// other side of such a pair be restored, and so be matched.
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:libgdal.so\n"
           "deadlock:libgstplayback.so\n"
           "race:libglib-2.0.so\n"
           "race:libgstreamer-1.0.so\n"
           "race:libavutil.so\n"
           "race:libavcodec.so\n";
}

extern "C" const char* __tsan_default_options();

extern "C" const char* __tsan_default_options()
{
    return "history_size=7";
}
