// SPDX-License-Identifier: MIT
// ThreadSanitizer suppressions built into the unit test binary, for faults outside this project.

// OpenCV's image decoders register GDAL's drivers once, on the first decode;
// GDAL takes two of its own mutexes in both orders while doing so, on that one
// thread. Nothing of ours holds a lock there.
extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:libgdal.so\n";
}
