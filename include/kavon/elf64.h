// ELF-64 records read by the boot path and the build tools (System V ABI, ELF-64 object file
// format, and the x86-64 psABI for the relocation types).
#pragma once
#include <kavon/ktl/types.h>

namespace elf {

// These four bytes open ident; the class byte follows at ident[4] and the data encoding byte at
// ident[5].
inline constexpr u8 magic[4] = {0x7f, 'E', 'L', 'F'};
inline constexpr u8 class64 = 2;
inline constexpr u8 data_lsb = 1;
inline constexpr u16 et_exec = 2;
inline constexpr u16 et_rel = 1;
inline constexpr u16 em_x86_64 = 62;

inline constexpr u32 pt_load = 1;
inline constexpr u32 pt_note = 4;

inline constexpr u32 sht_symtab = 2;
inline constexpr u32 sht_rela = 4;
// Such a section takes up no bytes in the file although its size is set, so its offset and size
// must not be used to read contents.
inline constexpr u32 sht_nobits = 8;

inline constexpr u64 shf_alloc = 0x2;

// x86-64 relocation types the kernel core's link can leave behind.
inline constexpr u32 r_x86_64_none = 0;
inline constexpr u32 r_x86_64_64 = 1;
inline constexpr u32 r_x86_64_pc32 = 2;
inline constexpr u32 r_x86_64_gotpcrel = 9;
// Both 32-bit absolute types store four bytes, but this one needs a value that zero-extends to the
// full address and the next one a value that sign-extends to it.
inline constexpr u32 r_x86_64_32 = 10;
inline constexpr u32 r_x86_64_32s = 11;
inline constexpr u32 r_x86_64_pc64 = 24;
inline constexpr u32 r_x86_64_plt32 = 4;
inline constexpr u32 r_x86_64_gotpcrelx = 41;
inline constexpr u32 r_x86_64_rex_gotpcrelx = 42;

struct KAVON_PACKED header {
    u8 ident[16];
    u16 type;
    u16 machine;
    u32 version;
    u64 entry;
    u64 phoff;
    u64 shoff;
    u32 flags;
    u16 ehsize;
    u16 phentsize;
    u16 phnum;
    u16 shentsize;
    u16 shnum;
    u16 shstrndx;
};
static_assert(sizeof(header) == 64);
static_assert(__builtin_offsetof(header, entry) == 24);
static_assert(__builtin_offsetof(header, phoff) == 32);
static_assert(__builtin_offsetof(header, shoff) == 40);
static_assert(__builtin_offsetof(header, phnum) == 56);
static_assert(__builtin_offsetof(header, shnum) == 60);

struct KAVON_PACKED program_header {
    u32 type;
    u32 flags;
    u64 offset;
    u64 vaddr;
    u64 paddr;
    // filesz may be smaller than memsz; the bytes between them have no file contents and must read
    // as zero once loaded.
    u64 filesz;
    u64 memsz;
    u64 align;
};
static_assert(sizeof(program_header) == 56);
static_assert(__builtin_offsetof(program_header, offset) == 8);
static_assert(__builtin_offsetof(program_header, paddr) == 24);
static_assert(__builtin_offsetof(program_header, filesz) == 32);
static_assert(__builtin_offsetof(program_header, align) == 48);

struct KAVON_PACKED section_header {
    u32 name;
    u32 type;
    u64 flags;
    u64 addr;
    u64 offset;
    u64 size;
    // What link and info mean depends on type: for sht_rela, link is the index of the symbol table
    // and info the index of the section being relocated.
    u32 link;
    u32 info;
    u64 addralign;
    u64 entsize;
};
static_assert(sizeof(section_header) == 64);
static_assert(__builtin_offsetof(section_header, addr) == 16);
static_assert(__builtin_offsetof(section_header, info) == 44);

struct KAVON_PACKED symbol {
    u32 name;
    u8 info;
    u8 other;
    u16 shndx;
    u64 value;
    u64 size;
};
static_assert(sizeof(symbol) == 24);
static_assert(__builtin_offsetof(symbol, value) == 8);

struct KAVON_PACKED rela {
    u64 offset;
    u64 info;
    s64 addend;
};
static_assert(sizeof(rela) == 24);

// info packs two numbers and the cast keeps the low half: 0x0000000500000002 gives type 2
// (r_x86_64_pc32), while rela_symbol gives symbol index 5.
constexpr u32 rela_type(u64 info) { return static_cast<u32>(info); }
constexpr u32 rela_symbol(u64 info) { return static_cast<u32>(info >> 32); }

} // namespace elf
