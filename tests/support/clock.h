// The clocks of tests, tools and benches. Header only and free of Qt, so
// that even a probe that links nothing of ours can use it.
#pragma once

#include <cstdint>
#include <ctime>

// CLOCK_MONOTONIC in microseconds: the clock acmeter-sim stamps its
// request log with, so times taken here and there compare directly.
inline int64_t monotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// CPU time of this process, user and system, all threads, in seconds.
inline double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU time of the calling thread alone, in nanoseconds.
inline int64_t threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
