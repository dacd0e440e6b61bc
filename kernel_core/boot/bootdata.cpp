/*
 * Takes a private copy of the boot block, then follows the copy's own command-line address, so a
 * failed read costs only the command line.
 */
#include "boot/bootdata.h"
#include "lib/klib.h"

bool copy_bootdata_from(const boot_params &bp, boot_params &out, char (&cmdline)[COMMAND_LINE_SIZE],
                        const phys_access &mem)
{
    memcpy(&out, &bp, sizeof(out));
    sanitize_boot_params(&out);
    bool ok = true;
    u64 addr = boot_params_cmd_line_ptr(out);
    if (addr) {
        // The full size must be readable, however short the string is.
        const void *src = mem.get(addr, COMMAND_LINE_SIZE);
        if (src)
            memcpy(cmdline, src, COMMAND_LINE_SIZE);
        else
            ok = false;
    }
    // Whatever the source held, the copy is a string.
    cmdline[COMMAND_LINE_SIZE - 1] = 0;
    return ok;
}
