// The paravirtual operation table. The C2 port core disables and enables local interrupts
// through the `irq` group's entries; those call sites are listed as alternatives for patching.
#pragma once
#include <kavon/ktl/types.h>

extern "C" {

struct pv_irq_ops {
    unsigned long (*save_fl)(void);
    void (*irq_disable)(void);
    void (*irq_enable)(void);
};

struct paravirt_patch_template {
    pv_irq_ops irq;
};

extern paravirt_patch_template pv_ops;

} // extern "C"

inline constexpr size_t PV_IRQ_DISABLE_OFFSET = __builtin_offsetof(paravirt_patch_template, irq.irq_disable);
inline constexpr size_t PV_IRQ_ENABLE_OFFSET = __builtin_offsetof(paravirt_patch_template, irq.irq_enable);

// The two alternatives of each such site (feature number, flags), as the patching code reads
// them: a direct call in place of the indirect one, and the single native instruction.
inline constexpr u16 ALT_PV_CALL_FEATURE = 0x0075;
inline constexpr u16 ALT_PV_CALL_FLAGS = 2;
inline constexpr u16 ALT_PV_NATIVE_FEATURE = 0x0110;
inline constexpr u16 ALT_PV_NATIVE_FLAGS = 1;

#ifdef KAVON_MODNAME
#include <kavon/module/patching.h>

// Local interrupts off and on through pv_ops: a 6-byte indirect call the loader may patch into a
// direct call or into the single native instruction. The routines keep every register but the
// ones listed (the caller-saved set of the calling convention).
#define KAVON_PV_IRQ_SITE(offset, native)                                                          \
    asm volatile(ALTERNATIVE_2("call *pv_ops+%c[off](%%rip)", "call BUG_func", %c[f1], %c[fl1],    \
                               native, %c[f2], %c[fl2])                                            \
                 :                                                                                 \
                 : [off] "i"(offset), [f1] "i"(ALT_PV_CALL_FEATURE), [fl1] "i"(ALT_PV_CALL_FLAGS), \
                   [f2] "i"(ALT_PV_NATIVE_FEATURE), [fl2] "i"(ALT_PV_NATIVE_FLAGS)                 \
                 : "memory", "cc", "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11")
inline void local_irq_disable() { KAVON_PV_IRQ_SITE(PV_IRQ_DISABLE_OFFSET, "cli"); }
inline void local_irq_enable() { KAVON_PV_IRQ_SITE(PV_IRQ_ENABLE_OFFSET, "sti"); }
#endif
