// Records of the module file format: what a module file carries and the loader reads. One
// definition each, shared by the kernel core, the modules and the host tools that build and check
// module files. Every record here has a fixed layout; offsets and widths are part of the format.
#pragma once
#include <kavon/ktl/types.h>

namespace kavon::module_abi {
inline constexpr size_t module_name_len = 56;
} // namespace kavon::module_abi

extern "C" {

// Module states as the loader keeps them in the record.
enum module_state : u32 {
    MODULE_STATE_LIVE = 0,
    MODULE_STATE_COMING = 1,   // init routine running
    MODULE_STATE_GOING = 2,    // being removed, or init failed
    MODULE_STATE_UNFORMED = 3, // being loaded; lookups skip it
};

// The module record (section .gnu.linkonce.this_module). A module file fills only `name`, `init`
// and `exit`; every other byte is 0 in the file and belongs to the loader, which carves its own
// fields out of the loader areas at fixed offsets. The size and the placed offsets must equal the
// kernel core's record exactly: they are what the CRC of `module_layout` stands for.
struct module {
    u8 loader_area_head[0x18];
    char name[kavon::module_abi::module_name_len];
    u8 loader_area_mid[0x138 - 0x50];
    int (*init)(void);
    u8 loader_area_core[0x4b0 - 0x140];
    void (*exit)(void);
    u8 loader_area_tail[1280 - 0x4b8];
} KAVON_PACKED KAVON_ALIGNED(64);
static_assert(sizeof(module) == 1280);
static_assert(__builtin_offsetof(module, name) == 0x18);
static_assert(__builtin_offsetof(module, init) == 0x138);
static_assert(__builtin_offsetof(module, exit) == 0x4b0);

// One imported name and the CRC of its type signature (section __versions). The CRC is 32 bits
// kept in a 64-bit field whose high half is 0; the loader compares the whole field.
struct modversion_info {
    u64 crc;
    char name[kavon::module_abi::module_name_len];
} KAVON_PACKED;
static_assert(sizeof(modversion_info) == 64);
static_assert(__builtin_offsetof(modversion_info, crc) == 0);
static_assert(__builtin_offsetof(modversion_info, name) == 8);

struct kernel_param;

// Operations of one parameter type. Not a file record: the loader and the kernel core use it.
struct kernel_param_ops {
    u32 flags;
    int (*set)(const char *value, const kernel_param *kp);
    int (*get)(char *buffer, const kernel_param *kp);
    void (*free)(void *arg);
};

// One module parameter (section __param). Every address is an absolute (64-bit) relocation.
struct kernel_param {
    const char *name;
    module *mod;
    const kernel_param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    u8 padding[4];
    void *arg;
} KAVON_PACKED;
static_assert(sizeof(kernel_param) == 40);
static_assert(__builtin_offsetof(kernel_param, name) == 0);
static_assert(__builtin_offsetof(kernel_param, mod) == 8);
static_assert(__builtin_offsetof(kernel_param, ops) == 16);
static_assert(__builtin_offsetof(kernel_param, perm) == 24);
static_assert(__builtin_offsetof(kernel_param, level) == 26);
static_assert(__builtin_offsetof(kernel_param, flags) == 27);
static_assert(__builtin_offsetof(kernel_param, arg) == 32);

// One exported name (section __ksymtab): each field is the distance from itself to its target.
struct kernel_symbol {
    s32 value_offset;
    s32 name_offset;
    s32 namespace_offset;
} KAVON_PACKED;
static_assert(sizeof(kernel_symbol) == 12);
static_assert(__builtin_offsetof(kernel_symbol, value_offset) == 0);
static_assert(__builtin_offsetof(kernel_symbol, name_offset) == 4);
static_assert(__builtin_offsetof(kernel_symbol, namespace_offset) == 8);

// One alternative instruction (section .altinstructions); both offsets are self-relative.
struct alt_instr {
    s32 instr_offset;
    s32 repl_offset;
    u16 cpuid;
    u16 flags;
    u8 instrlen;
    u8 replacementlen;
} KAVON_PACKED;
static_assert(sizeof(alt_instr) == 14);
static_assert(__builtin_offsetof(alt_instr, instr_offset) == 0);
static_assert(__builtin_offsetof(alt_instr, repl_offset) == 4);
static_assert(__builtin_offsetof(alt_instr, cpuid) == 8);
static_assert(__builtin_offsetof(alt_instr, flags) == 10);
static_assert(__builtin_offsetof(alt_instr, instrlen) == 12);
static_assert(__builtin_offsetof(alt_instr, replacementlen) == 13);

// A patchable branch's switch. `entries` belongs to the kernel core's patching code.
struct static_key {
    s32 enabled;
    u32 reserved;
    u64 entries;
} KAVON_PACKED;
static_assert(sizeof(static_key) == 16);

// One patchable branch (section __jump_table): self-relative code, target and key; the key's low
// two bits are flags.
struct jump_entry {
    s32 code;
    s32 target;
    s64 key;
} KAVON_PACKED;
static_assert(sizeof(jump_entry) == 16);
static_assert(__builtin_offsetof(jump_entry, code) == 0);
static_assert(__builtin_offsetof(jump_entry, target) == 4);
static_assert(__builtin_offsetof(jump_entry, key) == 8);

// One debug-message descriptor (section __dyndbg). `bits` packs lineno (18 bits), class_id (6)
// and flags (8), low bits first.
struct _ddebug {
    const char *modname;
    const char *function;
    const char *filename;
    const char *format;
    u32 bits;
    u32 padding;
    static_key key;
} KAVON_PACKED;
static_assert(sizeof(_ddebug) == 56);
static_assert(__builtin_offsetof(_ddebug, modname) == 0);
static_assert(__builtin_offsetof(_ddebug, function) == 8);
static_assert(__builtin_offsetof(_ddebug, filename) == 16);
static_assert(__builtin_offsetof(_ddebug, format) == 24);
static_assert(__builtin_offsetof(_ddebug, bits) == 32);
static_assert(__builtin_offsetof(_ddebug, key) == 40);

// One static call site (section .static_call_sites): both fields self-relative.
struct static_call_site {
    s32 addr;
    s32 key;
} KAVON_PACKED;
static_assert(sizeof(static_call_site) == 8);
static_assert(__builtin_offsetof(static_call_site, key) == 4);

// One stack-unwind entry (section .orc_unwind, parallel to the s32 addresses of .orc_unwind_ip).
// `regs` holds sp_reg in its low nibble and bp_reg in its high one; `type_signal` holds type in
// bits 0-2 and signal in bit 3.
struct orc_entry {
    s16 sp_offset;
    s16 bp_offset;
    u8 regs;
    u8 type_signal;
} KAVON_PACKED;
static_assert(sizeof(orc_entry) == 6);
static_assert(__builtin_offsetof(orc_entry, sp_offset) == 0);
static_assert(__builtin_offsetof(orc_entry, bp_offset) == 2);
static_assert(__builtin_offsetof(orc_entry, regs) == 4);
static_assert(__builtin_offsetof(orc_entry, type_signal) == 5);

// The trailer record in front of the signature marker. `sig_len` is big-endian.
struct module_signature {
    u8 algo;
    u8 hash;
    u8 id_type;
    u8 signer_len;
    u8 key_id_len;
    u8 __pad[3];
    u8 sig_len_be[4];
} KAVON_PACKED;
static_assert(sizeof(module_signature) == 12);
static_assert(__builtin_offsetof(module_signature, id_type) == 2);
static_assert(__builtin_offsetof(module_signature, key_id_len) == 4);
static_assert(__builtin_offsetof(module_signature, sig_len_be) == 8);

} // extern "C"

namespace kavon::module_abi {

inline constexpr u8 PKEY_ID_PKCS7 = 2;

// Low bits of jump_entry::key.
inline constexpr u64 JUMP_ENTRY_KEY_FLAGS_MASK = 3;
inline constexpr u64 JUMP_ENTRY_KEY_BRANCH = 2; // the flag every debug-message site carries

// The text that ends every signed module file, line feed included (no NUL).
inline constexpr char signature_marker[] = "~Module signature appended~\n";
inline constexpr size_t signature_marker_len = sizeof(signature_marker) - 1;
static_assert(signature_marker_len == 28);

constexpr u32 module_signature_sig_len(const module_signature &s)
{
    return u32(s.sig_len_be[0]) << 24 | u32(s.sig_len_be[1]) << 16 | u32(s.sig_len_be[2]) << 8 |
           u32(s.sig_len_be[3]);
}

// _ddebug::bits
inline constexpr u32 DDEBUG_CLASS_DEFAULT = 63;
constexpr u32 ddebug_bits(u32 lineno, u32 class_id, u32 flags)
{
    return (lineno & 0x3ffff) | (class_id & 0x3f) << 18 | (flags & 0xff) << 24;
}
constexpr u32 ddebug_lineno(u32 bits) { return bits & 0x3ffff; }
constexpr u32 ddebug_class_id(u32 bits) { return bits >> 18 & 0x3f; }
constexpr u32 ddebug_flags(u32 bits) { return bits >> 24; }

// orc_entry fields
constexpr u8 orc_regs(u8 sp_reg, u8 bp_reg) { return u8((sp_reg & 0xf) | (bp_reg & 0xf) << 4); }
constexpr u8 orc_type_signal(u8 type, bool signal) { return u8((type & 7) | (signal ? 8 : 0)); }

// Register and frame kinds of orc_entry, as the kernel core's unwinder reads them.
enum orc_reg : u8 {
    ORC_REG_UNDEFINED = 0,
    ORC_REG_SP = 1,
    ORC_REG_BP = 2,
    ORC_REG_PREV_SP = 3,
};
enum orc_type : u8 {
    ORC_TYPE_UNDEFINED = 0,
    ORC_TYPE_END_OF_STACK = 1,
    ORC_TYPE_CALL = 2,
};

// Size of the hash in .orc_header.
inline constexpr size_t orc_header_len = 20;

} // namespace kavon::module_abi
