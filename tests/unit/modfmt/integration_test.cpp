// The built fixture modules, read by the peer tools (readelf, objdump, openssl cms) and by our
// own reader and checker.
#include "check.h"
#include "elf_object.h"
#include "signature.h"
#include "version_crc.h"

#include <kavon/module/records.h>

#include <gtest/gtest.h>

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>

using namespace kavon::modtools;
namespace mabi = kavon::module_abi;

namespace {

// The result of one command. status is the raw value pclose returns, not the exit code itself (on
// Linux an exit with 1 reads as 256), so the tests only compare it with 0. It stays -1 when the
// pipe could not be opened.
struct Ran {
    int status;
    std::string output;
};

// The command goes through the shell, so a caller has to quote an argument that holds spaces or
// ends in one. Standard error joins standard output, which lets the tests search warnings and
// error messages in the same string as the normal output.
Ran run(const std::string &command)
{
    Ran r{-1, {}};
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Read up to end of file before pclose: a child that prints more than the pipe holds would
    // block, and waiting for it first would never end.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    r.status = pclose(p);
    return r;
}

// A file that cannot be read is recorded as a non-fatal failure and gives an empty vector, so the
// caller goes on and its later checks fail as well.
std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::string error;
    auto b = read_file(path, &error);
    EXPECT_TRUE(b) << error;
    return b ? *b : std::vector<uint8_t>{};
}

// The ELF data of a signed module, parsed.
struct Module {
    // Members are initialised in this order, and sig is computed from file, so file has to stay
    // declared first.
    std::vector<uint8_t> file;
    LocatedSignature sig;
    ElfObject obj;

    explicit Module(const std::string &path) : file(file_bytes(path)), sig(locate_signature(file))
    {
        std::string error;
        // Only the first elf_size bytes are ELF; the signature follows them. If parsing fails, the
        // failure is recorded and obj stays an empty object.
        auto o = ElfObject::parse(std::span(file).first(sig.elf_size), &error);
        EXPECT_TRUE(o) << error;
        if (o)
            obj = *o;
    }
    const Section &section(const std::string &name) const
    {
        int i = obj.find_section(name);
        EXPECT_GE(i, 0) << name;
        // A missing section gives a static empty one, so the returned reference stays valid and
        // the size and content checks of the caller fail.
        static Section none;
        return i >= 0 ? obj.sections[i] : none;
    }
    std::map<uint64_t, Rela> relocs(const std::string &name) const
    {
        // Keyed by offset within the section, so a test can ask for the relocation of one record
        // field with at(), which throws if that field has none. Two relocations at the same offset
        // would leave only the later one, so size() counts distinct offsets.
        std::map<uint64_t, Rela> m;
        for (const auto &r : obj.relocations(obj.rela_for(obj.find_section(name))))
            m[r.offset] = r;
        return m;
    }
    // The name of what a relocation points at: its symbol, or for a section symbol the object
    // defined at the target offset.
    std::string symbol_of(const Rela &r) const
    {
        const auto &s = obj.symbols[r.sym];
        // A reference to a local object is often stored as section symbol plus addend, and a
        // section symbol carries no useful name. Named symbols are returned as they are, whatever
        // their addend.
        if (s.type() != STT_SECTION)
            return s.name;
        // Only the exact start of an object matches; a target in the middle of one gives an empty
        // string.
        for (const auto &o : obj.symbols)
            if (o.type() == STT_OBJECT && o.shndx == s.shndx && o.value == s.value + r.addend)
                return o.name;
        return {};
    }
    // The string a relocation points at (section symbol + addend).
    std::string string_of(const Rela &r) const
    {
        const auto &s = obj.symbols[r.sym];
        return obj.string_at(s.shndx, s.value + r.addend);
    }
};

// Turns an export list into a map from name to CRC. A name listed twice keeps its last CRC.
std::map<std::string, uint32_t> crcs_of(const std::string &list_path)
{
    auto bytes = file_bytes(list_path);
    std::string error;
    auto list = parse_export_list(std::string(bytes.begin(), bytes.end()), &error);
    EXPECT_TRUE(list) << error;
    std::map<std::string, uint32_t> m;
    for (const auto &e : *list)
        m[e.name] = e.crc;
    return m;
}

} // namespace

TEST(FixtureModule, CheckerAcceptsBothBuilds)
{
    for (const char *path : {FIXTURE_KO, FIXTURE_OTHER_KO}) {
        // Each build is checked twice, through the library call and through the command-line tool,
        // so the two cannot disagree unnoticed. Every reported problem becomes a failure of its
        // own with the path in front.
        CheckReport rep = check_module(file_bytes(path));
        for (const auto &p : rep.problems)
            ADD_FAILURE() << path << ": " << p;
        // present says that a signature was found, not whose it is: the two builds are signed with
        // different keys and both give this state. The signature tests below do the cryptographic
        // check.
        EXPECT_EQ(rep.signature, SignatureState::present);
        Ran r = run(std::string(MODCHECK_TOOL) + " " + path);
        EXPECT_EQ(r.status, 0) << r.output;
    }
}

TEST(FixtureModule, ReadelfSeesTheSectionsAndFlags)
{
    // The wide format keeps a section header on one line, which the expression below depends on.
    // Nearly all later checks read this output, so a failed run ends the test here.
    Ran r = run(std::string("readelf -hSW ") + FIXTURE_KO);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("Warning"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("REL (Relocatable file)"), std::string::npos);
    EXPECT_NE(r.output.find("Advanced Micro Devices X86-64"), std::string::npos);
    EXPECT_NE(r.output.find("Number of program headers:         0"), std::string::npos);
    // One expected row of the section table. Sizes are given where the record count is fixed: 0x24
    // bytes in __ksymtab are three 12-byte entries, and 0xc bytes in __kcrctab are the three
    // 4-byte CRCs that belong to them.
    struct Case {
        const char *name, *type, *flags;
        const char *size; // hexadecimal, nullptr: any
        // Decimal, as readelf prints it; -1 leaves the alignment unchecked.
        int align;
    } cases[] = {
        {".text", "PROGBITS", "AX", nullptr, 16},
        {".init.text", "PROGBITS", "AX", nullptr, -1},
        {".exit.text", "PROGBITS", "AX", nullptr, -1},
        {".text.unlikely", "PROGBITS", "AX", nullptr, -1},
        {".rodata.str1.1", "PROGBITS", "AMS", nullptr, 1},
        {".init.data", "PROGBITS", "WA", "000008", 8},
        {".exit.data", "PROGBITS", "WA", "000008", 8},
        {".modinfo", "PROGBITS", "A", nullptr, 1},
        {"__versions", "PROGBITS", "A", nullptr, 32},
        {".gnu.linkonce.this_module", "PROGBITS", "WA", "000500", 64},
        {"__param", "PROGBITS", "A", "000028", 8},
        {"__ksymtab", "PROGBITS", "A", "000024", 4},
        {"__kcrctab", "PROGBITS", "A", "00000c", 4},
        {"__ksymtab_strings", "PROGBITS", "A", nullptr, 1},
        {"__mcount_loc", "PROGBITS", "A", nullptr, -1},
        {"__patchable_function_entries", "PROGBITS", "WAL", nullptr, 8},
        {".orc_header", "PROGBITS", "A", "000014", -1},
        {"__jump_table", "PROGBITS", "WA", "000010", 8},
        {"__dyndbg", "PROGBITS", "WA", "000038", 8},
        {".altinstructions", "PROGBITS", "A", nullptr, -1},
        {".altinstr_replacement", "PROGBITS", "AX", nullptr, -1},
        {".static_call_sites", "PROGBITS", "A", "000008", 4},
        {".smp_locks", "PROGBITS", "A", nullptr, 4},
        {".note.Kavon", "NOTE", "A", nullptr, 4},
        {".note.gnu.build-id", "NOTE", "A", "000024", 4},
        {".note.gnu.property", "NOTE", "A", nullptr, 8},
    };
    // The dots of a name are escaped so that they match only dots. The bracket in front and the
    // blanks behind hold the name to the whole column: without them ".text" would also be found in
    // ".init.text" or ".text.unlikely". The groups capture size, flags and alignment, in that
    // order.
    for (const auto &c : cases) {
        // "[Nr] Name Type Address Off Size ES Flg Lk Inf Al"
        std::regex line("\\] " + std::regex_replace(std::string(c.name), std::regex("\\."), "\\.") +
                        " +" + c.type + " +[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+) [0-9a-f]+ +([A-Z]*) +[0-9]+ +[0-9]+ +([0-9]+)");
        std::smatch m;
        // Fatal, because the groups read below exist only after a match.
        ASSERT_TRUE(std::regex_search(r.output, m, line)) << c.name;
        EXPECT_EQ(m[2].str(), c.flags) << c.name;
        if (c.size) {
            EXPECT_EQ(m[1].str(), c.size) << c.name;
        }
        if (c.align >= 0) {
            EXPECT_EQ(std::stoi(m[3].str()), c.align) << c.name;
        }
    }
    // A plain substring search, so it also rules out the relocation sections that would belong to
    // these.
    EXPECT_EQ(r.output.find(".debug"), std::string::npos);
    EXPECT_EQ(r.output.find(".eh_frame"), std::string::npos);
}

TEST(FixtureModule, RelocationTypesAreOnlyTheListedOnes)
{
    Ran r = run(std::string("readelf -rW ") + FIXTURE_KO);
    ASSERT_EQ(r.status, 0) << r.output;
    std::set<std::string> types;
    std::string section;
    std::istringstream in(r.output);
    std::string line;
    // readelf prints a heading for each relocation section and then its entries. The loop
    // remembers the last heading, so each entry can be tied to the section it was listed under.
    std::regex head("Relocation section '([^']+)'"), entry("^[0-9a-f]{16} +[0-9a-f]{16} +(R_X86_64_[A-Z0-9_]+)");
    size_t pc64 = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, head))
            section = m[1];
        else if (std::regex_search(line, m, entry)) {
            types.insert(m[1]);
            if (m[1] == "R_X86_64_PC64") {
                // The 64-bit PC-relative type is accepted in the jump table alone; the count after
                // the loop fixes how often it occurs.
                EXPECT_EQ(section, ".rela__jump_table");
                pc64++;
            }
        }
        // Rejects relocation sections without explicit addends. ".rela.text" does not match, since
        // its "a" stands where this pattern wants the dot.
        EXPECT_EQ(line.find("Relocation section '.rel."), std::string::npos) << line;
    }
    std::set<std::string> allowed = {"R_X86_64_64", "R_X86_64_PC32", "R_X86_64_PLT32", "R_X86_64_32S",
                                     "R_X86_64_PC64"};
    // The used types have to be a subset of the allowed ones; an allowed type that does not occur
    // is no failure.
    for (const auto &t : types)
        EXPECT_TRUE(allowed.count(t)) << t;
    EXPECT_EQ(pc64, 1u); // the key of the one debug-message site
}

TEST(FixtureModule, SymbolRules)
{
    Module m(FIXTURE_KO);
    const auto &syms = m.obj.symbols;
    // Looks a symbol up by name. A missing one is recorded as a failure and replaced by a static
    // empty symbol, so the comparisons that follow still have something to read.
    auto sym = [&](const std::string &n) -> const Symbol & {
        int i = m.obj.find_symbol(n);
        EXPECT_GE(i, 0) << n;
        static Symbol none;
        return i >= 0 ? syms[i] : none;
    };
    // Aliases at the routines, which keep their own local names.
    struct Alias {
        const char *alias, *routine, *section;
    } aliases[] = {{"init_module", "_ZL12fixture_initv", ".init.text"},
                   {"cleanup_module", "_ZL12fixture_exitv", ".exit.text"}};
    for (const auto &a : aliases) {
        const Symbol &al = sym(a.alias), &rt = sym(a.routine);
        // The alias is global and the routine local, yet both have the same section and offset:
        // two names for one address, with no code in between.
        EXPECT_EQ(al.binding(), STB_GLOBAL);
        EXPECT_EQ(rt.binding(), STB_LOCAL);
        EXPECT_EQ(al.shndx, rt.shndx);
        EXPECT_EQ(al.value, rt.value);
        EXPECT_EQ(m.obj.sections[al.shndx].name, a.section);
    }
    // __pfx_ on the 16 bytes before each function; objdump shows them as nops, then the
    // branch-target marker and the __fentry__ call.
    Ran d = run(std::string("objdump -dr ") + FIXTURE_KO);
    ASSERT_EQ(d.status, 0) << d.output;
    for (const char *fn : {"fixture_Apply", "fixture_apply", "fixture__reset", "_ZL12fixture_initv", "_ZL12fixture_exitv"}) {
        const Symbol &f = sym(fn), &p = sym(std::string("__pfx_") + fn);
        // The prefix symbol covers exactly the padding: it starts 16 bytes before the function and
        // is 16 bytes long, so it ends where the function begins. It is local for a local function
        // and global for a global one.
        EXPECT_EQ(p.value + 16, f.value) << fn;
        EXPECT_EQ(p.size, 16u) << fn;
        EXPECT_EQ(p.binding(), f.binding()) << fn;
        EXPECT_EQ(p.shndx, f.shndx) << fn;
        EXPECT_NE(d.output.find("<__pfx_" + std::string(fn) + ">:"), std::string::npos) << fn;
    }
    // objdump names each entry by its global name where there is one (the aliases for the routines).
    for (const char *fn : {"fixture_Apply", "fixture_apply", "fixture__reset", "init_module", "cleanup_module"}) {
        // f3 0f 1e fa is endbr64 and e8 a near call whose four displacement bytes are still zero,
        // because the relocation fills them in. The addend is -4 since the displacement counts
        // from the end of the instruction, four bytes after the field that is relocated.
        std::regex entry("<" + std::string(fn) + ">:\\n +[0-9a-f]+:\\tf3 0f 1e fa +\\tendbr64 *\\n +[0-9a-f]+:\\te8 00 00 00 00 +\\tcall.*\\n\\t+[0-9a-f]+: R_X86_64_PLT32\\t__fentry__-0x4");
        EXPECT_TRUE(std::regex_search(d.output, entry)) << fn;
    }
    // The rarely run part of fixture_Apply: its own ".cold" symbol in .text.unlikely, no padding.
    const Symbol &cold = sym("fixture_Apply.cold");
    EXPECT_EQ(m.obj.sections[cold.shndx].name, ".text.unlikely");
    EXPECT_EQ(cold.type(), STT_FUNC);
    // find_symbol gives a negative index for a name that does not exist, which is the wanted
    // result here.
    EXPECT_LT(m.obj.find_symbol("__pfx_fixture_Apply.cold"), 0);
    EXPECT_EQ(sym("__this_module").binding(), STB_GLOBAL);
    for (const char *marker : {"__start_alloc_tags", "__stop_alloc_tags"}) {
        EXPECT_EQ(m.obj.sections[sym(marker).shndx].name, ".data");
        EXPECT_EQ(sym(marker).size, 0u);
    }
    // __mcount_loc: one entry per function, each at the call after the marker.
    EXPECT_EQ(m.section("__mcount_loc").size / 8, 5u);
    EXPECT_EQ(m.section("__patchable_function_entries").size / 8, 5u);
}

TEST(FixtureModule, RecordsAndCounts)
{
    Module m(FIXTURE_KO);
    // kernel_param of fixture_level: perm 0444, level -1, flags 0, name, module, ops and arg.
    const auto &param = m.section("__param");
    // Exactly one record; a second parameter would double the size. The bytes are copied into a
    // real kernel_param because the vector's storage cannot be read as one directly.
    ASSERT_EQ(param.data.size(), sizeof(kernel_param));
    kernel_param kp;
    std::memcpy(&kp, param.data.data(), sizeof kp);
    EXPECT_EQ(kp.perm, 0444);
    EXPECT_EQ(kp.level, -1);
    EXPECT_EQ(kp.flags, 0);
    // Pointer fields get their values from relocations when the module is loaded, so what they
    // point at is checked through the relocation at the offset of each field. The name is a string
    // in a section; the others are symbols or named objects.
    auto pr = m.relocs("__param");
    EXPECT_EQ(m.string_of(pr.at(offsetof(kernel_param, name))), "fixture_level");
    EXPECT_EQ(m.symbol_of(pr.at(offsetof(kernel_param, mod))), "__this_module");
    EXPECT_EQ(m.symbol_of(pr.at(offsetof(kernel_param, ops))), "param_ops_int");
    EXPECT_EQ(m.symbol_of(pr.at(offsetof(kernel_param, arg))), "_ZL13fixture_level");
    for (const auto &[off, r] : pr)
        EXPECT_EQ(r.type, uint32_t(R_X86_64_64)) << off;

    // _ddebug: strings and bits; its key is what the jump entry points at, flags 2.
    const auto &dd = m.section("__dyndbg");
    ASSERT_EQ(dd.data.size(), sizeof(_ddebug));
    _ddebug rec;
    std::memcpy(&rec, dd.data.data(), sizeof rec);
    // The class number, the flags and the line are packed into one bit field and taken apart by
    // the helpers. Flags of 0 mean that the message starts switched off. The line only has to be
    // set, so edits to the fixture do not break the test.
    EXPECT_EQ(mabi::ddebug_class_id(rec.bits), 63u);
    EXPECT_EQ(mabi::ddebug_flags(rec.bits), 0u);
    EXPECT_GT(mabi::ddebug_lineno(rec.bits), 0u);
    auto dr = m.relocs("__dyndbg");
    EXPECT_EQ(m.string_of(dr.at(offsetof(_ddebug, modname))), "fixture");
    EXPECT_EQ(m.string_of(dr.at(offsetof(_ddebug, function))), "fixture_Apply");
    EXPECT_EQ(m.string_of(dr.at(offsetof(_ddebug, filename))), "tests/unit/modfmt/fixture/fixture");
    EXPECT_EQ(m.string_of(dr.at(offsetof(_ddebug, format))), "applied %d\n");

    auto jr = m.relocs("__jump_table");
    // One entry with three relative fields, hence three relocations: code, target and key.
    ASSERT_EQ(jr.size(), 3u);
    const Rela &key = jr.at(offsetof(jump_entry, key));
    EXPECT_EQ(key.type, uint32_t(R_X86_64_PC64));
    const Symbol &ks = m.obj.symbols[key.sym];
    // The key of the descriptor plus the flag bits.
    uint64_t target = ks.value + key.addend;
    EXPECT_EQ(m.obj.sections[ks.shndx].name, "__dyndbg");
    EXPECT_EQ(target, offsetof(_ddebug, key) + mabi::JUMP_ENTRY_KEY_BRANCH);
    // The code field points at a 5-byte no-operation.
    const Rela &code = jr.at(offsetof(jump_entry, code));
    const Symbol &cs = m.obj.symbols[code.sym];
    const auto &text = m.obj.sections[cs.shndx].data;
    const uint8_t nop5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
    // Symbol value plus addend is the offset of the site in its section. The bytes there have to
    // be the no-operation, so the message costs no jump until it is enabled.
    EXPECT_EQ(std::memcmp(&text.at(cs.value + code.addend), nop5, 5), 0);

    // Alternatives: two sites, two records each: (0x75, flags 2, 6 -> 5) and (0x110, flags 1, 6 -> 1).
    const auto &alt = m.section(".altinstructions");
    ASSERT_EQ(alt.data.size(), 4 * sizeof(alt_instr));
    const uint8_t replacement_bytes[] = {0xfa, 0xfb};
    // Records come in pairs, so i / 2 is the site and i % 2 the record within it. For i = 3 that
    // is the second record of the second site: 0x110, flags 1, one replacement byte, and that byte
    // is replacement_bytes[1], 0xfb. For i = 2 it is the first record, whose replacement starts
    // with the call opcode 0xe8.
    for (size_t i = 0; i < 4; i++) {
        alt_instr a;
        std::memcpy(&a, alt.data.data() + i * sizeof a, sizeof a);
        EXPECT_EQ(a.cpuid, i % 2 ? 0x110 : 0x75) << i;
        EXPECT_EQ(a.flags, i % 2 ? 1 : 2) << i;
        EXPECT_EQ(a.instrlen, 6) << i;
        EXPECT_EQ(a.replacementlen, i % 2 ? 1 : 5) << i;
        auto ar = m.relocs(".altinstructions");
        // The relocation sits at the record's start plus the offset of the field. Following it
        // leads to the replacement code itself, so a record that points at another site's
        // replacement is caught by the first byte.
        const Rela &repl = ar.at(i * sizeof a + offsetof(alt_instr, repl_offset));
        const Symbol &rs = m.obj.symbols[repl.sym];
        const auto &rb = m.obj.sections[rs.shndx];
        EXPECT_EQ(rb.name, ".altinstr_replacement");
        uint8_t first = rb.data.at(rs.value + repl.addend);
        EXPECT_EQ(first, i % 2 ? replacement_bytes[i / 2] : 0xe8) << i; // cli/sti, or call BUG_func
    }
    // Lock-prefixed instructions and the static call.
    auto lr = m.relocs(".smp_locks");
    EXPECT_EQ(lr.size(), 2u);
    // 0xf0 is the lock prefix, so each entry has to point at the prefix and not at the opcode
    // behind it.
    for (const auto &[off, r] : lr) {
        const Symbol &s = m.obj.symbols[r.sym];
        EXPECT_EQ(m.obj.sections[s.shndx].data.at(s.value + r.addend), 0xf0) << off;
    }
    auto sr = m.relocs(".static_call_sites");
    // One 8-byte record with two relocations: the call site at offset 0 and the called trampoline
    // at offset 4. The site has to start with 0xe8, the opcode of a direct call.
    ASSERT_EQ(sr.size(), 2u);
    EXPECT_EQ(m.symbol_of(sr.at(4)), "__SCT__cond_resched");
    const Symbol &site = m.obj.symbols[sr.at(0).sym];
    EXPECT_EQ(m.obj.sections[site.shndx].name, ".init.text");
    EXPECT_EQ(m.obj.sections[site.shndx].data.at(site.value + sr.at(0).addend), 0xe8);
    // Returns go through the thunk; every site is a jump to it.
    EXPECT_GT(m.section(".return_sites").size, 0u);
    EXPECT_EQ(m.section(".retpoline_sites").size, 4u); // the call through fixture_hook
    // The two unwind tables run in parallel, a 4-byte address for each 6-byte entry, so their
    // counts have to agree or addresses would be paired with the wrong entries.
    EXPECT_EQ(m.section(".orc_unwind_ip").size / 4, m.section(".orc_unwind").size / 6);
}

TEST(FixtureModule, ModuleRecordAndInformation)
{
    Module m(FIXTURE_KO);
    const auto &tm = m.section(".gnu.linkonce.this_module");
    ASSERT_EQ(tm.data.size(), sizeof(module));
    // Compared as a C string, so the name in the record has to be terminated as well as equal.
    EXPECT_STREQ(reinterpret_cast<const char *>(tm.data.data() + offsetof(module, name)), "fixture");
    auto tr = m.relocs(".gnu.linkonce.this_module");
    // Literal offsets instead of offsetof: if a change of the record type moved these fields, this
    // check would fail even though the size still matched.
    EXPECT_EQ(m.symbol_of(tr.at(0x138)), "init_module");
    EXPECT_EQ(m.symbol_of(tr.at(0x4b0)), "cleanup_module");

    CheckReport rep = check_module(m.file);
    // Returns the value of a key that has to occur exactly once. modinfo can hold a key several
    // times, so a duplicate is a failure here and does not just hide behind the first value.
    auto one = [&](const std::string &k) {
        EXPECT_EQ(rep.modinfo.count(k), 1u) << k;
        auto it = rep.modinfo.find(k);
        return it == rep.modinfo.end() ? std::string() : it->second;
    };
    EXPECT_EQ(one("name"), "fixture");
    // The blank at the end belongs to the string and is compared with it.
    EXPECT_EQ(one("vermagic"), "6.12.111+tobrel6-rt-amd64 SMP preempt mod_unload modversions ");
    EXPECT_EQ(one("intree"), "Y");
    EXPECT_EQ(one("retpoline"), "Y");
    EXPECT_EQ(one("depends"), "");
    EXPECT_EQ(one("description"), "Module format fixture");
    EXPECT_EQ(one("alias"), "kavon-fixture");
    EXPECT_EQ(one("parm"), "fixture_level:Level of the fixture's messages");
    EXPECT_EQ(one("parmtype"), "fixture_level:int");

    // .note.Kavon: 0x101 with four zero bytes, then 0x100 with the release.
    const auto &notes = m.section(".note.Kavon");
    const std::string release = "6.12.111+tobrel6-rt-amd64";
    // The last three terms are the second note: a 12-byte header, a name padded to 8 bytes, and
    // the release, whose 25 characters and terminating zero make 26 bytes, padded to 28.
    ASSERT_GE(notes.data.size(), 20u + 12 + 8 + 28);
    EXPECT_NE(std::search(notes.data.begin(), notes.data.end(), release.begin(), release.end() ),
              notes.data.end());
    Ran r = run(std::string("readelf -nW ") + FIXTURE_KO);
    EXPECT_NE(r.output.find("x86 feature: IBT"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("NT_GNU_BUILD_ID"), std::string::npos);
}

TEST(FixtureModule, VersionRecordsAndExportTables)
{
    Module m(FIXTURE_KO);
    auto kernel = crcs_of(KERNEL_EXPORTS);
    auto own = crcs_of(FIXTURE_DIR "/fixture.exports");
    CheckReport rep = check_module(m.file);
    // Every import of the object, then module_layout.
    std::vector<std::string> imports;
    // The first entry of an ELF symbol table is an undefined symbol without a name, so the name
    // has to be tested as well.
    for (const auto &s : m.obj.symbols)
        if (s.shndx == SHN_UNDEF && !s.name.empty())
            imports.push_back(s.name);
    // module_layout is added after sorting because its record comes last, not in its alphabetical
    // place. The comparison covers the whole list, so a missing, extra or misplaced record fails.
    std::sort(imports.begin(), imports.end());
    imports.push_back("module_layout");
    EXPECT_EQ(rep.versions, imports);
    const auto &vs = m.section("__versions");
    for (size_t i = 0; i < rep.versions.size(); i++) {
        modversion_info v;
        std::memcpy(&v, vs.data.data() + i * sizeof v, sizeof v);
        // The CRC field is wider than the CRC, so comparing it as 64 bits also requires the upper
        // half to be zero.
        EXPECT_EQ(v.crc, uint64_t(kernel.at(rep.versions[i]))) << rep.versions[i];
    }
    // Ties the kernel's list to the module layout these sources are built with: a change of the
    // layout without a new list shows up here.
    EXPECT_EQ(kernel.at("module_layout"), version_crc(module_layout_signature()));

    // __ksymtab in byte order ("A" < "_" < "a"), __kcrctab parallel, strings in definition order.
    EXPECT_EQ(rep.ksymtab_names, (std::vector<std::string>{"fixture_Apply", "fixture__reset", "fixture_apply"}));
    const auto &kc = m.section("__kcrctab");
    // The CRC table holds no names; entry i belongs to entry i of the sorted export table, so both
    // have to be sorted alike.
    for (size_t i = 0; i < rep.ksymtab_names.size(); i++) {
        uint32_t crc;
        std::memcpy(&crc, kc.data.data() + 4 * i, 4);
        EXPECT_EQ(crc, own.at(rep.ksymtab_names[i])) << rep.ksymtab_names[i];
    }
    const auto &strs = m.section("__ksymtab_strings");
    // The length is given because the zeros inside would otherwise end the string. Each name is
    // followed by its own terminator and by an empty namespace string: 13 + 2, 13 + 2 and 14 + 2
    // bytes make 46.
    std::string expect("fixture_Apply\0\0fixture_apply\0\0fixture__reset\0\0", 46);
    EXPECT_EQ(std::string(strs.data.begin(), strs.data.end()), expect);
}

TEST(FixtureModule, OtherBuildCarriesItsIdentity)
{
    Module m(FIXTURE_OTHER_KO);
    CheckReport rep = check_module(m.file);
    EXPECT_EQ(rep.modinfo.find("vermagic")->second, "6.12.9-1morvat-rt-amd64 SMP preempt mod_unload modversions ");
    EXPECT_EQ(rep.modinfo.find("name")->second, "fixture_other");
    const auto &vs = m.section("__versions");
    modversion_info last;
    // Taken from the end of the section, so the test does not depend on how many imports come
    // before it. The expected CRC is a constant, not computed from the layout signature of this
    // build.
    std::memcpy(&last, vs.data.data() + vs.data.size() - sizeof last, sizeof last);
    EXPECT_STREQ(last.name, "module_layout");
    EXPECT_EQ(last.crc, 0x0ce19ca8u);
}

namespace {
// Writes the ELF data and the blob of a signed module to files and runs openssl cms -verify.
Ran verify(const std::vector<uint8_t> &file, const std::string &cert, const std::string &tag, bool tamper = false)
{
    LocatedSignature sig = locate_signature(file);
    EXPECT_EQ(sig.state, SignatureState::present);
    // The signature covers exactly these bytes, from the start of the file up to elf_size.
    // Whatever follows has to stay out, or the check would fail for a good module.
    std::vector<uint8_t> elf(file.begin(), file.begin() + sig.elf_size);
    if (tamper)
        elf[elf.size() / 2] ^= 1;
    std::vector<uint8_t> blob(file.begin() + sig.blob_offset, file.begin() + sig.blob_offset + sig.blob_size);
    std::string dir = ::testing::TempDir();
    // The tag keeps the files of different calls apart in the shared temporary directory.
    std::string data_path = dir + "modfmt_" + tag + ".elf", sig_path = dir + "modfmt_" + tag + ".p7s";
    write_file(data_path, elf, nullptr);
    write_file(sig_path, blob, nullptr);
    // The data is passed separately because the blob does not contain it, and the certificate
    // because the blob carries none; the same certificate is also the trusted root. -binary keeps
    // openssl from converting line ends, and the output is discarded so that only messages reach
    // the result.
    return run(std::string(OPENSSL) + " cms -verify -binary -inform DER -in " + sig_path + " -content " +
               data_path + " -certfile " + cert + " -CAfile " + cert + " -out /dev/null");
}
} // namespace

TEST(FixtureModule, SignatureVerifiesOverTheElfData)
{
    auto file = file_bytes(FIXTURE_KO);
    Ran ok = verify(file, KERNEL_CERT, "good");
    EXPECT_EQ(ok.status, 0) << ok.output;
    // The same module and certificate with one bit changed: this shows that the success above
    // depends on the data.
    Ran tampered = verify(file, KERNEL_CERT, "tampered", true);
    EXPECT_NE(tampered.status, 0) << tampered.output;

    // SHA-256, issuer and serial, no signed attributes, no certificates carried.
    LocatedSignature sig = locate_signature(file);
    std::string p7 = ::testing::TempDir() + "modfmt_print.p7s";
    write_file(p7, std::vector<uint8_t>(file.begin() + sig.blob_offset, file.begin() + sig.blob_offset + sig.blob_size), nullptr);
    Ran print = run(std::string(OPENSSL) + " cms -cmsout -print -inform DER -in " + p7);
    ASSERT_EQ(print.status, 0) << print.output;
    EXPECT_NE(print.output.find("d.issuerAndSerialNumber"), std::string::npos);
    EXPECT_NE(print.output.find("algorithm: sha256"), std::string::npos);
    EXPECT_NE(print.output.find("ecdsa-with-SHA256"), std::string::npos);
    // Without signed attributes the signature is made over the data directly. The missing eContent
    // further down shows that the data is detached, and the pattern allows any white space openssl
    // prints before the marker.
    EXPECT_TRUE(std::regex_search(print.output, std::regex("signedAttrs:\\s*<ABSENT>"))) << print.output;
    EXPECT_TRUE(std::regex_search(print.output, std::regex("certificates:\\s*<ABSENT>"))) << print.output;
    EXPECT_TRUE(std::regex_search(print.output, std::regex("eContent:\\s*<ABSENT>"))) << print.output;
}

TEST(FixtureModule, OtherBuildIsSignedWithAKeyTheKernelDoesNotCarry)
{
    auto file = file_bytes(FIXTURE_OTHER_KO);
    // Verified with its own certificate first, so the failure with the kernel's certificate is due
    // to the key and not to a damaged signature.
    Ran own = verify(file, OTHER_CERT, "other_own");
    EXPECT_EQ(own.status, 0) << own.output;
    Ran kernel = verify(file, KERNEL_CERT, "other_kernel");
    EXPECT_NE(kernel.status, 0) << kernel.output;
}

TEST(VersionTool, RefusesAnImportOutsideTheDeclaredList)
{
    // The fixture's own object, with _printk left out of its import list.
    std::string list = ::testing::TempDir() + "modfmt_short.imports";
    auto bytes = file_bytes(FIXTURE_DIR "/fixture.imports");
    std::string text(bytes.begin(), bytes.end());
    // The name is matched with the line ends on both sides, so a longer name containing it stays,
    // and one line end is put back to keep the neighbouring lines apart.
    text = std::regex_replace(text, std::regex("\n_printk\n"), "\n");
    write_file(list, std::vector<uint8_t>(text.begin(), text.end()), nullptr);
    // The version string is quoted for the shell because it ends in a blank.
    Ran r = run(std::string(MODVERSIONS_TOOL) + " --name fixture --imports " + list + " --exporters " +
                KERNEL_EXPORTS " --exports " FIXTURE_DIR "/fixture.exports --vermagic 'x ' --release x -o " +
                ::testing::TempDir() + "modfmt_short.s " FIXTURE_OBJECTS);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("module fixture: imports '_printk', which is not in its import list"), std::string::npos)
        << r.output;
}
