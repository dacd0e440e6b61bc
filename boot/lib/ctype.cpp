// The character-class table: ISO 8859-1 (Latin-1), one class byte per byte value.
#include <kavon/bootlib/ctype.h>

namespace {
constexpr u8 U = ctype_upper, L = ctype_lower, D = ctype_digit, C = ctype_control;
constexpr u8 P = ctype_punct, S = ctype_space, X = ctype_hex_letter, SP = ctype_hard_space;
} // namespace

BOOTLIB_EXTERN_C_BEGIN

const u8 _ctype[256] = {
    C, C, C, C, C, C, C, C, // 0x00-0x07
    C, C|S, C|S, C|S, C|S, C|S, C, C, // 0x08-0x0f
    C, C, C, C, C, C, C, C, // 0x10-0x17
    C, C, C, C, C, C, C, C, // 0x18-0x1f
    S|SP, P, P, P, P, P, P, P, // 0x20-0x27
    P, P, P, P, P, P, P, P, // 0x28-0x2f
    D, D, D, D, D, D, D, D, // 0x30-0x37
    D, D, P, P, P, P, P, P, // 0x38-0x3f
    P, U|X, U|X, U|X, U|X, U|X, U|X, U, // 0x40-0x47
    U, U, U, U, U, U, U, U, // 0x48-0x4f
    U, U, U, U, U, U, U, U, // 0x50-0x57
    U, U, U, P, P, P, P, P, // 0x58-0x5f
    P, L|X, L|X, L|X, L|X, L|X, L|X, L, // 0x60-0x67
    L, L, L, L, L, L, L, L, // 0x68-0x6f
    L, L, L, L, L, L, L, L, // 0x70-0x77
    L, L, L, P, P, P, P, C, // 0x78-0x7f
    0, 0, 0, 0, 0, 0, 0, 0, // 0x80-0x87
    0, 0, 0, 0, 0, 0, 0, 0, // 0x88-0x8f
    0, 0, 0, 0, 0, 0, 0, 0, // 0x90-0x97
    0, 0, 0, 0, 0, 0, 0, 0, // 0x98-0x9f
    S|SP, P, P, P, P, P, P, P, // 0xa0-0xa7
    P, P, P, P, P, P, P, P, // 0xa8-0xaf
    P, P, P, P, P, P, P, P, // 0xb0-0xb7
    P, P, P, P, P, P, P, P, // 0xb8-0xbf
    U, U, U, U, U, U, U, U, // 0xc0-0xc7
    U, U, U, U, U, U, U, U, // 0xc8-0xcf
    U, U, U, U, U, U, U, P, // 0xd0-0xd7
    U, U, U, U, U, U, U, L, // 0xd8-0xdf
    L, L, L, L, L, L, L, L, // 0xe0-0xe7
    L, L, L, L, L, L, L, L, // 0xe8-0xef
    L, L, L, L, L, L, L, P, // 0xf0-0xf7
    L, L, L, L, L, L, L, L, // 0xf8-0xff
};

BOOTLIB_EXTERN_C_END
