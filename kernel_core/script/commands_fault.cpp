// "fault KIND": makes the processor fault on purpose, so tests see the exception report
// (vector, error code, RIP, CR2, registers) the kernel prints before it stops.
#include "arch/cpu.h"
#include "lib/klib.h"
#include "script/script.h"

namespace {
int cmd_fault(script_context &ctx, int argc, char **argv)
{
    if (argc != 2)
        return -22;
    if (strcmp(argv[1], "page") == 0) {
        ctx.printf("fault: reading address 0x10\n");
        // Page 0 is unmapped once the entry's identity map is gone.
        volatile const u64 *p = reinterpret_cast<volatile const u64 *>(u64{0x10});
        return static_cast<int>(*p);
    }
    if (strcmp(argv[1], "opcode") == 0) {
        ctx.printf("fault: executing ud2\n");
        cpu::ud2();
    }
    return -22;
}
} // namespace

SCRIPT_COMMAND(script_cmd_fault, "fault", "page|opcode", cmd_fault);
