// Entering protected mode: A20 methods, the keyboard controller, the quieting of the machine.
#include <cstring>

#include <gtest/gtest.h>

#include "fake_machine.h"

namespace {

// Copying the bytes means linear needs no alignment. The result is in host order, so 11 22 33 44
// reads back as 0x44332211.
u32 word_at(fake_machine &m, u32 linear)
{
    u32 v;
    std::memcpy(&v, &m.memory[linear], 4);
    return v;
}

TEST(A20, AlreadyOnTouchesNothing)
{
    fake_machine m;
    m.a20 = true;
    std::memcpy(&m.memory[0x200], "\x11\x22\x33\x44", 4);
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_TRUE(m.calls.empty());
    EXPECT_TRUE(m.port_log(0x64).empty());
    EXPECT_TRUE(m.port_log(0x92).empty());
    EXPECT_EQ(word_at(m, 0x200), 0x44332211u);
}

TEST(A20, AliasedTestFailsAndRestoresTheWord)
{
    fake_machine m;
    std::memcpy(&m.memory[0x200], "\x11\x22\x33\x44", 4);
    EXPECT_EQ(a20_test(32), 0u);
    EXPECT_EQ(a20_test(0), 0u);
    EXPECT_EQ(word_at(m, 0x200), 0x44332211u);
    // FS and GS give the test two views 1 MiB apart: FFFF:0210 is 0xFFFF0 + 0x210 = 0x100200,
    // which folds onto 0x200 while A20 is off.
    EXPECT_EQ(m.fs, 0);
    EXPECT_EQ(m.gs, 0xFFFF);
}

TEST(A20, MissingKeyboardControllerGivesUpAfterThirtyTwoFloatingReads)
{
    fake_machine m; // port 0x64 unset: reads 0xFF
    EXPECT_EQ(keyboard_controller_drain(), -1);
    EXPECT_EQ(m.port_log(0x64).size(), 32u);
    // 0xFF has the output-full bit set, so a status read is followed by a data read, except the
    // thirty-second, which gives up.
    EXPECT_EQ(m.port_log(0x60).size(), 31u);
}

TEST(A20, EmptyControllerDrainsAtOnce)
{
    fake_machine m;
    int reads = 0;
    // Bit 0 reports a byte waiting in the controller: three full answers, then an empty one, must
    // cost exactly three reads of port 0x60.
    m.port_in[0x64] = [&] { return u8{reads++ < 3 ? u8{0x01} : u8{0x00}}; };
    m.port_in[0x60] = [] { return u8{0xFA}; };
    EXPECT_EQ(keyboard_controller_drain(), 0);
    EXPECT_EQ(m.port_log(0x60).size(), 3u);
}

TEST(A20, BusyControllerTimesOut)
{
    fake_machine m;
    // Bit 1 says the controller has not yet taken its last input. There is nothing to read out, so
    // the loop runs to its limit.
    m.port_in[0x64] = [] { return u8{0x02}; };
    EXPECT_EQ(keyboard_controller_drain(), -1);
    EXPECT_EQ(m.port_log(0x64).size(), 100000u);
}

TEST(A20, OnlyPort92Works)
{
    fake_machine m;
    m.port_in[0x64] = [] { return u8{0x00}; };
    m.port_in[0x92] = [] { return u8{0x01}; };
    // A20 follows bit 1 of port 0x92 and nothing else, so the BIOS and keyboard controller
    // attempts have no effect here.
    m.port_out = [&](u16 port, u8 v) {
        if (port == 0x92 && (v & 2))
            m.a20 = true;
    };
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_EQ(m.calls_to(0x15, 0x24).size(), 1u);
    EXPECT_EQ(m.calls_to(0x15, 0x24)[0].in.ax, 0x2401);
    // The controller was told to switch A20 on, then the fast gate with the reset bit kept clear.
    auto kbc = m.port_log(0x64);
    bool d1 = false;
    for (auto &p : kbc)
        d1 |= p.write && p.value == 0xD1;
    EXPECT_TRUE(d1);
    // The port reads 0x01. Bit 1 is set to open the gate and bit 0, which resets the machine, is
    // cleared: 0x02.
    EXPECT_EQ(m.port_log(0x92).back(), (port_access{0x92, 0x02, true, 1}));
}

TEST(A20, NeverOnFailsAfter255PassesAndHalts)
{
    fake_machine m;
    m.port_in[0x92] = [] { return u8{0x00}; };
    // Short tests only make the run quick: no controller, and the fast gate that does nothing.
    EXPECT_EQ(run_until_stop([] { enter_protected_mode(); }), machine_stop::halted);
    EXPECT_EQ(m.calls_to(0x15, 0x24).size(), 255u);
    EXPECT_NE(m.screen.find("A20 gate not responding, unable to boot...\r\n"), std::string::npos);
}

TEST(ProtectedMode, QuietsTheMachineAndJumps)
{
    fake_machine m;
    m.a20 = true;
    setup_boot_params.hdr.code32_start = 0x2000000;
    EXPECT_EQ(run_until_stop([] { enter_protected_mode(); }), machine_stop::jumped);
    EXPECT_FALSE(m.interrupts);
    std::vector<port_access> writes;
    for (auto &p : m.ports)
        if (p.write)
            writes.push_back(p);
    // In order: NMI masked, coprocessor reset through 0xF0 and 0xF1, then both interrupt
    // controllers masked. 0xFB leaves bit 2 open, the cascade line to the second controller.
    std::vector<port_access> want = {{0x70, 0x80, true, 1}, {0xF0, 0, true, 1}, {0xF1, 0, true, 1},
                                     {0xA1, 0xFF, true, 1}, {0x21, 0xFB, true, 1}};
    EXPECT_EQ(writes, want);
    EXPECT_EQ(m.idt, std::vector<u8>(6, 0));
    ASSERT_EQ(m.gdt.size(), 6u);
    u16 limit;
    u32 base;
    std::memcpy(&limit, &m.gdt[0], 2);
    std::memcpy(&base, &m.gdt[2], 4);
    // Five descriptors of 8 bytes take 40 bytes, and the limit is the last valid offset, 39 =
    // 0x27.
    EXPECT_EQ(limit, 0x27);
    EXPECT_EQ(base, fake_machine::SEGMENT * 16u + setup_offset_of(setup_boot_gdt));
    EXPECT_EQ(m.jump_target, 0x2000000u);
    EXPECT_EQ(m.jump_boot_params, fake_machine::SEGMENT * 16u + setup_offset_of(&setup_boot_params));
}

TEST(ProtectedMode, LoaderHookReplacesCliAndNmiMask)
{
    fake_machine m;
    m.a20 = true;
    // A far pointer with the segment in the upper half: 9000:0123.
    setup_boot_params.hdr.realmode_swtch = 0x9000'0123;
    run_until_stop([] { enter_protected_mode(); });
    EXPECT_EQ(m.realmode_hook_called, 0x90000123u);
    EXPECT_TRUE(m.interrupts);
    EXPECT_TRUE(m.port_log(0x70).empty());
}

} // namespace
