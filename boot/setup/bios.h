// The BIOS call gateway: one register image in, one out, software interrupt in between.
#pragma once
#include <kavon/ktl/types.h>

// All registers for one BIOS call, in the order the gateway pushes and pops them (PUSHAL layout,
// then the segment registers, then EFLAGS).
struct KAVON_PACKED bios_register_set {
    union {
        struct {
            u32 edi, esi, ebp, esp_slot, ebx, edx, ecx, eax;
            u16 gs, fs, es, ds;
            u32 eflags;
        };
        struct {
            u16 di, hdi, si, hsi, bp, hbp, sp_slot, hsp, bx, hbx, dx, hdx, cx, hcx, ax, hax;
        };
        struct {
            u8 pad_[16];
            u8 bl, bh, hbl, hbh, dl, dh, hdl, hdh, cl, ch, hcl, hch, al, ah, hal, hah;
        };
    };
};
static_assert(sizeof(bios_register_set) == 44);
static_assert(__builtin_offsetof(bios_register_set, edi) == 0);
static_assert(__builtin_offsetof(bios_register_set, esi) == 4);
static_assert(__builtin_offsetof(bios_register_set, ebp) == 8);
static_assert(__builtin_offsetof(bios_register_set, esp_slot) == 12);
static_assert(__builtin_offsetof(bios_register_set, ebx) == 16);
static_assert(__builtin_offsetof(bios_register_set, edx) == 20);
static_assert(__builtin_offsetof(bios_register_set, ecx) == 24);
static_assert(__builtin_offsetof(bios_register_set, eax) == 28);
static_assert(__builtin_offsetof(bios_register_set, gs) == 32);
static_assert(__builtin_offsetof(bios_register_set, fs) == 34);
static_assert(__builtin_offsetof(bios_register_set, es) == 36);
static_assert(__builtin_offsetof(bios_register_set, ds) == 38);
static_assert(__builtin_offsetof(bios_register_set, eflags) == 40);
static_assert(__builtin_offsetof(bios_register_set, ax) == 28);
static_assert(__builtin_offsetof(bios_register_set, al) == 28);
static_assert(__builtin_offsetof(bios_register_set, ah) == 29);
static_assert(__builtin_offsetof(bios_register_set, bx) == 16);
static_assert(__builtin_offsetof(bios_register_set, bh) == 17);
static_assert(__builtin_offsetof(bios_register_set, cl) == 24);
static_assert(__builtin_offsetof(bios_register_set, ch) == 25);
static_assert(__builtin_offsetof(bios_register_set, dl) == 20);
static_assert(__builtin_offsetof(bios_register_set, dh) == 21);
static_assert(__builtin_offsetof(bios_register_set, si) == 4);

constexpr u32 EFLAGS_CF = 1u << 0;
constexpr u32 EFLAGS_ZF = 1u << 6;
constexpr u32 EFLAGS_IF = 1u << 9;

extern "C" {
// Executes INT intno with every register from *in; stores the registers as the BIOS left them in
// *out when out is not null. The caller's registers, FS, GS and flags come back unchanged.
void bios_call(u8 intno, const bios_register_set *in, bios_register_set *out);
// Starting record for every call: all zero, carry set (a service that does not touch the flags
// reads as failed), DS = ES = the setup segment, FS and GS as they are now.
void bios_register_set_init(bios_register_set *regs);
}

inline bool bios_carry(const bios_register_set &r) { return (r.eflags & EFLAGS_CF) != 0; }
