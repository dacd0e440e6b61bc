// The built C2 port core and test board, read back: information keys, exports, version records,
// the interrupt-switch patch sites, and the board's import CRCs against the core's exports.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "modfmt/built_module.h"
#include <kavon/module/records.h>

using namespace kavon::modtools;

namespace {

// The trailing space belongs to the value: the Core test compares the whole modinfo map exactly,
// so any difference in release or flags fails there.
const std::string vermagic = "6.12.111+tobrel6-rt-amd64 SMP preempt mod_unload modversions ";

TEST(BuiltC2Modules, Core)
{
    built_module m(CORE_KO);
    ASSERT_TRUE(m.report.ok()) << m.report.problems.front();
    EXPECT_EQ(m.report.signature, SignatureState::present);
    auto info = m.modinfo();
    EXPECT_EQ(info.count("author"), 1u);
    // The author key is only checked for presence. Removing it lets the comparison below be exact,
    // so an extra or missing key fails as well as a changed value.
    info.erase("author");
    EXPECT_EQ(info, (std::map<std::string, std::string>{
                        {"description", "Silicon Labs C2 port support v. 0.51.0"},
                        {"depends", ""},
                        {"intree", "Y"},
                        {"name", "core"},
                        {"retpoline", "Y"},
                        {"vermagic", vermagic}}));
    EXPECT_EQ(m.report.ksymtab_names,
              (std::vector<std::string>{"c2port_device_register", "c2port_device_unregister"}));
    // Two exported names at four bytes of CRC each; the import test below indexes the section on
    // that basis.
    EXPECT_EQ(m.section("__kcrctab").data.size(), 8u);
    EXPECT_EQ(m.report.versions.back(), "module_layout");
    auto v = m.versions();
    EXPECT_EQ(v.count("device_unregister"), 1u);
    EXPECT_EQ(v.count("device_destroy"), 0u) << "ports are removed by their own device";

    // Four interrupt switch sites (disable and enable in the strobe and in the reset pulse), two
    // alternatives each: the direct call (0x0075, flags 2) and the native instruction (0x0110, 1).
    const Section &alt = m.section(".altinstructions");
    const Section &repl = m.section(".altinstr_replacement");
    // This has to be an ASSERT, because the loop copies eight records out of the section with no
    // further bounds check.
    ASSERT_EQ(alt.data.size(), 8 * sizeof(alt_instr));
    int cli = 0, sti = 0;
    for (size_t i = 0; i < 8; i++) {
        alt_instr a;
        std::memcpy(&a, alt.data.data() + i * sizeof a, sizeof a);
        EXPECT_EQ(a.instrlen, 6);
        if (i % 2 == 0) {
            EXPECT_EQ(a.cpuid, 0x0075);
            EXPECT_EQ(a.flags, 2);
            EXPECT_EQ(a.replacementlen, 5);
        } else {
            EXPECT_EQ(a.cpuid, 0x0110);
            EXPECT_EQ(a.flags, 1);
            EXPECT_EQ(a.replacementlen, 1);
        }
    }
    // 0xfa and 0xfb are the x86 opcodes of cli and sti. The scan covers every byte of the section,
    // including the operands of the call replacements, where the same values may turn up, so the
    // counts are lower bounds.
    for (uint8_t b : repl.data) {
        cli += b == 0xfa;
        sti += b == 0xfb;
    }
    EXPECT_GE(cli, 2);
    EXPECT_GE(sti, 2);
}

TEST(BuiltC2Modules, SimulatedBoardImportsTheCoresExportsWithTheirCrcs)
{
    built_module core(CORE_KO), board(C2PORT_SIM_KO);
    ASSERT_TRUE(board.report.ok()) << board.report.problems.front();
    EXPECT_EQ(board.modinfo().at("depends"), "core");
    EXPECT_EQ(board.modinfo().at("name"), "c2port_sim");
    auto imports = board.versions();
    const Section &crcs = core.section("__kcrctab");
    // Name i pairs with the four bytes at offset 4 * i, so name 1 takes bytes 4 to 7. The count is
    // asserted first because operator[] would insert a zero CRC for a name the board does not
    // import.
    for (size_t i = 0; i < core.report.ksymtab_names.size(); i++) {
        uint32_t crc;
        std::memcpy(&crc, crcs.data.data() + 4 * i, 4);
        const std::string &name = core.report.ksymtab_names[i];
        ASSERT_EQ(imports.count(name), 1u) << name;
        EXPECT_EQ(imports[name], crc) << name;
    }
}

} // namespace
