/*
 * Turns what a module's object imports and exports into the assembly text of its generated
 * sections. module_facts reads the names from the symbol table and the export-name section;
 * generate_module_source compares them with the declared lists and gathers the disagreements
 * before it emits a line. Only when there are none does it build the text, section by section,
 * with the quoting and note helpers and export_tables_source. The text is appended in order to one
 * string, so each directive lands in the section last named.
 */
#include "modversions.h"

#include <kavon/module/records.h>

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

namespace kavon::modtools {
namespace {

// Pads to eight digits, so 0x2a becomes 0x0000002a; those ten characters and the NUL fit the
// buffer.
std::string hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// A string as a GNU assembler .ascii operand (no NUL added).
std::string quoted(std::string_view s)
{
    // The bytes are taken as unsigned so that those from 0x80 up print as three octal digits
    // instead of a sign-extended number.
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            // Three digits are written even for small values, so a digit that follows is not drawn
            // into the escape: a newline and then 1 become \0121.
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out.push_back(char(c));
        }
    }
    return out + "\"";
}

// Builds one ELF note: three header words, then owner and descriptor, each padded to 4 bytes.
// desc_len must equal the bytes that desc_directives assemble to, without padding, as nothing here
// compares them. For owner "Kavon" the name size is 6, counting the NUL, and the name takes 8
// bytes.
std::string note(const std::string &owner, uint32_t type, const std::string &desc_directives,
                 size_t desc_len)
{
    std::string s;
    s += "\t.balign 4\n";
    s += "\t.long " + std::to_string(owner.size() + 1) + "\n";
    s += "\t.long " + std::to_string(desc_len) + "\n";
    s += "\t.long " + hex32(type) + "\n";
    s += "\t.asciz " + quoted(owner) + "\n\t.balign 4\n";
    s += desc_directives;
    s += "\t.balign 4\n";
    return s;
}

} // namespace

// Export names go unquoted into the assembly as symbols and inside a comment, so a blank, quote or
// slash must not get through. The cast matters because isalnum is undefined for negative values.
bool is_symbol_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'))
            return false;
    return true;
}

// The line "  foo bar" yields foo, and a last line without a newline still counts. A # opens a
// comment only as the first character after blanks; foo#x is kept whole. Duplicates stay in.
std::vector<std::string> parse_name_list(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string_view::npos || line[b] == '#')
            continue;
        size_t e = line.find_first_of(" \t\r", b);
        out.emplace_back(line.substr(b, e == std::string_view::npos ? e : e - b));
    }
    return out;
}

// Sorts the non-local symbols into imports and definitions. The loop starts at 1 because entry 0
// of an ELF symbol table is the reserved null symbol. The set gives the imports their sorted order
// and drops repeats.
ModuleFacts module_facts(const ElfObject &obj)
{
    ModuleFacts f;
    std::set<std::string> undefined;
    for (size_t i = 1; i < obj.symbols.size(); i++) {
        const auto &s = obj.symbols[i];
        if (s.binding() == STB_LOCAL || s.name.empty())
            continue;
        if (s.shndx == SHN_UNDEF)
            undefined.insert(s.name);
        else
            f.defined_globals.push_back(s.name);
    }
    f.undefined.assign(undefined.begin(), undefined.end());
    int names = obj.find_section(".kavon.export_names");
    if (names >= 0) {
        const auto &d = obj.sections[names].data;
        size_t at = 0;
        while (at < d.size()) {
            std::string n = obj.string_at(names, at);
            // Steps over the string and its NUL, so the loop moves on even at an empty string;
            // zero padding is passed byte by byte.
            at += n.size() + 1;
            if (!n.empty())
                f.export_names.push_back(n);
        }
    }
    return f;
}

// Labels carry each entry's index in the given list, while the tables are walked through a sorted
// list of indices. For exports b, a the order is 1, 0: the strings are b then a, and the first
// table entry is a, pointing at .Lksym_name_1.
std::string export_tables_source(const std::vector<ExportEntry> &exports, bool table_labels)
{
    std::vector<size_t> order(exports.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return exports[a].name < exports[b].name; });
    std::string s;
    s += "\t.section __ksymtab_strings,\"a\",@progbits\n";
    for (size_t i = 0; i < exports.size(); i++) {
        s += ".Lksym_name_" + std::to_string(i) + ":\n\t.asciz " + quoted(exports[i].name) + "\n";
        s += ".Lksym_ns_" + std::to_string(i) + ":\n\t.asciz \"\"\n";
    }
    s += "\t.section __ksymtab,\"a\",@progbits\n\t.balign 4\n";
    if (table_labels)
        s += "\t.globl __kavon_ksymtab_start\n__kavon_ksymtab_start:\n";
    for (size_t i : order) {
        std::string k = std::to_string(i);
        // Each entry is three 32-bit distances from the word's own address to the symbol, its name
        // and its namespace, 12 bytes in all.
        s += "\t.long " + exports[i].name + " - .\n";
        s += "\t.long .Lksym_name_" + k + " - .\n";
        s += "\t.long .Lksym_ns_" + k + " - .\n";
    }
    if (table_labels)
        s += "\t.globl __kavon_ksymtab_end\n__kavon_ksymtab_end:\n";
    s += "\t.section __kcrctab,\"a\",@progbits\n\t.balign 4\n";
    if (table_labels)
        s += "\t.globl __kavon_kcrctab_start\n__kavon_kcrctab_start:\n";
    // Must walk the same order as the loop above, since a CRC belongs to its symbol by position
    // alone.
    for (size_t i : order)
        s += "\t.long " + hex32(exports[i].crc) + "\t/* " + exports[i].name + " */\n";
    return s;
}

// Works in two halves: checks that add to problems, then emission that cannot fail. The pointers
// in the maps and in versions refer into opt, which must stay unchanged during the call.
std::optional<std::string> generate_module_source(const ModuleFacts &facts, const ModuleOptions &opt,
                                                  std::string *error)
{
    std::vector<std::string> problems;
    if (opt.name.empty() || opt.name.size() >= kavon::module_abi::module_name_len)
        problems.push_back("module name must be 1 to 55 bytes");
    std::set<std::string> declared(opt.imports.begin(), opt.imports.end());
    std::map<std::string, const ExportEntry *> provided;
    // emplace keeps the first entry for a name, so an earlier exporter list wins over a later one.
    for (const auto &e : opt.exporters)
        provided.emplace(e.name, &e);
    // Names the generated part itself defines.
    const std::set<std::string> generated = {"__this_module", "init_module", "cleanup_module"};

    std::vector<const ExportEntry *> versions;
    for (const auto &name : facts.undefined) {
        // These may be undefined in the object without being imports: __this_module is emitted
        // below, and the other two get their definitions from add_routine_alias in
        // postprocess.cpp.
        if (generated.count(name))
            continue;
        if (!declared.count(name)) {
            problems.push_back("imports '" + name + "', which is not in its import list");
            continue;
        }
        auto it = provided.find(name);
        if (it == provided.end()) {
            problems.push_back("imports '" + name + "', which nothing it is built against exports");
            continue;
        }
        versions.push_back(it->second);
    }
    uint32_t layout_crc = 0;
    if (opt.layout_crc) {
        layout_crc = *opt.layout_crc;
    } else if (auto it = provided.find("module_layout"); it != provided.end()) {
        layout_crc = it->second->crc;
    } else {
        problems.push_back("no export list provides module_layout");
    }

    // The module's own exports: EXPORT_SYMBOL names and the export list must agree.
    std::map<std::string, const ExportEntry *> listed;
    for (const auto &e : opt.exports)
        listed.emplace(e.name, &e);
    std::vector<ExportEntry> exports;
    std::set<std::string> seen;
    std::set<std::string> defined(facts.defined_globals.begin(), facts.defined_globals.end());
    for (const auto &name : facts.export_names) {
        // Recorded before the list lookup, so a name missing from the list is not reported again
        // by the reverse check below.
        if (!seen.insert(name).second) {
            problems.push_back("exports '" + name + "' twice");
            continue;
        }
        auto it = listed.find(name);
        if (it == listed.end()) {
            problems.push_back("exports '" + name + "', which is not in its export list");
            continue;
        }
        if (!defined.count(name))
            problems.push_back("exports '" + name + "', which it does not define globally");
        exports.push_back(*it->second);
    }
    for (const auto &e : opt.exports)
        if (!seen.count(e.name))
            problems.push_back("lists '" + e.name + "' for export but never exports it");
    for (const auto *v : versions)
        if (!is_symbol_name(v->name))
            problems.push_back("bad symbol name '" + v->name + "'");
    for (const auto &e : exports)
        if (!is_symbol_name(e.name))
            problems.push_back("bad symbol name '" + e.name + "'");

    // Past this point each import has a version entry and the export names have passed the check.
    if (!problems.empty()) {
        if (error) {
            error->clear();
            for (const auto &p : problems)
                *error += "module " + opt.name + ": " + p + "\n";
        }
        return std::nullopt;
    }

    std::string s = "/* Generated by kavon-modversions for module " + opt.name + ". */\n";
    s += "\t.section .modinfo,\"a\",@progbits\n";
    // Each key is a NUL-terminated key=value string; an empty depends still gives "depends=".
    auto key = [&](const std::string &k, const std::string &v) {
        s += "\t.asciz " + quoted(k + "=" + v) + "\n";
    };
    key("name", opt.name);
    key("vermagic", opt.vermagic);
    key("intree", "Y");
    key("retpoline", "Y");
    key("depends", opt.depends);

    s += "\t.section __versions,\"a\",@progbits\n\t.balign 32\n";
    auto version = [&](const std::string &name, uint32_t crc) {
        s += "\t.quad " + hex32(crc) + "\n\t.ascii " + quoted(name) + "\n\t.zero " +
             std::to_string(sizeof(modversion_info::name) - name.size()) + "\n";
    };
    for (const auto *v : versions)
        version(v->name, v->crc);
    version("module_layout", layout_crc);

    s += "\t.section .gnu.linkonce.this_module,\"aw\",@progbits\n\t.balign 64\n";
    s += "\t.globl __this_module\n\t.type __this_module, @object\n";
    s += "\t.size __this_module, " + std::to_string(sizeof(module)) + "\n__this_module:\n";
    // The offsets and sizes come from the module struct, so the image follows its layout. .org
    // only moves forward, so name, init and exit must lie in that order; the gaps are filled with
    // zeros.
    s += "\t.zero " + std::to_string(offsetof(module, name)) + "\n";
    s += "\t.ascii " + quoted(opt.name) + "\n\t.zero " +
         std::to_string(sizeof(module::name) - opt.name.size()) + "\n";
    s += "\t.org __this_module + " + std::to_string(offsetof(module, init)) + "\n\t.quad init_module\n";
    s += "\t.org __this_module + " + std::to_string(offsetof(module, exit)) + "\n\t.quad cleanup_module\n";
    s += "\t.org __this_module + " + std::to_string(sizeof(module)) + "\n";

    if (!exports.empty())
        s += export_tables_source(exports, false);

    s += "\t.section .data,\"aw\",@progbits\n";
    // Both labels fall on the same address, which makes the range between them empty.
    s += "\t.globl __start_alloc_tags\n__start_alloc_tags:\n";
    s += "\t.globl __stop_alloc_tags\n__stop_alloc_tags:\n";

    s += "\t.section .note.Kavon,\"a\",@note\n";
    s += note("Kavon", 0x101, "\t.long 0\n", 4);
    // The size counts the NUL: a release of 5 characters gives 6.
    s += note("Kavon", 0x100, "\t.asciz " + quoted(opt.release) + "\n", opt.release.size() + 1);

    std::string id;
    for (uint8_t b : opt.build_id)
        id += (id.empty() ? "" : ",") + std::to_string(b);
    s += "\t.section .note.gnu.build-id,\"a\",@note\n";
    s += note("GNU", NT_GNU_BUILD_ID, "\t.byte " + id + "\n", opt.build_id.size());

    // The x86 feature-1 property with indirect-branch tracking, matching what the compiler
    // writes for the module's own objects, so the link keeps it.
    s += "\t.section .note.gnu.property,\"a\",@note\n\t.balign 8\n";
    // Written by hand because note() aligns to 4 and this section needs 8. The 16 descriptor bytes
    // are four words: property type, data size 4, the value 1 and a zero pad.
    s += "\t.long 4\n\t.long 16\n\t.long 5\n\t.asciz \"GNU\"\n";
    s += "\t.long 0xc0000002\n\t.long 4\n\t.long 1\n\t.long 0\n";
    // An empty marker section without the execute flag tells the linker that this object needs no
    // executable stack.
    s += "\t.section .note.GNU-stack,\"\",@progbits\n";
    return s;
}

} // namespace kavon::modtools
