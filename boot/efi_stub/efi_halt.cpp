// Processor seam of the stub: the endless halt.
#include "efi_call.h"

extern "C" void efi_halt(void)
{
    for (;;)
        asm volatile("hlt");
}
