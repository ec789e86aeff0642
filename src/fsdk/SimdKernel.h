// SPDX-License-Identifier: MIT
// FSDK_KERNEL: marks a hot loop to be built twice, for the baseline CPU and for AVX2 with FMA.
#pragma once

// The engine's own network layers spend their time in a few flat loops. Built
// for the baseline x86-64 instruction set those run at half of what AVX2 with
// FMA gives, so on x86-64 they are also built for that level, and the loader
// picks the build the CPU can run. Elsewhere they are plain functions.
//
// Under ThreadSanitizer they are plain functions too (its instrumentation of
// the loader's choosing function runs before its own start and crashes the
// process), and they are left uninstrumented, as OpenCV's own kernels are:
// they only touch the calling network's private buffers, and instrumented they
// made a frame five times slower (0.62 s against 0.12 s), which a busy machine
// pushed past the end-to-end tests' bounds.
#if defined(__SANITIZE_THREAD__)
#define FSDK_KERNEL __attribute__((no_sanitize("thread")))
#elif defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define FSDK_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
#endif
#ifndef FSDK_KERNEL
#define FSDK_KERNEL
#endif
