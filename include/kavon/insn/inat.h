// Opcode attributes of the x86 instruction decoder: the bit layout of an attribute word and the
// lookups over the generated tables. The tables themselves are built from boot/lib/insn/opcode_map.txt.
#pragma once
#include <kavon/bootlib/linkage.h>
#include <kavon/ktl/types.h>

using insn_attr_t = u32;
using insn_byte_t = u8;
using insn_value_t = s32;

// Prefix ids (bits 0-4). Ids 1-11 are the legacy prefixes; only 1-3 select table variants.
inline constexpr insn_attr_t INAT_PFX_OPNDSZ = 1; // 0x66
inline constexpr insn_attr_t INAT_PFX_REPE = 2;   // 0xF3
inline constexpr insn_attr_t INAT_PFX_REPNE = 3;  // 0xF2
inline constexpr insn_attr_t INAT_PFX_LOCK = 4;   // 0xF0
inline constexpr insn_attr_t INAT_PFX_CS = 5;
inline constexpr insn_attr_t INAT_PFX_DS = 6;
inline constexpr insn_attr_t INAT_PFX_ES = 7;
inline constexpr insn_attr_t INAT_PFX_FS = 8;
inline constexpr insn_attr_t INAT_PFX_GS = 9;
inline constexpr insn_attr_t INAT_PFX_SS = 10;
inline constexpr insn_attr_t INAT_PFX_ADDRSZ = 11; // 0x67
// Ids from here on lie above INAT_LGCPFX_MAX, which lets inat_is_legacy_prefix tell the two kinds
// apart by range alone; a new legacy id would have to stay within that bound.
inline constexpr insn_attr_t INAT_PFX_REX = 12;
inline constexpr insn_attr_t INAT_PFX_VEX2 = 13;
inline constexpr insn_attr_t INAT_PFX_VEX3 = 14;
inline constexpr insn_attr_t INAT_PFX_EVEX = 15;
inline constexpr insn_attr_t INAT_PFX_REX2 = 16;
// Highest id that selects a table variant; with 0 for no such prefix, it gives the variant arrays
// below four columns.
inline constexpr insn_attr_t INAT_LSTPFX_MAX = 3;
inline constexpr insn_attr_t INAT_LGCPFX_MAX = 11;

inline constexpr insn_attr_t INAT_PFX_MASK = 0x1F;
inline constexpr int INAT_ESC_OFFS = 5;
// Two bits, so escape ids run from 0 to 3, the range INAT_ESC_MAX sizes the table array for.
inline constexpr insn_attr_t INAT_ESC_MASK = 0x3u << INAT_ESC_OFFS;
inline constexpr int INAT_GRP_OFFS = 7;
inline constexpr insn_attr_t INAT_GRP_MASK = 0x1Fu << INAT_GRP_OFFS;
inline constexpr int INAT_IMM_OFFS = 12;
inline constexpr insn_attr_t INAT_IMM_MASK = 0x7u << INAT_IMM_OFFS;

// Immediate types (bits 12-14).
inline constexpr insn_attr_t INAT_IMM_BYTE = 1;
inline constexpr insn_attr_t INAT_IMM_WORD = 2;
// These are type codes, not byte counts: code 3 is a four-byte immediate and code 4 an eight-byte
// one.
inline constexpr insn_attr_t INAT_IMM_DWORD = 3;
inline constexpr insn_attr_t INAT_IMM_QWORD = 4;
inline constexpr insn_attr_t INAT_IMM_PTR = 5;     // offset of the operand size, then a selector
inline constexpr insn_attr_t INAT_IMM_VWORD32 = 6; // operand size, at most four bytes
inline constexpr insn_attr_t INAT_IMM_VWORD = 7;   // full operand size

// From here on each property has its own bit above the immediate field, so they can be combined
// and tested without shifting.
inline constexpr insn_attr_t INAT_MODRM = 1u << 15;
inline constexpr insn_attr_t INAT_FORCE64 = 1u << 16;
inline constexpr insn_attr_t INAT_SCNDIMM = 1u << 17;
inline constexpr insn_attr_t INAT_MOFFSET = 1u << 18;
inline constexpr insn_attr_t INAT_VARIANT = 1u << 19;
inline constexpr insn_attr_t INAT_VEXOK = 1u << 20;
inline constexpr insn_attr_t INAT_VEXONLY = 1u << 21;
inline constexpr insn_attr_t INAT_EVEXONLY = 1u << 22;
// Carried on a few entries (port I/O through DX, moffs moves, RDTSC); the decoder never looks at it.
inline constexpr insn_attr_t INAT_MARK23 = 1u << 23;
inline constexpr insn_attr_t INAT_OSZ16 = 1u << 25; // W clear and pp 1: two-byte operands

// One entry for each value of the three-bit reg field of ModRM, which picks the instruction within
// an opcode group.
inline constexpr int INAT_GROUP_TABLE_SIZE = 8;
inline constexpr int INAT_ESC_MAX = 3;
inline constexpr int INAT_GRP_MAX = 31;
inline constexpr int INAT_VEXM_MAX = 31;
inline constexpr int INAT_VEXP_MAX = 3;

constexpr insn_attr_t inat_prefix_id(insn_attr_t attr) { return attr & INAT_PFX_MASK; }
constexpr insn_attr_t inat_escape_id(insn_attr_t attr) { return (attr & INAT_ESC_MASK) >> INAT_ESC_OFFS; }
constexpr insn_attr_t inat_group_id(insn_attr_t attr) { return (attr & INAT_GRP_MASK) >> INAT_GRP_OFFS; }
// The result is an INAT_IMM type code, not a size in bytes: an attribute of 0x3000 yields 3,
// INAT_IMM_DWORD, and 0 means no immediate.
constexpr insn_attr_t inat_immediate_size(insn_attr_t attr)
{
    return (attr & INAT_IMM_MASK) >> INAT_IMM_OFFS;
}
constexpr bool inat_is_legacy_prefix(insn_attr_t attr)
{
    insn_attr_t id = inat_prefix_id(attr);
    // Id 0 marks an opcode that is no prefix and has to be excluded; 11 still passes, 12 (REX)
    // does not.
    return id > 0 && id <= INAT_LGCPFX_MAX;
}
constexpr bool inat_is_rex_prefix(insn_attr_t attr) { return inat_prefix_id(attr) == INAT_PFX_REX; }
constexpr bool inat_is_rex2_prefix(insn_attr_t attr) { return inat_prefix_id(attr) == INAT_PFX_REX2; }
// EVEX counts as a VEX prefix here, so a caller that must tell them apart also needs
// inat_is_evex_prefix.
constexpr bool inat_is_vex_prefix(insn_attr_t attr)
{
    insn_attr_t id = inat_prefix_id(attr);
    return id == INAT_PFX_VEX2 || id == INAT_PFX_VEX3 || id == INAT_PFX_EVEX;
}
constexpr bool inat_is_evex_prefix(insn_attr_t attr) { return inat_prefix_id(attr) == INAT_PFX_EVEX; }
constexpr bool inat_is_vex3_prefix(insn_attr_t attr) { return inat_prefix_id(attr) == INAT_PFX_VEX3; }
// The bool return type turns any nonzero masked word into true; a u8 result would lose bit 15 and
// the flags above it.
constexpr bool inat_has_modrm(insn_attr_t attr) { return attr & INAT_MODRM; }
constexpr bool inat_is_force64(insn_attr_t attr) { return attr & INAT_FORCE64; }
constexpr bool inat_has_second_immediate(insn_attr_t attr) { return attr & INAT_SCNDIMM; }
constexpr bool inat_has_moffset(insn_attr_t attr) { return attr & INAT_MOFFSET; }
constexpr bool inat_has_variant(insn_attr_t attr) { return attr & INAT_VARIANT; }
constexpr bool inat_accept_vex(insn_attr_t attr) { return attr & INAT_VEXOK; }
// Either bit is enough, so an EVEX-only opcode passes this test too, while inat_must_evex looks at
// the EVEX bit alone.
constexpr bool inat_must_vex(insn_attr_t attr) { return attr & (INAT_VEXONLY | INAT_EVEXONLY); }
constexpr bool inat_must_evex(insn_attr_t attr) { return attr & INAT_EVEXONLY; }

BOOTLIB_EXTERN_C_BEGIN

// The generated tables (read-only) and the pointer arrays decoder_tables_init fills.
extern const insn_attr_t opcode_attr_table[256];
// Each extent is a maximum plus one, so ids index directly, without subtracting one; column 0 is
// for no variant-selecting prefix.
extern const insn_attr_t *escape_attr_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *vex_attr_tables[INAT_VEXM_MAX + 1][INAT_VEXP_MAX + 1];
extern const insn_attr_t *group_attr_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1];

void decoder_tables_init(void);

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);
int inat_get_last_prefix_id(insn_byte_t last_pfx);
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t esc_attr);
// The bounds of vex_attr_tables allow vex_m from 0 to 31 and vex_p from 0 to 3, narrower than the
// byte parameters.
insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p);

BOOTLIB_EXTERN_C_END
