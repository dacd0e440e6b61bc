/*
 * Keeps messages in a fixed array, each at its sequence number modulo LOG_RECORDS, so message 256
 * overwrites message 0.
 */
#include "log/log_ring.h"
#include "lib/klib.h"

void log_ring::add(int level, u64 ms, const char *text, size_t len)
{
    if (len && text[len - 1] == '\n')
        len--;
    if (len > LOG_TEXT_MAX)
        len = LOG_TEXT_MAX;
    log_record &r = records_[next_ % LOG_RECORDS];
    r.seq = next_;
    r.ms = ms;
    r.level = static_cast<u8>(level);
    r.len = static_cast<u16>(len);
    memcpy(r.text, text, len);
    next_++;
}

bool log_ring::read(u64 from, int max_level, log_record &out) const
{
    // A reader that fell behind skips to the oldest kept record: after 300 messages, from = 10
    // becomes 44.
    for (u64 seq = from < first_seq() ? first_seq() : from; seq < next_; seq++) {
        const log_record &r = records_[seq % LOG_RECORDS];
        if (r.level <= max_level) {
            out = r;
            return true;
        }
    }
    return false;
}
