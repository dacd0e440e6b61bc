// kavon-btf: writes the BPF Type Format of an ELF file's DWARF debug information.
//
//   kavon-btf [--base BASE.btf] -o OUT.btf INPUT.elf
//
// Without --base the output is base type information (the kernel core's); with it, split type
// information that continues BASE's numbering and strings and refers to BASE's named types where
// it has the same ones (a module's, on the kernel core's). INPUT may be an executable or a
// relocatable object (libdwfl applies its debug relocations).
//
// What is encoded: base types, pointers and references (both as pointers), const, volatile,
// restrict, arrays, structs, classes and unions (base classes as unnamed members, bit-fields
// with their sizes), enums (64-bit ones where a value needs it), typedefs, function types, and
// each defined function under its linkage name. Names of types nested in namespaces and classes
// are joined with "__"; characters a C identifier cannot hold become "_". Variables are not
// encoded.
#include "btf_writer.h"

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <dwarf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kavon::btf;

std::string identifier(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            c = '_';
    return out;
}

// dwarf_attr_integrate also looks through DW_AT_specification and DW_AT_abstract_origin, so a
// function defined outside its class finds the name that only its declaration carries. Returns
// null for an unnamed DIE.
const char *die_name(Dwarf_Die *die)
{
    Dwarf_Attribute a;
    return dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &a));
}

bool has(Dwarf_Die *die, unsigned attr)
{
    Dwarf_Attribute a;
    return dwarf_attr_integrate(die, attr, &a) != nullptr;
}

bool flag(Dwarf_Die *die, unsigned attr)
{
    Dwarf_Attribute a;
    bool v = false;
    return dwarf_attr_integrate(die, attr, &a) && dwarf_formflag(&a, &v) == 0 && v;
}

// The DIE's own flag, not one reached through DW_AT_specification: a definition's declaration
// says "declaration", the definition does not.
bool own_flag(Dwarf_Die *die, unsigned attr)
{
    Dwarf_Attribute a;
    bool v = false;
    return dwarf_attr(die, attr, &a) && dwarf_formflag(&a, &v) == 0 && v;
}

// Leaves *out alone when the attribute is missing, so callers that go on regardless set their
// default first.
bool udata(Dwarf_Die *die, unsigned attr, Dwarf_Word *out)
{
    Dwarf_Attribute a;
    return dwarf_attr_integrate(die, attr, &a) && dwarf_formudata(&a, out) == 0;
}

// False also when there is no DW_AT_type, which is how DWARF writes void; referenced turns that
// into type 0.
bool type_of(Dwarf_Die *die, Dwarf_Die *out)
{
    Dwarf_Attribute a;
    return dwarf_attr_integrate(die, DW_AT_type, &a) && dwarf_formref_die(&a, out);
}

// A member's byte offset from DW_AT_data_member_location, a constant or DW_OP_plus_uconst.
bool member_location(Dwarf_Die *die, Dwarf_Word *out)
{
    Dwarf_Attribute a;
    if (!dwarf_attr_integrate(die, DW_AT_data_member_location, &a)) {
        *out = 0;
        return true; // union members and the first base class may leave it out
    }
    if (dwarf_formudata(&a, out) == 0)
        return true;
    // The offset can also be an expression, and a single DW_OP_plus_uconst is still a constant.
    // Other expressions are refused, and the false makes aggregate leave out a plain member or
    // base class.
    Dwarf_Op *ops;
    size_t n;
    if (dwarf_getlocation(&a, &ops, &n) == 0 && n == 1 && ops[0].atom == DW_OP_plus_uconst) {
        *out = ops[0].number;
        return true;
    }
    return false;
}

// Converts DWARF types and functions into writer records. A record needs the numbers of the types
// it refers to, so convert calls make, which comes back to convert through referenced. The maps
// outlive a unit, so a named type met again in a later unit can get the number it already has.
// Number 0 is void, and also what make returns for a type it does not encode.
class encoder {
public:
    explicit encoder(writer &w) : w_(w) {}

    void unit(Dwarf_Die *cu)
    {
        // Set before scope, which puts this offset into the keys of names in anonymous namespaces.
        // scope covers the unit before walk starts, because converting one type can reach another
        // that stands further down and needs its qualified name.
        cu_ = dwarf_dieoffset(cu);
        scope(cu, "", "");
        walk(cu);
    }

    std::string error;

private:
    writer &w_;
    Dwarf_Off cu_ = 0;
    // DIE offset to type number. Offsets count from the start of the debug section, so those of
    // different units do not collide.
    std::map<Dwarf_Off, uint32_t> by_die_;
    std::map<std::string, uint32_t> by_content_;
    std::map<Dwarf_Off, std::pair<std::string, std::string>> names_; // emitted name, dedup key
    std::set<std::string> functions_;
    // 0 until the first array needs it; void holds number 0, so no made type can have it.
    uint32_t array_index_ = 0;

    static bool scope_tag(int tag)
    {
        return tag == DW_TAG_namespace || tag == DW_TAG_structure_type || tag == DW_TAG_class_type ||
               tag == DW_TAG_union_type;
    }

    // Qualified names of everything named under a scope: emitted with "__" between the parts; the
    // key adds the unit to names inside an anonymous namespace, which no other unit shares.
    void scope(Dwarf_Die *parent, const std::string &name, const std::string &key)
    {
        Dwarf_Die child;
        if (dwarf_child(parent, &child) != 0)
            return;
        do {
            const char *n = die_name(&child);
            int tag = dwarf_tag(&child);
            std::string own = n ? n : "";
            if (tag == DW_TAG_namespace && !n) {
                // The emitted name skips the anonymous namespace and only the key shows it: two
                // units that each hide a struct s keep separate keys, such as "(anonymous 11)::s"
                // and "(anonymous 900)::s". The continue still runs the loop condition, so it
                // moves on to the sibling.
                scope(&child, name, key + "(anonymous " + std::to_string(cu_) + ")::");
                continue;
            }
            // For c in struct b in namespace a, emitted becomes "a__b__c" and k "a::b::c". The raw
            // name goes down to the children; identifier is applied only to the stored copy.
            std::string emitted = name.empty() ? own : name + "__" + own;
            std::string k = key + own;
            if (n)
                names_[dwarf_dieoffset(&child)] = {identifier(emitted), k};
            if (scope_tag(tag) && n)
                scope(&child, emitted, k + "::");
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    std::pair<std::string, std::string> name_of(Dwarf_Die *die)
    {
        // Types local to a function or inside an unnamed struct are not in names_, as scope does
        // not descend there; they go by their plain name.
        auto it = names_.find(dwarf_dieoffset(die));
        if (it != names_.end())
            return it->second;
        const char *n = die_name(die);
        return {n ? identifier(n) : "", n ? n : ""};
    }

    void walk(Dwarf_Die *parent)
    {
        Dwarf_Die child;
        if (dwarf_child(parent, &child) != 0)
            return;
        do {
            switch (dwarf_tag(&child)) {
            case DW_TAG_namespace:
                walk(&child);
                break;
            // Pointers, arrays and the like are converted when something refers to them, and so
            // are types nested in a class, as walk descends into namespaces alone.
            case DW_TAG_structure_type:
            case DW_TAG_class_type:
            case DW_TAG_union_type:
            case DW_TAG_enumeration_type:
            case DW_TAG_typedef:
            case DW_TAG_base_type:
                convert(&child);
                break;
            case DW_TAG_subprogram:
                function(&child);
                break;
            default:
                break;
            }
        } while (error.empty() && dwarf_siblingof(&child, &child) == 0);
    }

    uint32_t content(const std::string &key, type head, const std::vector<uint8_t> &trailing = {})
    {
        // Unnamed structural records are compared by their bytes in the writer, which also finds
        // the base's, so key plays no part for them. The rest are compared by key.
        if (head.name_off == 0 && structural_kind(info_kind(head.info)))
            return w_.add_unique(head, trailing);
        auto [it, added] = by_content_.emplace(key, 0);
        if (added)
            it->second = w_.add(head, trailing);
        return it->second;
    }

    uint32_t referenced(Dwarf_Die *die)
    {
        Dwarf_Die t;
        return type_of(die, &t) ? convert(&t) : 0;
    }

    uint32_t int_type(const std::string &name, uint32_t size, uint32_t encoding)
    {
        if (auto b = w_.base_named(kind_int, name, size))
            return *b;
        std::vector<uint8_t> data;
        append(data, int_data(encoding, size * 8));
        return content("I:" + name + ":" + std::to_string(size) + ":" + std::to_string(encoding),
                       {w_.str(name), info(kind_int, 0), size}, data);
    }

    // Returns the number by_die_ holds for this DIE, or makes the type. The map is filled after
    // make returns, so a struct that leads back to itself would recurse without end if aggregate
    // did not enter its number before it looks at the members.
    uint32_t convert(Dwarf_Die *die)
    {
        Dwarf_Off off = dwarf_dieoffset(die);
        if (auto it = by_die_.find(off); it != by_die_.end())
            return it->second;
        uint32_t id = make(die);
        by_die_[off] = id;
        return id;
    }

    uint32_t make(Dwarf_Die *die)
    {
        int tag = dwarf_tag(die);
        Dwarf_Word size = 0;
        udata(die, DW_AT_byte_size, &size);
        switch (tag) {
        case DW_TAG_base_type: {
            Dwarf_Word enc = 0;
            udata(die, DW_AT_encoding, &enc);
            const char *n = die_name(die);
            std::string name = n ? n : "";
            if (enc == DW_ATE_float && (size == 2 || size == 4 || size == 8 || size == 12 || size == 16)) {
                if (auto b = w_.base_named(kind_float, name, size))
                    return *b;
                return content("F:" + name + ":" + std::to_string(size),
                               {w_.str(name), info(kind_float, 0), static_cast<uint32_t>(size)});
            }
            // One encoding bit at most: plain char is the character type, the other signed
            // types are signed, bool is bool.
            uint32_t e = 0;
            if (enc == DW_ATE_boolean)
                e = int_bool;
            else if (name == "char")
                e = int_char;
            else if (enc == DW_ATE_signed || enc == DW_ATE_signed_char)
                e = int_signed;
            // Keeps size * 8 within the 8 bits int_data has for it: 16 bytes give 128, while 32
            // would give 256 and be masked to 0. What is refused becomes void.
            if (size == 0 || size > 16)
                return 0;
            return int_type(name, static_cast<uint32_t>(size), e);
        }
        case DW_TAG_unspecified_type: // decltype(nullptr)
            return content("P:0", {0, info(kind_ptr, 0), 0});
        case DW_TAG_pointer_type:
        case DW_TAG_reference_type:
        case DW_TAG_rvalue_reference_type:
            return pointer_to(referenced(die));
        // BTF has no kind for member pointers, so an integer of the DWARF size takes the place, 8
        // bytes where none is given.
        case DW_TAG_ptr_to_member_type:
            return int_type("__member_pointer", size ? static_cast<uint32_t>(size) : 8, 0);
        case DW_TAG_const_type:
            return modifier(kind_const, "C:", die);
        case DW_TAG_volatile_type:
            return modifier(kind_volatile, "V:", die);
        case DW_TAG_restrict_type:
            return modifier(kind_restrict, "R:", die);
        case DW_TAG_atomic_type:
            return referenced(die);
        case DW_TAG_typedef: {
            auto [name, key] = name_of(die);
            if (auto b = w_.base_named(kind_typedef, name, 0))
                return *b;
            // The target may lead back here, as with a struct that points to its own typedef. The
            // inner visit then writes the typedef, and the outer one, with the same key and target
            // number, finds it in by_content_.
            uint32_t to = referenced(die);
            return content("T:" + key + ":" + std::to_string(to), {w_.str(name), info(kind_typedef, 0), to});
        }
        case DW_TAG_array_type:
            return array_of(die);
        case DW_TAG_subroutine_type:
            return prototype(die, false);
        case DW_TAG_enumeration_type:
            return enumeration(die, static_cast<uint32_t>(size));
        case DW_TAG_structure_type:
        case DW_TAG_class_type:
        case DW_TAG_union_type:
            return aggregate(die, tag == DW_TAG_union_type, static_cast<uint32_t>(size));
        default:
            return 0;
        }
    }

    uint32_t pointer_to(uint32_t to) { return content("P:" + std::to_string(to), {0, info(kind_ptr, 0), to}); }

    uint32_t modifier(uint32_t k, const char *prefix, Dwarf_Die *die)
    {
        uint32_t to = referenced(die);
        return content(prefix + std::to_string(to), {0, info(k, 0), to});
    }

    uint32_t array_of(Dwarf_Die *die)
    {
        std::vector<uint32_t> counts;
        Dwarf_Die child;
        if (dwarf_child(die, &child) == 0) {
            do {
                if (dwarf_tag(&child) != DW_TAG_subrange_type)
                    continue;
                // DW_AT_count is the number of elements, DW_AT_upper_bound the last index, hence
                // the + 1. With neither, as in int a[], n stays 0.
                Dwarf_Word n = 0, upper;
                if (!udata(&child, DW_AT_count, &n) && udata(&child, DW_AT_upper_bound, &upper))
                    n = upper + 1;
                counts.push_back(static_cast<uint32_t>(n));
            } while (dwarf_siblingof(&child, &child) == 0);
        }
        if (counts.empty())
            counts.push_back(0);
        if (!array_index_)
            array_index_ = int_type("__ARRAY_SIZE_TYPE__", 4, 0);
        uint32_t element = referenced(die);
        // Records are built from the innermost dimension out, while DWARF lists the outermost
        // first. int a[2][3] gives counts {2, 3}: first an array of 3 ints, then an array of 2 of
        // those.
        for (auto n = counts.rbegin(); n != counts.rend(); ++n) {
            std::vector<uint8_t> data;
            append(data, array{element, array_index_, *n});
            element = content("A:" + std::to_string(element) + ":" + std::to_string(*n),
                              {0, info(kind_array, 0), 0}, data);
        }
        return element;
    }

    // The prototype of a function type, or of a defined function (its parameters are its
    // children either way); a defined function's parameters keep their names.
    uint32_t prototype(Dwarf_Die *die, bool named)
    {
        uint32_t ret = referenced(die);
        std::vector<uint8_t> data;
        std::string key = "Q:" + std::to_string(ret);
        uint32_t n = 0;
        Dwarf_Die child;
        if (dwarf_child(die, &child) == 0) {
            do {
                int tag = dwarf_tag(&child);
                if (tag == DW_TAG_formal_parameter) {
                    uint32_t t = referenced(&child);
                    const char *pn = die_name(&child);
                    // Name offsets are part of the bytes add_unique compares, so void f(int a) and
                    // void g(int b) get separate prototypes, while function types, whose parameter
                    // names are dropped, share one.
                    append(data, param{named && pn ? w_.str(identifier(pn)) : 0, t});
                    key += ":" + std::to_string(t) + (named && pn ? "=" + std::string(pn) : "");
                    ++n;
                } else if (tag == DW_TAG_unspecified_parameters) {
                    append(data, param{0, 0});
                    key += ":...";
                    ++n;
                }
            } while (dwarf_siblingof(&child, &child) == 0);
        }
        return content(key, {0, info(kind_func_proto, n), ret}, data);
    }

    uint32_t enumeration(Dwarf_Die *die, uint32_t size)
    {
        auto [name, key] = name_of(die);
        if (size != 1 && size != 2 && size != 4 && size != 8)
            size = 4;
        uint32_t k = kind_enum;
        // Values are gathered first: one of them can turn the whole enum into kind_enum64, and the
        // base lookup needs the final kind. Names reach the string table only after that lookup,
        // so an enum found in the base adds none.
        std::vector<std::pair<std::string, int64_t>> values;
        bool is_signed = false;
        Dwarf_Die under;
        if (type_of(die, &under)) {
            Dwarf_Word enc = 0;
            udata(&under, DW_AT_encoding, &enc);
            is_signed = enc == DW_ATE_signed || enc == DW_ATE_signed_char;
        }
        Dwarf_Die child;
        if (dwarf_child(die, &child) == 0) {
            do {
                if (dwarf_tag(&child) != DW_TAG_enumerator)
                    continue;
                Dwarf_Attribute a;
                Dwarf_Sword v = 0;
                if (dwarf_attr(&child, DW_AT_const_value, &a))
                    dwarf_formsdata(&a, &v);
                const char *n = die_name(&child);
                values.emplace_back(n ? identifier(n) : "", v);
                if (size == 8 && (v > INT32_MAX || v < INT32_MIN))
                    k = kind_enum64;
            } while (dwarf_siblingof(&child, &child) == 0);
        }
        if (!name.empty())
            if (auto b = w_.base_named(k, name, size))
                return *b;
        std::vector<uint8_t> data;
        for (auto &[n, v] : values) {
            // 4294967296 is split into value_lo 0 and value_hi 1. In an unsigned 4-byte enum
            // 4294967295 is stored as -1, and the clear kind_flag tells readers that it is
            // unsigned.
            if (k == kind_enum64)
                append(data, enumerator64{w_.str(n), static_cast<uint32_t>(v), static_cast<uint32_t>(uint64_t(v) >> 32)});
            else
                append(data, enumerator{w_.str(n), static_cast<int32_t>(v)});
        }
        std::string ckey = "E:" + key + ":" + std::to_string(size);
        // Unnamed 4-byte enums would otherwise share the key "E::4" and with it the first one's
        // record.
        if (name.empty())
            ckey += ":" + std::to_string(dwarf_dieoffset(die));
        return content(ckey, {w_.str(name), info(k, static_cast<uint32_t>(values.size()), is_signed), size}, data);
    }

    uint32_t aggregate(Dwarf_Die *die, bool is_union, uint32_t size)
    {
        auto [name, key] = name_of(die);
        uint32_t k = is_union ? kind_union : kind_struct;
        // An incomplete type. If a definition with the same key was already converted, its number
        // is used; otherwise a forward record stands for it, and stays even if the definition
        // comes later. Without a name it becomes void.
        if (own_flag(die, DW_AT_declaration) || !has(die, DW_AT_byte_size)) {
            if (name.empty())
                return 0;
            if (auto it = by_content_.find("S:" + std::to_string(k) + ":" + key); it != by_content_.end())
                return it->second;
            if (auto b = w_.base_named(kind_fwd, name, 0))
                return *b;
            return content("W:" + key, {w_.str(name), info(kind_fwd, 0, is_union), 0});
        }
        if (!name.empty()) {
            if (auto b = w_.base_named(k, name, size))
                return *b;
            if (auto it = by_content_.find("S:" + std::to_string(k) + ":" + key); it != by_content_.end())
                return it->second;
        }
        // The number is taken and entered in the maps before any member is converted, so struct
        // node { node *next; } finds its own number instead of recursing. The contents follow in
        // set.
        uint32_t id = w_.reserve();
        by_die_[dwarf_dieoffset(die)] = id;
        if (!name.empty())
            by_content_["S:" + std::to_string(k) + ":" + key] = id;
        struct placed {
            uint32_t name, type;
            Dwarf_Word bit_offset, bit_size;
        };
        // Members are held back because one bit-field changes how the offsets of all of them are
        // encoded, and that is known only after the last child.
        std::vector<placed> members;
        bool bitfields = false;
        Dwarf_Die child;
        if (dwarf_child(die, &child) == 0) {
            do {
                int tag = dwarf_tag(&child);
                if (tag != DW_TAG_member && tag != DW_TAG_inheritance)
                    continue;
                if (flag(&child, DW_AT_external) || flag(&child, DW_AT_declaration))
                    continue; // a static data member
                Dwarf_Word bit_size = 0, bit_offset = 0, byte_offset = 0;
                if (udata(&child, DW_AT_bit_size, &bit_size)) {
                    bitfields = true;
                    if (!udata(&child, DW_AT_data_bit_offset, &bit_offset) && member_location(&child, &byte_offset))
                        bit_offset = byte_offset * 8;
                } else if (member_location(&child, &byte_offset)) {
                    bit_offset = byte_offset * 8;
                } else {
                    continue; // a virtual base: no fixed place
                }
                const char *n = tag == DW_TAG_member ? die_name(&child) : nullptr;
                members.push_back({n ? w_.str(identifier(n)) : 0, referenced(&child), bit_offset, bit_size});
            } while (dwarf_siblingof(&child, &child) == 0);
        }
        // With bit-fields (kind_flag) the offset keeps 24 bits and the size goes above them.
        std::vector<uint8_t> data;
        for (const placed &m : members) {
            // 24 bits hold offsets below 2 MiB and 8 bits sizes up to 255. A 3-bit field at bit 37
            // becomes 37 | 3 << 24, or 0x03000025. The limit binds the plain members of such a
            // struct as well. error ends the whole run, so the incomplete record set below is
            // never written out.
            if (bitfields && (m.bit_offset >= (1u << 24) || m.bit_size > 255)) {
                error = "struct " + name + ": a member lies too far out for a bit-field offset";
                break;
            }
            uint32_t offset = bitfields ? static_cast<uint32_t>(m.bit_offset | (m.bit_size << 24))
                                        : static_cast<uint32_t>(m.bit_offset);
            append(data, member{m.name, m.type, offset});
        }
        w_.set(id, {w_.str(name), info(k, static_cast<uint32_t>(members.size()), bitfields), size}, data);
        return id;
    }

    void function(Dwarf_Die *die)
    {
        if (own_flag(die, DW_AT_declaration) || (!has(die, DW_AT_low_pc) && !has(die, DW_AT_ranges)))
            return;
        Dwarf_Attribute a;
        // C++ functions go by their mangled name, which keeps overloads apart; where there is
        // none, as for C functions, the plain name serves. A name seen before is skipped.
        const char *n = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &a));
        if (!n)
            n = die_name(die);
        if (!n || !functions_.insert(n).second)
            return;
        uint32_t proto = prototype(die, true);
        w_.add({w_.str(identifier(n)), info(kind_func, flag(die, DW_AT_external) ? linkage_global : linkage_static),
                proto});
    }
};

// *ok tells whether the file could be opened. An empty file passes, and set_base then refuses it
// as shorter than its header.
std::vector<uint8_t> read_file(const char *path, bool *ok)
{
    std::ifstream in(path, std::ios::binary);
    *ok = in.good();
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int usage()
{
    std::fprintf(stderr, "usage: kavon-btf [--base BASE.btf] -o OUT.btf INPUT.elf\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *base = nullptr, *out = nullptr, *input = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--base") && i + 1 < argc)
            base = argv[++i];
        else if (!std::strcmp(argv[i], "-o") && i + 1 < argc)
            out = argv[++i];
        else if (!input && argv[i][0] != '-')
            input = argv[i];
        else
            return usage();
    }
    if (!out || !input)
        return usage();

    writer w;
    // The base goes in before the encoder runs, as its type count and string length shift the
    // numbers and offsets handed out afterwards.
    if (base) {
        bool ok;
        std::vector<uint8_t> bytes = read_file(base, &ok);
        std::string problem = ok ? w.set_base(bytes) : "cannot be read";
        if (!problem.empty()) {
            std::fprintf(stderr, "kavon-btf: %s: %s\n", base, problem.c_str());
            return 1;
        }
    }

    static char *debuginfo_path = nullptr;
    static const Dwfl_Callbacks callbacks = {
        .find_elf = nullptr,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = dwfl_offline_section_address,
        .debuginfo_path = &debuginfo_path,
    };
    Dwfl *dwfl = dwfl_begin(&callbacks);
    Dwfl_Module *mod = dwfl ? dwfl_report_offline(dwfl, "input", input, -1) : nullptr;
    Dwarf_Addr bias = 0;
    // The module list has to be closed with dwfl_report_end before the module is asked for its
    // DWARF.
    Dwarf *dw = mod && dwfl_report_end(dwfl, nullptr, nullptr) == 0 ? dwfl_module_getdwarf(mod, &bias) : nullptr;
    if (!dw) {
        std::fprintf(stderr, "kavon-btf: %s: no DWARF debug information (%s)\n", input, dwfl_errmsg(-1));
        if (dwfl)
            dwfl_end(dwfl);
        return 1;
    }
    encoder e(w);
    Dwarf_CU *cu = nullptr;
    Dwarf_Die cudie;
    uint8_t unit_type;
    // cu is both the position and the result: null starts at the first unit. Units of other kinds,
    // such as type and partial units, are not walked.
    while (e.error.empty() && dwarf_get_units(dw, cu, &cu, nullptr, &unit_type, &cudie, nullptr) == 0)
        if (unit_type == DW_UT_compile)
            e.unit(&cudie);
    // The writer and e.error hold copies of what they need, so libdwfl's memory can go before the
    // section is built.
    dwfl_end(dwfl);
    if (!e.error.empty()) {
        std::fprintf(stderr, "kavon-btf: %s: %s\n", input, e.error.c_str());
        return 1;
    }
    std::vector<uint8_t> section = w.section();
    // The output is opened only now, so a run that failed above leaves an existing file as it was.
    std::ofstream o(out, std::ios::binary);
    o.write(reinterpret_cast<const char *>(section.data()), static_cast<std::streamsize>(section.size()));
    if (!o) {
        std::fprintf(stderr, "kavon-btf: %s: cannot be written\n", out);
        return 1;
    }
    return 0;
}
