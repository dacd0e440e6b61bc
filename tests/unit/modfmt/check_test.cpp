// The format checker against faults planted in the built fixture module, one per case.
#include "check.h"
#include "elf_object.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <functional>

using namespace kavon::modtools;

namespace {

// Reads and parses the file again on each call, so a fault planted in one object never reaches the
// next case.
ElfObject unsigned_fixture()
{
    std::string error;
    auto bytes = read_file(FIXTURE_UNSIGNED, &error);
    EXPECT_TRUE(bytes) << error;
    auto obj = ElfObject::parse(*bytes, &error);
    EXPECT_TRUE(obj) << error;
    return *obj;
}

// The reference points into o.sections, so it must not be used after sections have been removed
// from the object.
Section &section(ElfObject &o, const char *name)
{
    int i = o.find_section(name);
    EXPECT_GE(i, 0) << name;
    return o.sections[i];
}

// Overwrites the first match in place. Both strings should have the same length, so that the bytes
// behind the match keep their values and offsets.
void replace_bytes(std::vector<uint8_t> &d, const std::string &from, const std::string &to)
{
    auto it = std::search(d.begin(), d.end(), from.begin(), from.end());
    ASSERT_NE(it, d.end()) << from;
    std::copy(to.begin(), to.end(), it);
}

// The new entry borrows the symbol of the first relocation, so the target section must already
// have at least one.
void add_relocation(ElfObject &o, const char *target, uint32_t type, uint64_t offset)
{
    int rela = o.rela_for(o.find_section(target));
    auto relas = o.relocations(rela);
    relas.push_back({offset, relas.front().sym, type, 0});
    o.set_relocations(rela, relas);
}

} // namespace

// The fixture has to pass without any problem, or a message found in the cases below might not
// come from the planted fault. The signature rule is off because this file carries none.
TEST(ModuleCheck, TheFixtureAsBuiltIsClean)
{
    auto obj = unsigned_fixture();
    CheckReport rep = check_module(obj.write(), {.require_signature = false});
    for (const auto &p : rep.problems)
        ADD_FAILURE() << p;
}

TEST(ModuleCheck, PlantedFaultsAreFound)
{
    // Several plants depend on record layouts. Cutting 64 bytes from __versions drops its last
    // record. Byte 4 of that section is the lowest byte of the upper half of the first 8-byte CRC.
    // Byte 0x100 of the module record is the 256 in the message. The _printk strings are built
    // with an explicit length of 8 so that their terminating zero takes part in the match, which
    // keeps it from hitting a longer name that starts the same way.
    struct Case {
        const char *fault;
        std::function<void(ElfObject &)> plant;
        const char *problem;
    } cases[] = {
        {"module record of 1216 bytes",
         [](ElfObject &o) { auto &d = section(o, ".gnu.linkonce.this_module").data; d.erase(d.begin() + 1216, d.end()); },
         ".gnu.linkonce.this_module is not 1280 bytes"},
        {"loader byte of the module record set",
         [](ElfObject &o) { section(o, ".gnu.linkonce.this_module").data[0x100] = 1; },
         "module record byte 256 is not 0"},
        {"a function without its __pfx_ symbol",
         [](ElfObject &o) { o.symbols[o.find_symbol("__pfx_fixture_apply")].name = "pfx_gone"; },
         "function fixture_apply lacks its __pfx_ symbol"},
        {"a 32-bit absolute relocation",
         [](ElfObject &o) { add_relocation(o, ".text", R_X86_64_32, 0x20); },
         "relocation type 10 in .rela.text"},
        {"a 64-bit self-relative relocation in code",
         [](ElfObject &o) { add_relocation(o, ".text", R_X86_64_PC64, 0x20); },
         "R_X86_64_PC64 outside a __jump_table key"},
        {"writable code",
         [](ElfObject &o) { section(o, ".text").flags |= SHF_WRITE; },
         "section .text is both writable and executable"},
        {"module_layout not last",
         [](ElfObject &o) { auto &d = section(o, "__versions").data; d.erase(d.end() - 64, d.end()); },
         "module_layout is not the last record of __versions"},
        {"a CRC with a high half",
         [](ElfObject &o) { section(o, "__versions").data[4] = 1; },
         "__versions CRC with a non-zero high half"},
        {"an import without a version record",
         [](ElfObject &o) { replace_bytes(section(o, "__versions").data, std::string("_printk\0", 8), std::string("_printx\0", 8)); },
         "import _printk has no __versions record"},
        {"intree not Y",
         [](ElfObject &o) { replace_bytes(section(o, ".modinfo").data, "intree=Y", "intree=N"); },
         "intree is not Y"},
        {"vermagic without its trailing blank",
         [](ElfObject &o) { replace_bytes(section(o, ".modinfo").data, "modversions ", "modversions_"); },
         "vermagic does not end with a blank"},
        {"no name key",
         [](ElfObject &o) { replace_bytes(section(o, ".modinfo").data, "name=fixture", "nome=fixture"); },
         ".modinfo key name is not there exactly once"},
        {"export table out of order",
         [](ElfObject &o) {
             // An export record has three 4-byte fields, filled in by relocations. Swapping the
             // relocations of the first two 12-byte records swaps the exports: offset 4 becomes 16
             // and 16 becomes 4, while offsets from 24 on stay.
             int rela = o.rela_for(o.find_section("__ksymtab"));
             auto relas = o.relocations(rela);
             for (auto &r : relas)
                 r.offset = r.offset < 12 ? r.offset + 12 : r.offset < 24 ? r.offset - 12 : r.offset;
             o.set_relocations(rela, relas);
         },
         "__ksymtab is not sorted by name"},
        {"CRC table not parallel",
         [](ElfObject &o) { auto &d = section(o, "__kcrctab").data; d.erase(d.begin() + 8, d.end()); },
         "__kcrctab is not parallel to __ksymtab"},
        {"no unwind header",
         [](ElfObject &o) { std::string e; o.remove_sections([](const Section &s) { return s.name == ".orc_header"; }, &e); },
         "missing section .orc_header"},
        {"__versions misaligned",
         [](ElfObject &o) { section(o, "__versions").addralign = 8; },
         "__versions is aligned to 8"},
        {"a parameter record cut short",
         [](ElfObject &o) { auto &d = section(o, "__param").data; d.erase(d.begin() + 32, d.end()); },
         "__param is not a whole number of 40-byte records"},
    };
    for (const auto &c : cases) {
        ElfObject obj = unsigned_fixture();
        c.plant(obj);
        CheckReport rep = check_module(obj.write(), {.require_signature = false});
        bool found = false;
        // One fault may lead to several messages, so the expected text may be in any of them.
        for (const auto &p : rep.problems)
            found |= p.find(c.problem) != std::string::npos;
        EXPECT_TRUE(found) << c.fault << ": expected \"" << c.problem << "\", got " << rep.problems.size()
                           << " problems" << (rep.problems.empty() ? "" : ", first: " + rep.problems[0]);
    }
}

TEST(ModuleCheck, SignatureAndContainerFaults)
{
    std::string error;
    auto signed_file = *read_file(FIXTURE_KO, &error);
    // A signed module ends with a 12-byte signature record and a 28-byte marker, 40 bytes in all.
    // Dropping the last byte breaks the marker, so the file counts as unsigned. Offset 8 of the
    // record is the top byte of the big-endian signature length; 0x7f makes it about 2 GiB, far
    // more than the file holds.
    struct Case {
        const char *fault;
        std::function<void(std::vector<uint8_t> &)> plant;
        const char *problem;
    } cases[] = {
        {"no signature", [](std::vector<uint8_t> &f) { f.pop_back(); }, "module is not signed"},
        {"sig_len past the start", [](std::vector<uint8_t> &f) { f[f.size() - 40 + 8] = 0x7f; }, "malformed signature"},
        {"data after the section headers",
         [](std::vector<uint8_t> &f) {
             // The signature is located from the end of the file, so it is still found after the
             // insertion. The 8 zero bytes then belong to the ELF part and lie behind its section
             // headers.
             auto sig = locate_signature(f);
             f.insert(f.begin() + sig.elf_size, 8, 0);
             // keep the trailer consistent: the blob moved, its length is unchanged
         },
         "the section header table is not the last part of the ELF data"},
    };
    for (const auto &c : cases) {
        auto f = signed_file;
        c.plant(f);
        CheckReport rep = check_module(f);
        bool found = false;
        for (const auto &p : rep.problems)
            found |= p.find(c.problem) != std::string::npos;
        EXPECT_TRUE(found) << c.fault;
    }
}

// Damaged files: the checker reports, never reads outside the file (the sanitizers watch).
TEST(ModuleCheck, DamagedFilesAreReportedNotFollowed)
{
    std::string error;
    auto file = *read_file(FIXTURE_KO, &error);
    // Starts with an empty file and stops short of the full one, so every cut has lost some of its
    // end and must be refused. The step of 61 lets the cuts fall at all alignments.
    for (size_t len = 0; len < file.size(); len += 61) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + len);
        EXPECT_FALSE(check_module(cut).ok()) << len;
    }
    uint32_t seed = 12345;
    // A fixed seed makes a failing run repeatable. The shift drops the low bits, which repeat
    // after short periods in a generator of this kind.
    auto next = [&] { seed = seed * 1103515245u + 12345u; return seed >> 8; };
    for (int i = 0; i < 400; i++) {
        auto bent = file;
        // The mask is between 1 and 255, so each step really changes a byte. The verdict is
        // ignored, since a change may hit bytes that no rule looks at; what counts is that the
        // checker returns.
        for (int k = 0; k < 4; k++)
            bent[next() % bent.size()] ^= uint8_t(1 + next() % 255);
        (void)check_module(bent);
    }
}
