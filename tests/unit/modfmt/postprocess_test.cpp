/*
 * Runs the post-processor on a small assembled object and checks what it adds: prefix symbols, the
 * init and exit aliases, the lists of code sites and the unwind table. Most tests take the result
 * through the writer and the parser again, so they see offsets and symbol indices as they stand in
 * the written file. Site lists are compared as section and offset, found by following the
 * relocations, because the fields themselves are only filled in when the module is linked or
 * loaded. The last two tests cover refused inputs and the writer's handling of symbol order.
 */
#include "postprocess.h"

#include <kavon/module/records.h>

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>

using namespace kavon::modtools;
namespace mabi = kavon::module_abi;

namespace {

// Parses a fresh copy on every call. Post-processing and section removal change the object in
// place, so tests cannot share one.
ElfObject load_input()
{
    std::string error;
    auto bytes = read_file(MODFMT_POST_INPUT, &error);
    EXPECT_TRUE(bytes) << error;
    auto obj = ElfObject::parse(*bytes, &error);
    EXPECT_TRUE(obj) << error;
    return *obj;
}

// Round trip through the writer, as the tool does, so the tests see the file it would write.
ElfObject processed(PostprocessCounts *counts)
{
    ElfObject obj = load_input();
    std::string error;
    EXPECT_TRUE(postprocess(obj, counts, &error)) << error;
    auto again = ElfObject::parse(obj.write(), &error);
    EXPECT_TRUE(again) << error;
    return *again;
}

// A place in the code as section name and offset, which stays comparable when section or symbol
// indices change.
struct Where {
    std::string section;
    uint64_t offset;
    bool operator==(const Where &) const = default;
};
// googletest finds this by argument lookup and prints a place as .text.alpha+34, not as raw bytes.
// Only its templates call it, so the compiler may see no use.
[[maybe_unused]] void PrintTo(const Where &w, std::ostream *os) { *os << w.section << "+" << w.offset; }

// Lists the places a table points at, in the order of its relocations. The stride is the record
// size: with 8, the relocation at offset 0 is kept and the one at 4, the second field of the same
// record, is skipped. A missing table gives an empty list.
std::vector<Where> site_list(const ElfObject &obj, const std::string &name, size_t stride = 4)
{
    std::vector<Where> out;
    int sec = obj.find_section(name);
    if (sec < 0)
        return out;
    for (const auto &r : obj.relocations(obj.rela_for(sec))) {
        if (r.offset % stride != 0)
            continue;
        const auto &s = obj.symbols[r.sym];
        EXPECT_EQ(r.type, uint32_t(R_X86_64_PC32));
        // The sum is the target's offset in its section, whether the relocation names a function
        // or a section symbol.
        out.push_back({obj.sections[s.shndx].name, s.value + r.addend});
    }
    return out;
}

} // namespace

TEST(Postprocess, PrefixSymbolsOnThePadding)
{
    PostprocessCounts counts;
    ElfObject obj = processed(&counts);
    EXPECT_EQ(counts.prefixes, 3u);
    struct Case {
        const char *fn;
        // The prefix symbol takes the binding of its function, so my_init, which is local, gets a
        // local prefix although its alias is global.
        uint8_t binding;
    } cases[] = {{"alpha", STB_GLOBAL}, {"beta", STB_LOCAL}, {"my_init", STB_LOCAL}};
    for (const auto &c : cases) {
        int f = obj.find_symbol(c.fn), p = obj.find_symbol(std::string("__pfx_") + c.fn);
        ASSERT_GE(f, 0);
        ASSERT_GE(p, 0) << c.fn;
        EXPECT_EQ(obj.symbols[p].shndx, obj.symbols[f].shndx);
        EXPECT_EQ(obj.symbols[p].value + 16, obj.symbols[f].value);
        EXPECT_EQ(obj.symbols[p].size, 16u);
        EXPECT_EQ(obj.symbols[p].type(), STT_FUNC);
        EXPECT_EQ(obj.symbols[p].binding(), c.binding);
    }
    EXPECT_LT(obj.find_symbol("__pfx_my_exit"), 0); // no padding listed for it
}

TEST(Postprocess, InitAndExitAliases)
{
    // The counts are optional; a null pointer leaves them out.
    ElfObject obj = processed(nullptr);
    struct Case {
        const char *alias, *routine;
    } cases[] = {{"init_module", "my_init"}, {"cleanup_module", "my_exit"}};
    for (const auto &c : cases) {
        int a = obj.find_symbol(c.alias), r = obj.find_symbol(c.routine);
        ASSERT_GE(a, 0);
        EXPECT_EQ(obj.symbols[a].binding(), STB_GLOBAL);
        EXPECT_EQ(obj.symbols[a].type(), STT_FUNC);
        // The routine stays local after it has been given a global alias.
        EXPECT_EQ(obj.symbols[r].binding(), STB_LOCAL);
        EXPECT_EQ(obj.symbols[a].shndx, obj.symbols[r].shndx);
        EXPECT_EQ(obj.symbols[a].value, obj.symbols[r].value);
    }
}

TEST(Postprocess, SiteLists)
{
    PostprocessCounts counts;
    ElfObject obj = processed(&counts);
    // alpha: endbr 4 bytes at 16, __fentry__ call at 20, push at 25, mov at 26, then calls at 29,
    // 34, 39, pop at 44, the return jump at 45. beta: endbr at 16, test at 20, jne (2 opcode bytes) at 22, jmp at 28.
    EXPECT_EQ(site_list(obj, ".retpoline_sites"), (std::vector<Where>{{".text.alpha", 34}}));
    // A conditional jump to the return thunk counts as well, so beta has two sites. Each offset is
    // the start of the instruction: the jne is listed at 22, not at its displacement two bytes
    // later.
    EXPECT_EQ(site_list(obj, ".return_sites"),
              (std::vector<Where>{{".text.alpha", 45}, {".text.beta", 22}, {".text.beta", 28},
                                  {".init.text", 33}, {".exit.text", 0}}));
    // The direct calls. The __fentry__ call at 20 and the indirect call at 34 are missing on
    // purpose, while the static call at 39 is in this list and in the static call list.
    EXPECT_EQ(site_list(obj, ".call_sites"),
              (std::vector<Where>{{".text.alpha", 29}, {".text.alpha", 39}, {".init.text", 24}}));
    EXPECT_EQ(site_list(obj, ".static_call_sites", 8), (std::vector<Where>{{".text.alpha", 39}}));
    int sc = obj.find_section(".static_call_sites");
    auto relas = obj.relocations(obj.rela_for(sc));
    ASSERT_EQ(relas.size(), 2u);
    // The second relocation of the record names the trampoline that is called; the site list above
    // skipped it because of its stride.
    EXPECT_EQ(obj.symbols[relas[1].sym].name, "__SCT__cond_resched");
    EXPECT_EQ(counts.static_call_sites, 1u);
}

TEST(Postprocess, UnwindTableFromCallFrameInformation)
{
    ElfObject obj = processed(nullptr);
    auto ips = site_list(obj, ".orc_unwind_ip");
    int un = obj.find_section(".orc_unwind");
    ASSERT_GE(un, 0);
    // Address i belongs to entry i, so the counts have to agree before the bytes are copied into
    // the typed vector.
    ASSERT_EQ(obj.sections[un].data.size(), ips.size() * sizeof(orc_entry));
    std::vector<orc_entry> entries(ips.size());
    std::memcpy(entries.data(), obj.sections[un].data.data(), obj.sections[un].data.size());

    using R = mabi::orc_reg;
    // One expected row: from this offset on, the caller's stack pointer is sp_reg plus sp_offset.
    // In alpha it is the stack pointer plus 8 at entry, plus 16 after the one-byte push at 25, and
    // the frame pointer plus 16 once the three-byte mov at 26 is done. After the pop at 44 it is
    // plus 8 again. The jump at 45 is 5 bytes long, so at 50 an undefined row ends the function;
    // otherwise its last state would apply to whatever follows.
    struct Row {
        Where at;
        uint8_t sp_reg;
        int16_t sp_offset;
        uint8_t bp_reg;
        int16_t bp_offset;
        uint8_t type;
    } expect[] = {
        {{".text.alpha", 16}, R::ORC_REG_SP, 8, R::ORC_REG_UNDEFINED, 0, mabi::ORC_TYPE_CALL},
        {{".text.alpha", 26}, R::ORC_REG_SP, 16, R::ORC_REG_PREV_SP, -16, mabi::ORC_TYPE_CALL},
        {{".text.alpha", 29}, R::ORC_REG_BP, 16, R::ORC_REG_PREV_SP, -16, mabi::ORC_TYPE_CALL},
        {{".text.alpha", 45}, R::ORC_REG_SP, 8, R::ORC_REG_PREV_SP, -16, mabi::ORC_TYPE_CALL},
        {{".text.alpha", 50}, R::ORC_REG_UNDEFINED, 0, R::ORC_REG_UNDEFINED, 0, mabi::ORC_TYPE_UNDEFINED},
        {{".text.beta", 16}, R::ORC_REG_SP, 8, R::ORC_REG_UNDEFINED, 0, mabi::ORC_TYPE_CALL},
        {{".text.beta", 33}, R::ORC_REG_UNDEFINED, 0, R::ORC_REG_UNDEFINED, 0, mabi::ORC_TYPE_UNDEFINED},
        {{".init.text", 16}, R::ORC_REG_SP, 8, R::ORC_REG_UNDEFINED, 0, mabi::ORC_TYPE_CALL},
        {{".init.text", 24}, R::ORC_REG_SP, 16, R::ORC_REG_UNDEFINED, 0, mabi::ORC_TYPE_CALL},
        {{".init.text", 33}, R::ORC_REG_SP, 8, R::ORC_REG_UNDEFINED, 0, mabi::ORC_TYPE_CALL},
        {{".init.text", 38}, R::ORC_REG_UNDEFINED, 0, R::ORC_REG_UNDEFINED, 0, mabi::ORC_TYPE_UNDEFINED},
        {{".exit.text", 0}, R::ORC_REG_SP, 8, R::ORC_REG_UNDEFINED, 0, mabi::ORC_TYPE_CALL},
        {{".exit.text", 5}, R::ORC_REG_UNDEFINED, 0, R::ORC_REG_UNDEFINED, 0, mabi::ORC_TYPE_UNDEFINED},
    };
    ASSERT_EQ(ips.size(), std::size(expect));
    for (size_t i = 0; i < ips.size(); i++) {
        const auto &e = expect[i];
        EXPECT_EQ(ips[i], e.at) << i;
        // Both register numbers are packed into one field, so they are compared in packed form.
        EXPECT_EQ(entries[i].regs, mabi::orc_regs(e.sp_reg, e.bp_reg)) << i;
        EXPECT_EQ(entries[i].sp_offset, e.sp_offset) << i;
        EXPECT_EQ(entries[i].bp_offset, e.bp_offset) << i;
        EXPECT_EQ(entries[i].type_signal, mabi::orc_type_signal(e.type, false)) << i;
    }
    int hdr = obj.find_section(".orc_header");
    ASSERT_GE(hdr, 0);
    auto hash = orc_header_hash();
    // The header section holds nothing but the hash of the table format.
    EXPECT_EQ(obj.sections[hdr].data, std::vector<uint8_t>(hash.begin(), hash.end()));
    // The call-frame information itself does not stay in the module file.
    EXPECT_LT(obj.find_section(".eh_frame"), 0);
    EXPECT_LT(obj.find_section(".rela.eh_frame"), 0);
}

TEST(Postprocess, RefusesModulesWithoutRoutinesOrFrames)
{
    struct Case {
        const char *drop, *why;
    } cases[] = {
        {".init.data", "no .init.data"},
        {".exit.data", "no .exit.data"},
        {".eh_frame", "no .eh_frame"},
    };
    for (const auto &c : cases) {
        // Loaded again for each case, so only one section is missing at a time and the message can
        // be tied to it.
        ElfObject obj = load_input();
        std::string error;
        ASSERT_TRUE(obj.remove_sections([&](const Section &s) { return s.name == c.drop; }, &error)) << error;
        EXPECT_FALSE(postprocess(obj, nullptr, &error)) << c.drop;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(ElfObject, WriterKeepsLocalsFirstAndRelocationsBound)
{
    ElfObject obj = load_input();
    Symbol extra;
    extra.name = "late_local";
    extra.info = ELF64_ST_INFO(STB_LOCAL, STT_NOTYPE);
    // Any defined section will do; the test only looks at where the symbol ends up in the table.
    extra.shndx = uint16_t(obj.find_section(".text.beta"));
    extra.value = 3;
    obj.add_symbol(extra); // after the globals in the model
    std::string error;
    auto again = ElfObject::parse(obj.write(), &error);
    ASSERT_TRUE(again) << error;
    int symtab = again->symtab_index();
    // In ELF the info field of the symbol table is the index of the first symbol that is not
    // local, so locals have to come before all others. Index 0 is the reserved empty symbol and is
    // skipped.
    uint32_t first_global = again->sections[symtab].info;
    for (uint32_t i = 1; i < again->symbols.size(); i++)
        EXPECT_EQ(again->symbols[i].binding() == STB_LOCAL, i < first_global) << again->symbols[i].name;
    EXPECT_GE(again->find_symbol("late_local"), 0);
    // Every relocation still names the same symbol as before.
    for (size_t s = 0; s < obj.sections.size(); s++) {
        if (obj.sections[s].type != SHT_RELA)
            continue;
        // Moving the late local symbol before the globals shifts their indices, so every
        // relocation has to be renumbered. Names are compared because the indices may differ.
        auto before = obj.relocations(int(s)), after = again->relocations(int(s));
        ASSERT_EQ(before.size(), after.size());
        for (size_t k = 0; k < before.size(); k++)
            EXPECT_EQ(obj.symbols[before[k].sym].name, again->symbols[after[k].sym].name);
    }
}
