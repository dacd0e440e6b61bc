/* Character classes of ISO 8859-1 (Latin-1) bytes, as the kernel core classifies them too. */
#pragma once
#include <kavon/bootlib/linkage.h>
#include <kavon/ktl/types.h>

enum ctype_class : u8 {
    ctype_upper = 0x01,
    ctype_lower = 0x02,
    ctype_digit = 0x04,      // decimal digits only: they do not carry ctype_hex_letter
    ctype_control = 0x08,
    ctype_punct = 0x10,
    ctype_space = 0x20,      // tab, line feed, vertical tab, form feed, carriage return, space, 0xA0
    ctype_hex_letter = 0x40, // A-F and a-f
    ctype_hard_space = 0x80, // space and 0xA0
};

BOOTLIB_EXTERN_C_BEGIN
/* One class byte per byte value, read-only. */
extern const u8 _ctype[256];
BOOTLIB_EXTERN_C_END

/* Whether byte c has any of the classes in mask. */
inline bool ctype_is(u8 c, u8 mask) { return (_ctype[c] & mask) != 0; }
inline bool ctype_is_space(u8 c) { return ctype_is(c, ctype_space); }
