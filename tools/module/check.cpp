/*
 * Checks a built kernel module against the section layout, symbols, relocations and record tables
 * expected of it. check_module splits off any signature, parses the ELF part and runs the Checker
 * methods in turn over the parsed object. Findings are added to one shared report instead of
 * stopping the run, so a single pass can show several problems. The methods also fill in the
 * report's data, such as modinfo and versions. The order matters in one place: this_module
 * compares the module's name with the modinfo entries, so modinfo has to run first.
 */
#include "check.h"

#include <kavon/module/records.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace kavon::modtools {
namespace mabi = kavon::module_abi;
namespace {

// What one named section must look like. A flag in neither mask may be set or clear.
struct SectionRule {
    const char *name;
    uint32_t type;
    uint64_t must_have;   // flags that must be set
    uint64_t must_lack;   // flags that must be clear
    uint64_t align;       // 0: any
    size_t record;        // record size, 0: none
    bool required;
};

constexpr uint64_t A = SHF_ALLOC, W = SHF_WRITE, X = SHF_EXECINSTR;

// Names are matched exactly. Where the forbidden flags are X alone, as for __param and
// __mcount_loc, a writable section is accepted as well as a read-only one. A section missing from
// this table is not reported for that, though the general tests at the end of sections() still
// apply to it.
const SectionRule kRules[] = {
    {".text", SHT_PROGBITS, A | X, W, 0, 0, true},
    {".init.text", SHT_PROGBITS, A | X, W, 0, 0, true},
    {".exit.text", SHT_PROGBITS, A | X, W, 0, 0, true},
    {".text.unlikely", SHT_PROGBITS, A | X, W, 0, 0, false},
    {".rodata", SHT_PROGBITS, A, W | X, 0, 0, false},
    {".rodata.str1.1", SHT_PROGBITS, A | SHF_MERGE | SHF_STRINGS, W | X, 0, 0, false},
    {".rodata.str1.8", SHT_PROGBITS, A | SHF_MERGE | SHF_STRINGS, W | X, 0, 0, false},
    {".data", SHT_PROGBITS, A | W, X, 0, 0, true},
    {".data..read_mostly", SHT_PROGBITS, A | W, X, 0, 0, false},
    {".bss", SHT_NOBITS, A | W, X, 0, 0, false},
    {".init.data", SHT_PROGBITS, A | W, X, 0, 8, true},
    {".exit.data", SHT_PROGBITS, A | W, X, 0, 8, true},
    {".modinfo", SHT_PROGBITS, A, W | X, 0, 0, true},
    {"__versions", SHT_PROGBITS, A, W | X, 32, sizeof(modversion_info), true},
    {".gnu.linkonce.this_module", SHT_PROGBITS, A | W, X, 64, sizeof(module), true},
    {"__param", SHT_PROGBITS, A, X, 8, sizeof(kernel_param), false},
    {"__ksymtab", SHT_PROGBITS, A, W | X, 4, sizeof(kernel_symbol), false},
    {"__kcrctab", SHT_PROGBITS, A, W | X, 4, 4, false},
    {"__ksymtab_strings", SHT_PROGBITS, A, W | X, 1, 0, false},
    {"__mcount_loc", SHT_PROGBITS, A, X, 0, 8, true},
    {"__patchable_function_entries", SHT_PROGBITS, A | W, X, 0, 8, true},
    {".retpoline_sites", SHT_PROGBITS, A, W | X, 4, 4, false},
    {".return_sites", SHT_PROGBITS, A, W | X, 4, 4, true},
    {".call_sites", SHT_PROGBITS, A, W | X, 4, 4, true},
    {".orc_unwind_ip", SHT_PROGBITS, A, W | X, 4, 4, true},
    {".orc_unwind", SHT_PROGBITS, A, W | X, 0, sizeof(orc_entry), true},
    {".orc_header", SHT_PROGBITS, A, W | X, 0, mabi::orc_header_len, true},
    {".altinstructions", SHT_PROGBITS, A, X, 0, sizeof(alt_instr), false},
    {".altinstr_replacement", SHT_PROGBITS, A | X, W, 0, 0, false},
    {"__jump_table", SHT_PROGBITS, A | W, X, 8, sizeof(jump_entry), false},
    {"__dyndbg", SHT_PROGBITS, A | W, X, 8, sizeof(_ddebug), false},
    {".static_call_sites", SHT_PROGBITS, A, X, 4, sizeof(static_call_site), false},
    {".smp_locks", SHT_PROGBITS, A, W | X, 4, 4, false},
    {".note.Kavon", SHT_NOTE, A, W | X, 0, 0, true},
    {".note.gnu.build-id", SHT_NOTE, A, W | X, 0, 0, true},
    {".note.gnu.property", SHT_NOTE, A, W | X, 0, 0, true},
    {".symtab", SHT_SYMTAB, 0, A, 0, 0, true},
    {".strtab", SHT_STRTAB, 0, A, 0, 0, true},
    {".shstrtab", SHT_STRTAB, 0, A, 0, 0, true},
};

// Copies a record out of raw bytes, which need not be aligned for T. A record that would run past
// the end comes back zeroed, so callers see zero fields instead of a failure.
template <class T> T load(const std::vector<uint8_t> &d, size_t at)
{
    T v{};
    if (at + sizeof(T) <= d.size())
        std::memcpy(&v, d.data() + at, sizeof(T));
    return v;
}

// Holds references to the parsed object and the report, so both must outlive it. Methods whose
// table is absent return quietly, as the section rules already report the required ones.
struct Checker {
    const ElfObject &obj;
    CheckReport &rep;

    void problem(const std::string &s) { rep.problems.push_back(s); }

    // The section a symbol is defined in, or nothing for undefined, absolute and common symbols.
    const Section *section_of(const Symbol &s) const
    {
        // Reserved indices such as the absolute and common ones lie far above an ordinary section
        // count, so the range test turns them away as well.
        if (s.shndx == SHN_UNDEF || s.shndx >= obj.sections.size())
            return nullptr;
        return &obj.sections[s.shndx];
    }
    // Gives an empty name when there is no section, which then compares unequal to any real
    // section name the callers ask for.
    std::string section_name(const Symbol &s) const
    {
        const Section *sec = section_of(s);
        return sec ? sec->name : std::string();
    }

    // Relocations of a section, keyed by offset.
    std::map<uint64_t, Rela> relocs(int sec) const
    {
        // If two relocations share an offset, the later one replaces the earlier.
        std::map<uint64_t, Rela> m;
        for (const auto &r : obj.relocations(obj.rela_for(sec)))
            m[r.offset] = r;
        return m;
    }

    void sections()
    {
        // find_section yields a single index, so repeated names have to be found by counting.
        std::map<std::string, int> count;
        for (const auto &s : obj.sections)
            count[s.name]++;
        for (const auto &rule : kRules) {
            int i = obj.find_section(rule.name);
            if (i < 0) {
                if (rule.required)
                    problem(std::string("missing section ") + rule.name);
                continue;
            }
            const auto &s = obj.sections[i];
            std::string n = rule.name;
            if (count[n] > 1)
                problem("more than one section " + n);
            if (s.type != rule.type)
                problem(n + " has type " + std::to_string(s.type));
            if ((s.flags & rule.must_have) != rule.must_have || (s.flags & rule.must_lack))
                problem(n + " has flags 0x" + std::to_string(s.flags));
            // The alignment must match exactly; a stricter one is reported too.
            if (rule.align && s.addralign != rule.align)
                problem(n + " is aligned to " + std::to_string(s.addralign));
            // The count is stored even when the size is wrong: 10 bytes of 4-byte records are
            // reported and counted as 2.
            if (rule.record) {
                if (s.size % rule.record)
                    problem(n + " is not a whole number of " + std::to_string(rule.record) + "-byte records");
                rep.record_counts[n] = s.size / rule.record;
            }
            // The strings in both sections consist of one-byte characters; the final digit of the
            // name is the alignment, not the character size.
            if ((n == ".rodata.str1.1" || n == ".rodata.str1.8") && s.entsize != 1)
                problem(n + " entry size is not 1");
        }
        // The table just asks for a whole number of records, which an empty section or one with
        // two records would satisfy, so the exact size is tested here.
        int tm = obj.find_section(".gnu.linkonce.this_module");
        if (tm >= 0 && obj.sections[tm].size != sizeof(module))
            problem(".gnu.linkonce.this_module is not " + std::to_string(sizeof(module)) + " bytes");
        // Goes through every section, including those without a rule.
        for (const auto &s : obj.sections) {
            if ((s.flags & W) && (s.flags & X))
                problem("section " + s.name + " is both writable and executable");
            if (s.type == SHT_REL)
                problem("REL section " + s.name);
            if (s.name.rfind(".debug", 0) == 0 || s.name == ".eh_frame" || s.name == ".kavon.export_names")
                problem("section " + s.name + " should not reach the module file");
        }
    }

    void relocations()
    {
        for (size_t i = 0; i < obj.sections.size(); i++) {
            const auto &s = obj.sections[i];
            if (s.type != SHT_RELA)
                continue;
            // For a RELA section, the info field is the index of the section its relocations
            // patch.
            const std::string &target = obj.sections[s.info].name;
            if (s.name != ".rela" + target)
                problem("relocation section " + s.name + " applies to " + target);
            for (const auto &r : obj.relocations(int(i))) {
                switch (r.type) {
                case R_X86_64_64: case R_X86_64_PC32: case R_X86_64_PLT32: case R_X86_64_32S:
                    break;
                case R_X86_64_PC64:
                    // The remainder of the offset by the record size gives the position within the
                    // record, and that must be the key field.
                    if (target != "__jump_table" || r.offset % sizeof(jump_entry) != offsetof(jump_entry, key))
                        problem("R_X86_64_PC64 outside a __jump_table key, in " + s.name);
                    break;
                default:
                    problem("relocation type " + std::to_string(r.type) + " in " + s.name);
                }
            }
        }
    }

    void symbols()
    {
        // Returns the symbol's index, or -1 when it is undefined or absent. A wrong binding or
        // section is reported but still returns the index, so the caller can go on checking. An
        // empty section name skips the section test.
        auto need_global = [&](const std::string &name, const std::string &section) -> int {
            int i = obj.find_symbol(name);
            if (i < 0 || obj.symbols[i].shndx == SHN_UNDEF) {
                problem("symbol " + name + " is not defined");
                return -1;
            }
            const auto &s = obj.symbols[i];
            if (s.binding() != STB_GLOBAL)
                problem("symbol " + name + " is not global");
            if (!section.empty() && section_name(s) != section)
                problem("symbol " + name + " is not in " + section);
            return i;
        };
        need_global("__this_module", ".gnu.linkonce.this_module");
        need_global("__start_alloc_tags", ".data");
        need_global("__stop_alloc_tags", ".data");
        for (const char *alias : {"init_module", "cleanup_module"}) {
            int i = need_global(alias, "");
            if (i < 0)
                continue;
            const auto &a = obj.symbols[i];
            // Looks for a local function at the same section and value as the global alias. Names
            // starting with __pfx_ do not count, since they label padding rather than a routine.
            bool has_local = false;
            for (const auto &s : obj.symbols)
                if (&s != &a && s.type() == STT_FUNC && s.binding() == STB_LOCAL &&
                    s.shndx == a.shndx && s.value == a.value && s.name.rfind("__pfx_", 0) != 0)
                    has_local = true;
            if (!has_local)
                problem(std::string(alias) + " is not an alias of a routine with its own local name");
        }
        // Every function the compiler gave padding has a __pfx_ symbol on those 16 bytes.
        int pfe = obj.find_section("__patchable_function_entries");
        // Start of each padding area, taken from the relocations as symbol value plus addend.
        // Values in a relocatable object are relative to their section, so the section index is
        // part of the key: 0x40 in .text and 0x40 in .init.text are different places.
        std::set<std::pair<uint16_t, uint64_t>> pads;
        if (pfe >= 0)
            for (const auto &r : obj.relocations(obj.rela_for(pfe))) {
                const auto &s = obj.symbols[r.sym];
                pads.insert({s.shndx, s.value + r.addend});
            }
        size_t prefixed = 0;
        for (const auto &s : obj.symbols) {
            if (s.type() != STT_FUNC || s.name.rfind("__pfx_", 0) == 0 || s.shndx == SHN_UNDEF)
                continue;
            // The two aliases share an address with a locally named routine, so counting them as
            // well would push the total above the number of padding areas.
            if (s.name == "init_module" || s.name == "cleanup_module" || s.name.find(".cold") != std::string::npos)
                continue;
            // A function without recorded padding owes no prefix symbol.
            if (!pads.count({s.shndx, s.value - 16}))
                continue;
            // A function at 0x50 with padding recorded at 0x40 needs a __pfx_ symbol in the same
            // section at 0x40, with size 16.
            int p = obj.find_symbol("__pfx_" + s.name);
            if (p < 0 || obj.symbols[p].shndx != s.shndx || obj.symbols[p].value + 16 != s.value ||
                obj.symbols[p].size != 16)
                problem("function " + s.name + " lacks its __pfx_ symbol on 16 bytes of padding");
            else
                prefixed++;
            const Section *sec = section_of(s);
            if (!sec)
                continue;
            const auto &code = sec->data;
            // 0x90 is the one-byte no-operation. The loop stops at the first other byte, so a
            // function is reported once.
            for (uint64_t k = s.value - 16; k < s.value && k < code.size(); k++)
                if (code[k] != 0x90) {
                    problem("padding of " + s.name + " is not 16 no-operations");
                    break;
                }
        }
        // Catches padding that the loop could not match, such as an area with no function symbol
        // 16 bytes after it.
        if (pads.size() != prefixed)
            problem(std::to_string(pads.size()) + " padded functions, " + std::to_string(prefixed) + " with __pfx_");
    }

    void mcount()
    {
        int mc = obj.find_section("__mcount_loc");
        if (mc < 0)
            return;
        for (const auto &r : obj.relocations(obj.rela_for(mc))) {
            if (r.type != R_X86_64_64) {
                problem("__mcount_loc entry without an absolute relocation");
                continue;
            }
            const auto &s = obj.symbols[r.sym];
            // Offset of the call within its section, which is also the index into that section's
            // data.
            uint64_t at = s.value + r.addend;
            const Section *sec = section_of(s);
            static const std::vector<uint8_t> none;
            // A symbol without a section gets empty code, which fails the length test below
            // instead of needing its own branch.
            const auto &code = sec ? sec->data : none;
            static const uint8_t endbr[4] = {0xf3, 0x0f, 0x1e, 0xfa};
            // The range tests come first, so that neither at - 4 nor the call's opcode is read out
            // of bounds. The marker takes four bytes and the call five (0xe8 and a 32-bit
            // displacement): for a marker at 0x50 the entry must point to 0x54, and the code must
            // reach at least 0x59.
            if (at < 4 || at + 5 > code.size() || std::memcmp(&code[at - 4], endbr, 4) != 0 || code[at] != 0xe8)
                problem("__mcount_loc entry is not a call right after a branch-target marker");
        }
    }

    void modinfo()
    {
        int mi = obj.find_section(".modinfo");
        if (mi < 0)
            return;
        const auto &d = obj.sections[mi].data;
        size_t at = 0;
        while (at < d.size()) {
            std::string s = obj.string_at(mi, at);
            // Steps over the string and its NUL; for an empty string that is one byte, so runs of
            // padding are crossed byte by byte.
            at += s.size() + 1;
            if (s.empty())
                continue; // alignment padding between objects
            // Splits at the first '=', so a value may contain more of them: "parm=a=b" gives key
            // parm and value a=b.
            size_t eq = s.find('=');
            if (eq == std::string::npos) {
                problem(".modinfo string without '=': " + s);
                continue;
            }
            rep.modinfo.emplace(s.substr(0, eq), s.substr(eq + 1));
        }
        if (!d.empty() && d.back() != 0)
            problem(".modinfo does not end with NUL");
        for (const char *k : {"name", "vermagic", "intree", "retpoline", "depends"})
            if (rep.modinfo.count(k) != 1)
                problem(std::string(".modinfo key ") + k + " is not there exactly once");
        auto v = rep.modinfo.find("vermagic");
        // The emptiness test has to come first, as back() on an empty string is undefined.
        if (v != rep.modinfo.end() && (v->second.empty() || v->second.back() != ' '))
            problem("vermagic does not end with a blank");
        for (const char *k : {"intree", "retpoline"}) {
            auto it = rep.modinfo.find(k);
            // A missing key was already reported above, so just the value is judged here.
            if (it != rep.modinfo.end() && it->second != "Y")
                problem(std::string(k) + " is not Y");
        }
    }

    void versions()
    {
        int vs = obj.find_section("__versions");
        if (vs < 0)
            return;
        const auto &d = obj.sections[vs].data;
        // Visits whole records; leftover bytes at the end are reported by the section rules.
        for (size_t at = 0; at + sizeof(modversion_info) <= d.size(); at += sizeof(modversion_info)) {
            auto rec = load<modversion_info>(d, at);
            // The field is wider than the 32-bit checksum it carries, so the upper half must be
            // zero.
            if (rec.crc >> 32)
                problem("__versions CRC with a non-zero high half");
            // A length equal to the field's size means that no NUL was found; the padding loop
            // then has nothing to visit.
            size_t len = strnlen(rec.name, sizeof rec.name);
            if (len == sizeof rec.name)
                problem("__versions name without NUL");
            for (size_t k = len; k < sizeof rec.name; k++)
                if (rec.name[k])
                    problem("__versions name not NUL-padded");
            rep.versions.emplace_back(rec.name, len);
        }
        if (rep.versions.empty() || rep.versions.back() != "module_layout")
            problem("module_layout is not the last record of __versions");
        std::set<std::string> undefined;
        // Undefined symbols are the module's imports. The unnamed entry that opens an ELF symbol
        // table is undefined too, hence the name test.
        for (const auto &s : obj.symbols)
            if (s.shndx == SHN_UNDEF && !s.name.empty())
                undefined.insert(s.name);
        std::set<std::string> listed(rep.versions.begin(), rep.versions.end());
        // Tested in one direction: a record whose name is not among the imports is accepted.
        for (const auto &u : undefined)
            if (!listed.count(u))
                problem("import " + u + " has no __versions record");
        // The set merges equal names, so a smaller size than the list reveals a repeat.
        if (listed.size() != rep.versions.size())
            problem("__versions lists a name twice");
    }

    void this_module()
    {
        int tm = obj.find_section(".gnu.linkonce.this_module");
        if (tm < 0)
            return;
        const auto &d = obj.sections[tm].data;
        // From here on the data has exactly the record's size, which keeps the field offsets below
        // in range.
        if (d.size() != sizeof(module))
            return; // reported with the section rules
        auto name_it = rep.modinfo.find("name");
        // The length is capped, so a name field without a NUL does not run on into the following
        // fields.
        std::string name(reinterpret_cast<const char *>(d.data()) + offsetof(module, name),
                         strnlen(reinterpret_cast<const char *>(d.data()) + offsetof(module, name), 56));
        if (name_it != rep.modinfo.end() && name != name_it->second)
            problem("module record name '" + name + "' differs from .modinfo name");
        auto rel = relocs(tm);
        // Requires a 64-bit absolute relocation at the given offset, against exactly this symbol
        // and with no addend.
        auto expect = [&](size_t off, const char *sym) {
            auto it = rel.find(off);
            if (it == rel.end() || it->second.type != R_X86_64_64 || obj.symbols[it->second.sym].name != sym ||
                it->second.addend != 0)
                problem(std::string("module record field at ") + std::to_string(off) + " is not the address of " + sym);
        };
        expect(offsetof(module, init), "init_module");
        expect(offsetof(module, exit), "cleanup_module");
        // The init and exit pointers account for two relocations, so any other total is wrong.
        if (rel.size() != 2)
            problem("module record carries other relocations");
        // Apart from the name, the stored record must be blank. That includes the two pointer
        // fields, because RELA relocations keep the addend in the relocation entry and not in the
        // patched bytes.
        for (size_t k = 0; k < d.size(); k++) {
            bool in_name = k >= offsetof(module, name) && k < offsetof(module, name) + name.size();
            if (!in_name && d[k] != 0) {
                problem("module record byte " + std::to_string(k) + " is not 0");
                break;
            }
        }
    }

    void ksymtab()
    {
        int ks = obj.find_section("__ksymtab");
        int kc = obj.find_section("__kcrctab");
        int kstr = obj.find_section("__ksymtab_strings");
        // A module that exports nothing has none of the three tables, which is fine; having some
        // but not all of them is reported.
        if (ks < 0 && kc < 0 && kstr < 0)
            return;
        if (ks < 0 || kc < 0 || kstr < 0) {
            problem("export tables incomplete");
            return;
        }
        auto rel = relocs(ks);
        size_t n = obj.sections[ks].size / sizeof(kernel_symbol);
        // One 4-byte checksum goes with each symbol entry, matched by position.
        if (obj.sections[kc].size != n * 4)
            problem("__kcrctab is not parallel to __ksymtab");
        for (size_t i = 0; i < n; i++) {
            // An entry has three 4-byte relative fields: the symbol's address at 0, its name at 4
            // and its namespace at 8. In the object file their targets are known through the
            // relocations.
            uint64_t base = i * sizeof(kernel_symbol);
            auto v = rel.find(base), nm = rel.find(base + 4), ns = rel.find(base + 8);
            if (v == rel.end() || nm == rel.end() || ns == rel.end() || v->second.type != R_X86_64_PC32 ||
                nm->second.type != R_X86_64_PC32 || ns->second.type != R_X86_64_PC32) {
                problem("__ksymtab entry " + std::to_string(i) + " lacks its relocations");
                continue;
            }
            const auto &strsym = obj.symbols[nm->second.sym];
            if (section_name(strsym) != "__ksymtab_strings") {
                problem("__ksymtab name outside __ksymtab_strings");
                continue;
            }
            // PC32 addend is the target minus 0: the field is the distance from itself.
            std::string name = obj.string_at(strsym.shndx, strsym.value + nm->second.addend);
            const auto &nssym = obj.symbols[ns->second.sym];
            if (!obj.string_at(nssym.shndx, nssym.value + ns->second.addend).empty())
                problem("export " + name + " has a non-empty namespace");
            // The address field must refer to the symbol whose name the entry's string spells,
            // with no displacement.
            if (obj.symbols[v->second.sym].name != name || v->second.addend != 0)
                problem("__ksymtab entry for " + name + " points elsewhere");
            // Entries skipped above are left out here, so the sort check covers just the names
            // that could be read.
            rep.ksymtab_names.push_back(name);
        }
        if (!std::is_sorted(rep.ksymtab_names.begin(), rep.ksymtab_names.end()))
            problem("__ksymtab is not sorted by name");
    }

    void notes()
    {
        int nk = obj.find_section(".note.Kavon");
        if (nk < 0)
            return;
        const auto &d = obj.sections[nk].data;
        std::vector<uint32_t> types;
        size_t at = 0;
        // Each note starts with a 12-byte header holding the name size, the descriptor size and
        // the type.
        while (at + 12 <= d.size()) {
            uint32_t namesz = load<uint32_t>(d, at), descsz = load<uint32_t>(d, at + 4);
            types.push_back(load<uint32_t>(d, at + 8));
            std::string owner = obj.string_at(nk, at + 12);
            if (owner != "Kavon")
                problem(".note.Kavon note of owner " + owner);
            // Name and descriptor are each padded to a multiple of 4. Owner "Kavon" takes 6 bytes
            // with its NUL, rounded to 8, so with a 4-byte descriptor the step is 12 + 8 + 4 = 24.
            at += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
        }
        // Compares the whole list, so an extra, missing or swapped note is reported.
        if (types != std::vector<uint32_t>{0x101, 0x100})
            problem(".note.Kavon does not hold the notes 0x101 then 0x100");
        int bid = obj.find_section(".note.gnu.build-id");
        // Reads the descriptor size at byte 4 of the note header. A section too short for it loads
        // as 0 and is therefore reported.
        if (bid >= 0 && load<uint32_t>(obj.sections[bid].data, 4) != 20)
            problem("build identifier is not 20 bytes");
    }

    void orc()
    {
        int ip = obj.find_section(".orc_unwind_ip"), un = obj.find_section(".orc_unwind");
        if (ip < 0 || un < 0)
            return;
        // The tables are parallel, one 4-byte address per unwind entry, so 40 bytes of addresses
        // call for 10 entries.
        if (obj.sections[ip].size / 4 != obj.sections[un].size / sizeof(orc_entry))
            problem(".orc_unwind_ip and .orc_unwind differ in length");
    }
};

} // namespace

CheckReport check_module(std::span<const uint8_t> file, const CheckOptions &opt)
{
    CheckReport rep;
    // Comes first because it tells where the ELF data ends; everything below looks at that part
    // alone.
    LocatedSignature sig = locate_signature(file);
    rep.signature = sig.state;
    if (sig.state == SignatureState::malformed)
        rep.problems.push_back("malformed signature: " + sig.problem);
    if (opt.require_signature && sig.state == SignatureState::unsigned_module)
        rep.problems.push_back("module is not signed");
    auto elf = file.first(sig.elf_size);
    std::string error;
    auto obj = ElfObject::parse(elf, &error);
    // The one failure that ends the check early, since the remaining steps need a parsed object.
    if (!obj) {
        rep.problems.push_back("not a module object: " + error);
        return rep;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    if (eh.e_ident[EI_VERSION] != EV_CURRENT || eh.e_ident[EI_OSABI] != 0 || eh.e_phnum != 0)
        rep.problems.push_back("ELF header: version, OS ABI or program headers not as required");
    // With the table at 0x1000 and 40 headers of 64 bytes, the ELF data must be exactly 4096 +
    // 2560 = 6656 bytes long.
    if (eh.e_shoff + uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr) != elf.size())
        rep.problems.push_back("the section header table is not the last part of the ELF data");
    Checker c{*obj, rep};
    c.sections();
    c.relocations();
    c.symbols();
    c.mcount();
    c.modinfo();
    c.versions();
    c.this_module();
    c.ksymtab();
    c.notes();
    c.orc();
    return rep;
}

} // namespace kavon::modtools
