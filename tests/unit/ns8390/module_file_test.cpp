// The built 8390.ko read back: information keys, version records, the parameter record, the
// export table, the debug-message sites and the lock-prefixed queue-state changes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "modfmt/built_module.h"
#include <kavon/module/records.h>

using namespace kavon::modtools;

namespace {

TEST(Ns8390ModuleFile, KeysVersionsParameterAndExports)
{
    built_module m(NS8390_KO);
    // The streamed text is evaluated only when the assertion fails, so front() is not called on
    // the problem list of a good module.
    ASSERT_TRUE(m.report.ok()) << m.report.problems.front();
    EXPECT_EQ(m.report.signature, SignatureState::present);

    std::map<std::string, std::string> info(m.report.modinfo.begin(), m.report.modinfo.end());
    // Building the map drops repeated keys, so a smaller map than the raw list means that some key
    // occurs twice.
    EXPECT_EQ(info.size(), m.report.modinfo.size()) << "a key twice";
    EXPECT_EQ(info, (std::map<std::string, std::string>{
                        {"description", "National Semiconductor 8390 core driver"},
                        {"parm", "msg_enable:Debug message level (see kavon/netdevice for bitmap)"},
                        {"parmtype", "msg_enable:int"},
                        {"depends", ""},
                        {"intree", "Y"},
                        {"name", "8390"},
                        {"retpoline", "Y"},
                        {"vermagic", "6.12.111+tobrel6-rt-amd64 SMP preempt mod_unload modversions "}}));

    EXPECT_EQ(m.report.versions.size(), 35u);
    EXPECT_EQ(m.report.versions.back(), "module_layout");

    // Comparing vectors checks the order as well as the names. The table is sorted by byte value,
    // so 'N' (0x4e) precedes '_' (0x5f), which precedes 'e' (0x65). A new export must be added
    // here at its sorted place.
    EXPECT_EQ(m.report.ksymtab_names,
              (std::vector<std::string>{"NS8390_init", "__alloc_ei_netdev", "ei_close", "ei_get_stats",
                                        "ei_interrupt", "ei_netdev_ops", "ei_open", "ei_poll",
                                        "ei_set_multicast_list", "ei_start_xmit", "ei_tx_timeout"}));

    // msg_enable: mode 0444, level -1, int operations, its variable starting at 0.
    const Section &param = m.section("__param");
    ASSERT_EQ(param.data.size(), sizeof(kernel_param));
    kernel_param kp;
    // The section is a plain byte buffer, so the record is copied out rather than read through a
    // cast pointer. Only its plain numbers are usable this way; the pointers are filled in by
    // relocations and are checked through those below.
    std::memcpy(&kp, param.data.data(), sizeof kp);
    EXPECT_EQ(kp.perm, 0444);
    EXPECT_EQ(kp.level, -1);
    EXPECT_EQ(kp.flags, 0);
    // Relocations are looked up by their offset in the section. With 8-byte pointers, 0, 8 and 16
    // are the record's first three members: name, owning module and operations.
    auto pr = m.relocs("__param");
    EXPECT_EQ(m.string_at(pr, 0), "msg_enable");
    EXPECT_EQ(m.obj.symbols[pr.at(8).sym].name, "__this_module");
    EXPECT_EQ(m.obj.symbols[pr.at(16).sym].name, "param_ops_int");
}

TEST(Ns8390ModuleFile, DebugSitesAndQueueStateChanges)
{
    built_module m(NS8390_KO);
    const Section &dyndbg = m.section("__dyndbg");
    ASSERT_EQ(dyndbg.data.size(), 7 * sizeof(_ddebug));
    auto r = m.relocs("__dyndbg");
    // A multiset keeps repeats: __ei_start_xmit has three sites, which a plain set would reduce to
    // one.
    std::multiset<std::string> functions;
    for (size_t i = 0; i < 7; i++) {
        const uint64_t at = i * sizeof(_ddebug);
        // String members are pointers, so each is found by the relocation at the record's start
        // plus the member's offset.
        EXPECT_EQ(m.string_at(r, at + offsetof(_ddebug, modname)), "8390");
        EXPECT_EQ(m.string_at(r, at + offsetof(_ddebug, filename)), "drivers/net/ethernet/8390/lib8390");
        functions.insert(m.string_at(r, at + offsetof(_ddebug, function)));
        _ddebug d;
        std::memcpy(&d, dyndbg.data.data() + at, sizeof d);
        // Class 63 is the default for a site that belongs to no declared class, and flags of 0
        // mean that the message stays off until it is enabled at run time.
        EXPECT_EQ(kavon::module_abi::ddebug_class_id(d.bits), 63u);
        EXPECT_EQ(kavon::module_abi::ddebug_flags(d.bits), 0u);
    }
    EXPECT_EQ(functions, (std::multiset<std::string>{"ei_receive", "ei_rx_overrun", "__ei_interrupt",
                                                     "__ei_tx_timeout", "__ei_start_xmit", "__ei_start_xmit",
                                                     "__ei_start_xmit"}));
    // Every patchable branch belongs to one of the sites (a helper folded into two callers
    // carries its site twice).
    const Section &jumps = m.section("__jump_table");
    // This is a lower bound because inlining can duplicate a branch, while each of the seven sites
    // needs at least one.
    EXPECT_GE(jumps.data.size() / sizeof(jump_entry), 7u);
    // Queue 0 started and stopped: open, close, and three places in the transmit path.
    EXPECT_EQ(m.section(".smp_locks").data.size(), 5 * sizeof(s32));
}

} // namespace
