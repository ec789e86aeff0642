// SPDX-License-Identifier: MIT
// The multiply-add limit of one core: independent FMA chains at each vector width the CPU runs.
//
// Prints one JSON line: GMAC/s (fused multiply-adds of single floats per second
// of CPU time, medians of several runs) for AVX-512 and AVX2, 0 where absent.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double cpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

constexpr long kIterations = 20000000;
constexpr int kChains = 12; // more than FMA latency x units, so the units never wait (see FMA_CHAINS)

typedef float V16 __attribute__((vector_size(64)));
typedef float V8 __attribute__((vector_size(32)));

// The same chains at each width; a macro, since a template would not take the target.
// Named variables, not an array, so that every chain stays in a register.
#define FMA_CHAINS(NAME, V, TARGET)                                                                          \
    __attribute__((target(TARGET))) float NAME(float seed)                                                   \
    {                                                                                                        \
        const V a = V {} + 0.999999f, b = V {} + 1e-7f;                                                      \
        V a0 = V {} + (seed + 0), a1 = V {} + (seed + 1), a2 = V {} + (seed + 2), a3 = V {} + (seed + 3),    \
          a4 = V {} + (seed + 4), a5 = V {} + (seed + 5), a6 = V {} + (seed + 6), a7 = V {} + (seed + 7),    \
          a8 = V {} + (seed + 8), a9 = V {} + (seed + 9), a10 = V {} + (seed + 10),                          \
          a11 = V {} + (seed + 11);                                                                          \
        for (long n = 0; n < kIterations; ++n) {                                                             \
            a0 = a0 * a + b;                                                                                 \
            a1 = a1 * a + b;                                                                                 \
            a2 = a2 * a + b;                                                                                 \
            a3 = a3 * a + b;                                                                                 \
            a4 = a4 * a + b;                                                                                 \
            a5 = a5 * a + b;                                                                                 \
            a6 = a6 * a + b;                                                                                 \
            a7 = a7 * a + b;                                                                                 \
            a8 = a8 * a + b;                                                                                 \
            a9 = a9 * a + b;                                                                                 \
            a10 = a10 * a + b;                                                                               \
            a11 = a11 * a + b;                                                                               \
            asm volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5));                   \
            asm volatile("" : "+v"(a6), "+v"(a7), "+v"(a8), "+v"(a9), "+v"(a10), "+v"(a11));                 \
        }                                                                                                    \
        return (a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + a10 + a11)[0];                             \
    }

FMA_CHAINS(chains512, V16, "avx512f,fma")
FMA_CHAINS(chains256, V8, "avx2,fma")

template <typename F> double gmacs(F&& run, int lanes)
{
    std::vector<double> rates;
    volatile float sink = 0.f;
    for (int r = 0; r < 5; ++r) {
        const double start = cpuSeconds();
        sink = sink + run(static_cast<float>(r));
        rates.push_back(double(kIterations) * kChains * lanes / (cpuSeconds() - start) / 1e9);
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

} // namespace

int main()
{
    __builtin_cpu_init();
    const double avx512 = __builtin_cpu_supports("avx512f") ? gmacs(chains512, 16) : 0.0;
    const double avx2
        = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? gmacs(chains256, 8) : 0.0;
    std::printf("{\"avx512_gmacs\": %.1f, \"avx2_gmacs\": %.1f}\n", avx512, avx2);
    return 0;
}
