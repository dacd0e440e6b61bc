// Code sites the kernel core patches at load time: alternative instructions, patchable branches
// of debug-message sites, lock-prefixed instructions, static calls. Each macro emits the code and
// its record in the section the loader reads. Only code that needs a patch site includes this.
#pragma once
#include <kavon/ktl/types.h>
#include <kavon/module/records.h>

// ---- Lock-prefixed instructions: each one's address goes to .smp_locks.
#define LOCK_PREFIX                                                                                \
    ".pushsection .smp_locks,\"a\"\n\t.balign 4\n\t.long 671f - .\n\t.popsection\n671:\n\tlock; "

namespace kavon::patch {

// Atomic bit operations on an unsigned long word, the lock prefix listed for the loader.
inline void set_bit(unsigned nr, volatile unsigned long *word)
{
    asm volatile(LOCK_PREFIX "btsq %1, %0" : "+m"(*word) : "Ir"(u64(nr)) : "memory");
}
inline void clear_bit(unsigned nr, volatile unsigned long *word)
{
    asm volatile(LOCK_PREFIX "btrq %1, %0" : "+m"(*word) : "Ir"(u64(nr)) : "memory");
}
inline bool test_and_set_bit(unsigned nr, volatile unsigned long *word)
{
    bool old;
    asm volatile(LOCK_PREFIX "btsq %2, %0" : "+m"(*word), "=@ccc"(old) : "Ir"(u64(nr)) : "memory");
    return old;
}
inline bool test_and_clear_bit(unsigned nr, volatile unsigned long *word)
{
    bool old;
    asm volatile(LOCK_PREFIX "btrq %2, %0" : "+m"(*word), "=@ccc"(old) : "Ir"(u64(nr)) : "memory");
    return old;
}

} // namespace kavon::patch

// ---- Alternative instructions: the original at 661, each replacement in .altinstr_replacement,
// one alt_instr record per replacement (feature number and flags are the patching code's).
#define KAVON_ALT_RECORD(num, feature, flags)                                                      \
    "\t.long 661b - .\n\t.long 6" #num "1f - .\n\t.word " #feature "\n\t.word " #flags             \
    "\n\t.byte 662b - 661b\n\t.byte 6" #num "2f - 6" #num "1f\n"
#define ALTERNATIVE_2(oldinstr, newinstr1, feature1, flags1, newinstr2, feature2, flags2)          \
    "661:\n\t" oldinstr "\n662:\n"                                                                 \
    ".pushsection .altinstructions,\"a\"\n" KAVON_ALT_RECORD(6, feature1, flags1)                  \
        KAVON_ALT_RECORD(7, feature2, flags2) ".popsection\n"                                      \
    ".pushsection .altinstr_replacement,\"ax\"\n"                                                  \
    "661:\n\t" newinstr1 "\n662:\n671:\n\t" newinstr2 "\n672:\n"                                   \
    ".popsection\n"
// The replacement labels above reuse 661/662 inside .altinstr_replacement; numbered forward
// references (6x1f) pick the replacement's own labels.

// ---- Patchable branches. A site is a 5-byte no-operation the kernel core turns into a jump to
// the branch target when the key is switched on; its jump_entry goes to __jump_table with the key
// as a 64-bit self-relative address carrying JUMP_ENTRY_KEY_BRANCH in its low bits.
#define KAVON_JUMP_ENTRY_ASM                                                                       \
    "1:\n\t.byte 0x0f,0x1f,0x44,0x00,0x00\n\t"                                                     \
    ".pushsection __jump_table,\"aw\"\n\t.balign 8\n\t"                                            \
    ".long 1b - .\n\t.long %l[l_yes] - .\n\t.quad %c0 + %c1 - .\n\t.popsection"

[[gnu::always_inline]] inline bool static_branch_unlikely(static_key *key)
{
    asm goto(KAVON_JUMP_ENTRY_ASM
             :
             : "i"(key), "i"(kavon::module_abi::JUMP_ENTRY_KEY_BRANCH)
             :
             : l_yes);
    return false;
l_yes:
    return true;
}

// ---- Debug-message sites: a _ddebug descriptor in __dyndbg and a patchable branch on its key.
// `call` is the debug-message service and its arguments after the descriptor.
#define KAVON_DDEBUG_DESCRIPTOR(var, fmt)                                                          \
    [[gnu::used, gnu::section("__dyndbg"), gnu::aligned(8)]] static _ddebug var = {               \
        KAVON_MODNAME, __func__, KAVON_MODFILE, fmt,                                               \
        kavon::module_abi::ddebug_bits(__LINE__, kavon::module_abi::DDEBUG_CLASS_DEFAULT, 0), 0,   \
        {0, 0, 0}}
#define KAVON_DYNAMIC_DEBUG(service, dev, fmt, ...)                                                \
    do {                                                                                           \
        KAVON_DDEBUG_DESCRIPTOR(kavon_ddebug_site, fmt);                                           \
        if (static_branch_unlikely(&kavon_ddebug_site.key))                                       \
            service(&kavon_ddebug_site, dev, fmt, ##__VA_ARGS__);                                  \
    } while (0)

// ---- Static calls: a direct call to the trampoline __SCT__<name>. The module build lists every
// such call in .static_call_sites (site and trampoline, both self-relative).
#define static_call(name) (__SCT__##name)
