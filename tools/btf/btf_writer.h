// Builds a .BTF section: type records numbered in the order they are made (a record can be made
// before its contents are known, so that a struct can point to itself), strings stored once, and,
// for split information, the base section whose numbering and strings it continues.
#pragma once
#include "btf_format.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavon::btf {

// Appends a record's bytes as they lie in memory (the layouts are little-endian, as the host).
template <class T> void append(std::vector<uint8_t> &out, const T &v)
{
    size_t at = out.size();
    out.resize(at + sizeof(v));
    std::memcpy(out.data() + at, &v, sizeof(v));
}

class writer {
public:
    // Types and strings of a base section this one continues, or empty for a base of its own.
    // Returns an error text, or empty.
    std::string set_base(const std::vector<uint8_t> &base_section);

    // A new type record (its head and trailing bytes filled later by set); returns its number.
    uint32_t reserve();
    void set(uint32_t id, type head, const std::vector<uint8_t> &trailing = {});
    uint32_t add(type head, const std::vector<uint8_t> &trailing = {});
    // The same record made before, here or in the base, or a new one: for the kinds that are
    // nothing but their bytes (pointers, modifiers, arrays, function types).
    uint32_t add_unique(type head, const std::vector<uint8_t> &trailing = {});
    uint32_t str(const std::string &s);

    // The base's type of this kind and name (and size where the kind has one), if there is one.
    std::optional<uint32_t> base_named(uint32_t kind, const std::string &name, uint32_t size) const;

    std::vector<uint8_t> section() const;

private:
    uint32_t base_types_ = 1; // void
    uint32_t base_str_len_ = 0;
    std::vector<std::vector<uint8_t>> records_;
    std::string strings_{std::string(1, '\0')};
    std::map<std::string, uint32_t> string_offsets_;
    std::map<std::string, uint32_t> base_named_;
    std::map<std::vector<uint8_t>, uint32_t> unique_;
};

// Kinds whose records add_unique may share: a record of these kinds is the type.
bool structural_kind(uint32_t kind);

// Key of a named base type for base_named: kinds with a size carry it.
std::string named_key(uint32_t kind, const std::string &name, uint32_t size);

} // namespace kavon::btf
