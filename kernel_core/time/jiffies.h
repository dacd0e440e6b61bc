// The tick counter and the tick rate. The rate is part of the module interface: modules convert
// time-outs to ticks with it (include/kavon/hz.h).
#pragma once
#include <kavon/hz.h>
#include <kavon/ktl/types.h>

extern "C" volatile unsigned long jiffies;

inline u64 jiffies_to_msecs(u64 j) { return j * 1000 / HZ; }
inline u64 msecs_to_jiffies(u64 ms) { return (ms * HZ + 999) / 1000; }
// Wrap-safe "a is after b".
inline bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
