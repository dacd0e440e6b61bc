// The BPF Type Format as it is stored in a .BTF section: a header, the type records one after the
// other (each a btf_type head and the kind's trailing records), then the string section. Type 0
// is void and never stored; a split section (a module's, on the kernel core's) numbers its types
// on from the base's last one and its string offsets on from the end of the base's strings.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kavon::btf {

constexpr uint16_t magic = 0xeb9f;
constexpr uint8_t version = 1;

struct __attribute__((packed)) header {
    uint16_t magic;
    uint8_t version;
    uint8_t flags;
    uint32_t hdr_len;
    uint32_t type_off; // from the end of the header
    uint32_t type_len;
    uint32_t str_off; // from the end of the header
    uint32_t str_len;
};
static_assert(sizeof(header) == 24);
static_assert(offsetof(header, hdr_len) == 4);
static_assert(offsetof(header, type_off) == 8);
static_assert(offsetof(header, str_len) == 20);

enum kind : uint32_t {
    kind_int = 1,
    kind_ptr = 2,
    kind_array = 3,
    kind_struct = 4,
    kind_union = 5,
    kind_enum = 6,
    kind_fwd = 7,
    kind_typedef = 8,
    kind_volatile = 9,
    kind_const = 10,
    kind_restrict = 11,
    kind_func = 12,
    kind_func_proto = 13,
    kind_var = 14,
    kind_datasec = 15,
    kind_float = 16,
    kind_enum64 = 19,
};

// info: bits 0-15 vlen, bits 24-28 kind, bit 31 kind_flag. size_or_type: the size for int,
// struct, union, enum and float; the referenced type for the others.
struct __attribute__((packed)) type {
    uint32_t name_off;
    uint32_t info;
    uint32_t size_or_type;
};
static_assert(sizeof(type) == 12);

constexpr uint32_t info(uint32_t k, uint32_t vlen, bool kind_flag = false)
{
    return (kind_flag ? 1u << 31 : 0) | (k << 24) | (vlen & 0xffff);
}
constexpr uint32_t info_kind(uint32_t i) { return (i >> 24) & 0x1f; }
constexpr uint32_t info_vlen(uint32_t i) { return i & 0xffff; }
constexpr bool info_kind_flag(uint32_t i) { return (i >> 31) != 0; }

// After an int: bits 24-27 encoding, 16-23 bit offset, 0-7 bit count.
constexpr uint32_t int_signed = 1, int_char = 2, int_bool = 4;
constexpr uint32_t int_data(uint32_t encoding, uint32_t bits) { return (encoding << 24) | (bits & 0xff); }

struct __attribute__((packed)) array {
    uint32_t type;
    uint32_t index_type;
    uint32_t nelems;
};
static_assert(sizeof(array) == 12);

// A struct or union member; offset in bits (with kind_flag: bit-field size in bits 24-31).
struct __attribute__((packed)) member {
    uint32_t name_off;
    uint32_t type;
    uint32_t offset;
};
static_assert(sizeof(member) == 12);

struct __attribute__((packed)) enumerator {
    uint32_t name_off;
    int32_t value;
};
static_assert(sizeof(enumerator) == 8);

struct __attribute__((packed)) enumerator64 {
    uint32_t name_off;
    uint32_t value_lo;
    uint32_t value_hi;
};
static_assert(sizeof(enumerator64) == 12);

// A function prototype's parameter; a last one of name 0 and type 0 marks "...".
struct __attribute__((packed)) param {
    uint32_t name_off;
    uint32_t type;
};
static_assert(sizeof(param) == 8);

constexpr uint32_t linkage_static = 0, linkage_global = 1;

// Trailing words each kind carries after its btf_type head, per vlen entry or fixed.
constexpr size_t trailing_bytes(uint32_t k, uint32_t vlen)
{
    switch (k) {
    case kind_int:
    case kind_var:
        return 4;
    case kind_array:
        return sizeof(array);
    case kind_struct:
    case kind_union:
        return vlen * sizeof(member);
    case kind_enum:
        return vlen * sizeof(enumerator);
    case kind_enum64:
        return vlen * sizeof(enumerator64);
    case kind_func_proto:
        return vlen * sizeof(param);
    case kind_datasec:
        return vlen * 12;
    default:
        return 0;
    }
}

} // namespace kavon::btf
