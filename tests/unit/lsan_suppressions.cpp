// SPDX-License-Identifier: MIT
// Allocations LeakSanitizer must not report: ones the libraries under GStreamer keep on purpose.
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
