// The x86 instruction decoder: splits the bytes of one instruction (at most 15) into prefixes,
// REX/REX2, VEX/EVEX, opcode, ModRM, SIB, displacement and immediates, with the opcode's attribute
// word and the total length. It reads nothing outside the buffer it is given and keeps all state in
// one record on the caller's stack. decoder_tables_init() must have run once before the first decode.
//
// Every step returns 0, -61 (the buffer ends before the field) or -22 (an encoding the tables mark
// invalid), runs the steps it depends on first, and does nothing when its field is already decoded.
#pragma once
#include <kavon/insn/inat.h>

struct insn_field {
    union {
        insn_value_t value;
        insn_byte_t bytes[4];
    };
    u8 got;    // the field has been decoded
    u8 nbytes; // bytes the field occupies in the instruction
};

struct insn {
    insn_field prefixes; // distinct legacy prefixes; the last one seen always in bytes[3]
    insn_field rex_prefix;
    insn_field vex_prefix; // VEX2 gets a made-up third byte: its second byte with W (bit 7) clear
    insn_field opcode;
    insn_field modrm;
    insn_field sib;
    insn_field displacement;
    union {
        insn_field immediate;
        insn_field moffset1;
        insn_field immediate1;
    };
    union {
        insn_field moffset2;
        insn_field immediate2;
    };
    int emulate_prefix_size;
    insn_attr_t attr;
    u8 opnd_bytes;
    u8 addr_bytes;
    u8 length;
    u8 x86_64;
    const insn_byte_t *kaddr;     // first byte of the buffer
    const insn_byte_t *end_kaddr; // one past the last usable byte
    const insn_byte_t *next_byte;
};

enum insn_mode {
    INSN_MODE_32 = 0,
    INSN_MODE_64 = 1,
    INSN_MODE_KERN = 2, // the mode the decoder itself runs in: 64-bit
};

inline constexpr int MAX_INSN_SIZE = 15;

BOOTLIB_EXTERN_C_BEGIN

void insn_init(insn *insn, const void *kaddr, int buf_len, int x86_64);
int insn_decode(insn *insn, const void *kaddr, int buf_len, insn_mode m);
int insn_get_prefixes(insn *insn);
int insn_get_opcode(insn *insn);
int insn_get_modrm(insn *insn);
int insn_get_sib(insn *insn);
int insn_get_displacement(insn *insn);
int insn_get_immediate(insn *insn);
int insn_get_length(insn *insn);
int insn_rip_relative(insn *insn);
bool insn_has_rep_prefix(insn *insn);

BOOTLIB_EXTERN_C_END
