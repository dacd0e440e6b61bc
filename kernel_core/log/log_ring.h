// The kernel log's ring: the newest messages with their level and time, oldest dropped first when
// it is full. Not locked: callers keep interrupts off around each call (printk does), which on
// this one-processor kernel makes every call atomic against interrupt handlers that log.
#pragma once
#include <kavon/ktl/types.h>

inline constexpr size_t LOG_TEXT_MAX = 200; // a longer message is kept cut to this length
inline constexpr size_t LOG_RECORDS = 256;

struct log_record {
    u64 seq; // numbers every message ever added, from 0
    u64 ms;  // time since boot
    u8 level;
    u16 len;
    char text[LOG_TEXT_MAX]; // without the message's closing line feed; not terminated
};

class log_ring {
public:
    void add(int level, u64 ms, const char *text, size_t len);
    // Copies the first kept record numbered from `from` on whose level is at most max_level;
    // false when there is none.
    bool read(u64 from, int max_level, log_record &out) const;
    // The number the next message gets; the records kept are [first_seq(), next_seq()).
    u64 next_seq() const { return next_; }
    u64 first_seq() const { return next_ > LOG_RECORDS ? next_ - LOG_RECORDS : 0; }

private:
    log_record records_[LOG_RECORDS] = {};
    u64 next_ = 0;
};
