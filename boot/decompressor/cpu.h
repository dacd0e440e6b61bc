// The few processor operations the decompressor's logic needs, behind a seam so that the logic
// runs in host tests (cpu_x86.cpp holds the instructions; tests supply fakes).
#pragma once

// The spin-wait hint for busy polls.
void cpu_relax();
// Halts the processor for good: halts again after every wake-up, interrupt flag untouched.
[[noreturn]] void cpu_halt_forever();
