// "dmesg [LEVEL]": prints the kept log, oldest first, as the console shows it; with a level only
// the messages of that level and the more urgent ones.
#include "lib/klib.h"
#include "log/log_ring.h"
#include "log/printk.h"
#include "script/script.h"

namespace {
int cmd_dmesg(script_context &ctx, int argc, char **argv)
{
    int max_level = 7;
    if (argc > 2)
        return -22;
    if (argc == 2) {
        if (argv[1][0] < '0' || argv[1][0] > '7' || argv[1][1])
            return -22;
        max_level = argv[1][0] - '0';
    }
    // Up to what is there now: the lines printed here are not messages, but a message logged
    // meanwhile (an interrupt's) would otherwise keep this going.
    u64 end = log_next_seq();
    log_record r;
    for (u64 seq = 0; log_read(seq, max_level, r) && r.seq < end; seq = r.seq + 1)
        ctx.printf("[%5lu.%03lu] %s: %.*s\n", r.ms / 1000, r.ms % 1000, log_level_tag(r.level),
                   int(r.len), r.text);
    return 0;
}
} // namespace

SCRIPT_COMMAND(script_cmd_dmesg, "dmesg", "[LEVEL]", cmd_dmesg);
