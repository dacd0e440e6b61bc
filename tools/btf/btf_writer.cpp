/*
 * Turns type records and names into the bytes of one BTF section. set_base has to run before the
 * first record or string is made, because reserve numbers on from base_types_ and str adds
 * base_str_len_ to the offsets it returns. Records wait as separate byte vectors, so set can fill
 * one long after reserve gave out its number. add_unique looks a record up by its bytes in
 * unique_, which set_base fills from the base too, and section joins header, records and strings.
 */
#include "btf_writer.h"

#include <cstring>

namespace kavon::btf {

namespace {

bool sized_kind(uint32_t k)
{
    return k == kind_int || k == kind_float || k == kind_struct || k == kind_union || k == kind_enum ||
           k == kind_enum64;
}

} // namespace

bool structural_kind(uint32_t k)
{
    return k == kind_ptr || k == kind_const || k == kind_volatile || k == kind_restrict || k == kind_array ||
           k == kind_func_proto;
}

// A 4-byte int named int gives "1:int:4", a typedef named u32 gives "8:u32"; size is ignored for
// kinds without one.
std::string named_key(uint32_t kind, const std::string &name, uint32_t size)
{
    return std::to_string(kind) + ":" + name + (sized_kind(kind) ? ":" + std::to_string(size) : "");
}

std::string writer::set_base(const std::vector<uint8_t> &base)
{
    header h;
    if (base.size() < sizeof(h))
        return "the base type information is shorter than its header";
    std::memcpy(&h, base.data(), sizeof(h));
    if (h.magic != magic || h.version != version || h.hdr_len < sizeof(h) || h.hdr_len > base.size())
        return "the base type information has no valid header";
    // 64-bit sums, since two 32-bit header fields added in 32 bits could wrap and pass the bounds
    // check.
    uint64_t types = uint64_t{h.hdr_len} + h.type_off, strs = uint64_t{h.hdr_len} + h.str_off;
    if (types + h.type_len > base.size() || strs + h.str_len > base.size())
        return "the base type information's sections lie outside it";
    auto name_at = [&](uint32_t off) -> std::string {
        if (off >= h.str_len)
            return {};
        const char *s = reinterpret_cast<const char *>(base.data() + strs + off);
        return std::string(s, strnlen(s, h.str_len - off));
    };
    uint64_t at = types, end = types + h.type_len;
    uint32_t id = 1;
    while (at < end) {
        type t;
        if (end - at < sizeof(t))
            return "the base type information ends inside a type record";
        std::memcpy(&t, base.data() + at, sizeof(t));
        uint32_t k = info_kind(t.info);
        size_t trailing = trailing_bytes(k, info_vlen(t.info));
        if (end - at - sizeof(t) < trailing)
            return "the base type information ends inside a type record";
        std::string name = name_at(t.name_off);
        // emplace keeps the first number when two base types share a key.
        if (!name.empty())
            base_named_.emplace(named_key(k, name, t.size_or_type), id);
        else if (structural_kind(k))
            unique_.emplace(std::vector<uint8_t>(base.begin() + at, base.begin() + at + sizeof(t) + trailing), id);
        at += sizeof(t) + trailing;
        ++id;
    }
    // One past the base's last number: after three base types this is 4, and the first reserve
    // returns 4.
    base_types_ = id;
    base_str_len_ = h.str_len;
    return {};
}

uint32_t writer::reserve()
{
    records_.emplace_back();
    return base_types_ + static_cast<uint32_t>(records_.size()) - 1;
}

void writer::set(uint32_t id, type head, const std::vector<uint8_t> &trailing)
{
    // A base type's number wraps to a huge index here and at() throws, so records of the base
    // cannot be set.
    std::vector<uint8_t> &r = records_.at(id - base_types_);
    r.clear();
    append(r, head);
    r.insert(r.end(), trailing.begin(), trailing.end());
}

uint32_t writer::add(type head, const std::vector<uint8_t> &trailing)
{
    uint32_t id = reserve();
    set(id, head, trailing);
    return id;
}

uint32_t writer::add_unique(type head, const std::vector<uint8_t> &trailing)
{
    std::vector<uint8_t> bytes;
    append(bytes, head);
    bytes.insert(bytes.end(), trailing.begin(), trailing.end());
    auto [it, added] = unique_.emplace(bytes, 0);
    if (added)
        it->second = add(head, trailing);
    return it->second;
}

uint32_t writer::str(const std::string &s)
{
    if (s.empty())
        return 0;
    // strings_ starts with a NUL, so the first new string sits at 1; with base strings of 100
    // bytes the caller gets 101.
    auto [it, added] = string_offsets_.emplace(s, static_cast<uint32_t>(strings_.size()));
    if (added) {
        strings_ += s;
        strings_ += '\0';
    }
    return base_str_len_ + it->second;
}

std::optional<uint32_t> writer::base_named(uint32_t kind, const std::string &name, uint32_t size) const
{
    auto it = base_named_.find(named_key(kind, name, size));
    if (it == base_named_.end())
        return std::nullopt;
    return it->second;
}

std::vector<uint8_t> writer::section() const
{
    std::vector<uint8_t> types;
    for (const auto &r : records_)
        types.insert(types.end(), r.begin(), r.end());
    header h{magic, version, 0, sizeof(header), 0, static_cast<uint32_t>(types.size()),
             static_cast<uint32_t>(types.size()), static_cast<uint32_t>(strings_.size())};
    std::vector<uint8_t> out;
    append(out, h);
    out.insert(out.end(), types.begin(), types.end());
    out.insert(out.end(), strings_.begin(), strings_.end());
    return out;
}

} // namespace kavon::btf
