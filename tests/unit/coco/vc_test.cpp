// The #VC handlers: CPUID in the first stage; CPUID, RDTSC(P) and port I/O in the second, each
// checked against the decoded instruction.
#include <gtest/gtest.h>

#include <initializer_list>

#include "coco/sev_guest.h"
#include "traps/idt.h"
#include "phys_mem.h"

#include <algorithm>

using namespace sev_test;
using sim::hv;

namespace {

// Code and data have separate regions, so a string transfer cannot overwrite the instruction being
// emulated.
constexpr u64 code = 0x70000;  // where the interrupted instruction lies
constexpr u64 data = 0x80000;  // string I/O buffers
constexpr u64 flags_df = 1 << 10;

class Vc : public ::testing::Test {
protected:
    machine m;
    pt_regs regs{};
    void SetUp() override
    {
        // Neither call gets an SNP status bit, so these tests run as an SEV-ES guest, and a CPUID
        // table is used only where a test installs one.
        m.boot(status_sev | status_es);
        m.started(status_sev | status_es);
        fake::mem.add_ram(code, 0x1000);
        fake::mem.add_ram(data, 0x4000);
        regs.ip = code;
    }
    void at_ip(std::initializer_list<u8> bytes)
    {
        std::vector<u8> b(bytes);
        // An x86 instruction is at most 15 bytes long. Filling up with NOPs gives the decoder a
        // full window and removes bytes left by an earlier, longer instruction.
        b.resize(15, 0x90);
        fake::mem.put_bytes(code, b.data(), b.size());
    }
    std::string second_stage(u64 exit_code)
    {
        // The result is empty when the handler returns normally and "terminate 0 0" when it gives
        // up, so one string comparison covers both outcomes.
        return sim::run([&] { handle_vc_exception(&regs, exit_code); });
    }
    std::string first_stage(u64 exit_code)
    {
        return sim::run([&] { do_vc_no_ghcb(&regs, exit_code); });
    }
};

// --- first stage ---

TEST_F(Vc, FirstStageCpuidThroughTheMsrProtocol)
{
    at_ip({0x0f, 0xa2});
    hv.cpuid[{0x8000001f, 0}] = {0x1000f, 0x16f, 0, 0};
    // The upper half of RAX is filled to show that only EAX selects the leaf and that the answer
    // clears the upper half.
    regs.ax = 0xffffffff8000001full;
    // The answer is registered under sub-leaf 0, so a 5 in RCX must not affect this leaf.
    regs.cx = 0x5;
    EXPECT_EQ(first_stage(0x72), "");
    EXPECT_EQ(regs.ax, 0x1000fu);
    EXPECT_EQ(regs.bx, 0x16fu);
    EXPECT_EQ(regs.ip, code + 2);
    // The MSR protocol returns one register for each exchange, so EAX, EBX, ECX and EDX take four.
    EXPECT_EQ(hv.msr_cpuid_exchanges, 4u);
}

TEST_F(Vc, FirstStageRefusals)
{
    // The highest leaf 0x80000008 lies below 0x8000001f, the leaf that reports SEV, so an SEV
    // guest cannot believe it. Likewise, EAX = 1 in that leaf has bit 1, the SEV bit, clear.
    hv.cpuid[{0x80000000, 0}] = {0x80000008, 0, 0, 0};
    hv.cpuid[{0x8000001f, 0}] = {0x1, 0, 0, 0};
    hv.cpuid[{1, 0}] = {1, 0, 0, 0};
    struct {
        std::initializer_list<u8> bytes;
        u64 exit_code, leaf;
    } cases[] = {
        {{0x0f, 0xa2}, 0x72, 0x80000000}, // implausible highest extended leaf
        {{0x0f, 0xa2}, 0x72, 0x8000001f}, // SEV bit clear
        {{0x0f, 0x31}, 0x72, 1},          // not CPUID
        {{0x0f, 0xa2}, 0x7b, 1},          // not a CPUID exit
    };
    for (auto &c : cases) {
        at_ip(c.bytes);
        // The instruction pointer and the leaf are set again for each case, so no case depends on
        // how far the one before it got.
        regs.ip = code;
        regs.ax = c.leaf;
        EXPECT_EQ(first_stage(c.exit_code), "terminate 0 0") << std::hex << c.leaf;
        EXPECT_EQ(hv.ghcb_msr, machine::termination_msr(0, 0));
    }
}

TEST_F(Vc, FirstStageAnswersFromTheSnpTable)
{
    at_ip({0x0f, 0xa2});
    m.add_entry(0, 0, 0x10);
    m.add_entry(4, 1, 0x11, 0x22, 0x33, 0x44);
    // The handler reads the global copy, so the table built in the machine takes effect only after
    // this assignment.
    snp_cpuid_copy = m.table;
    snp_cpuid_max_std_leaf = 0x10;
    regs.ax = 4;
    regs.cx = 1;
    EXPECT_EQ(first_stage(0x72), "");
    EXPECT_EQ(regs.dx, 0x44u);
    // With a table present the hypervisor must not be asked at all.
    EXPECT_EQ(hv.msr_cpuid_exchanges, 0u);
    // A sub-leaf the MSR protocol cannot carry, and no table: nothing to answer with.
    std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
    regs.ip = code;
    regs.ax = 4;
    regs.cx = 1;
    EXPECT_EQ(first_stage(0x72), "terminate 0 0");
}

// --- second stage ---

class VcSecond : public Vc {
protected:
    void SetUp() override
    {
        Vc::SetUp();
        // The second stage talks through the GHCB page, which has to be mapped before the first
        // handler call.
        m.map_ghcb_page();
    }
};

TEST_F(VcSecond, BringsTheGhcbUpOnFirstUse)
{
    at_ip({0x0f, 0x31});
    // Nothing has set up the GHCB yet; the first exception has to do so itself before it can serve
    // RDTSC.
    EXPECT_EQ(active_ghcb, nullptr);
    EXPECT_EQ(second_stage(0x6e), "");
    EXPECT_EQ(active_ghcb, &ghcb_scratch_page);
    EXPECT_EQ(regs.ax, hv.tsc & 0xffffffff) << "the low half only, as RDTSC writes EAX";
    EXPECT_EQ(regs.dx, hv.tsc >> 32);
    EXPECT_EQ(regs.ip, code + 2);
}

TEST_F(VcSecond, Rdtscp)
{
    at_ip({0x0f, 0x01, 0xf9});
    EXPECT_EQ(second_stage(0x87), "");
    EXPECT_EQ(regs.cx, hv.tsc_aux);
    EXPECT_EQ(regs.ip, code + 3);
    regs.ip = code;
    // The hypervisor now leaves RCX unmarked in its reply. The handler must refuse it rather than
    // load an unconfirmed value, although the same exit succeeded just above.
    hv.omit_valid.insert({0x87, 97}); // RCX
    EXPECT_EQ(second_stage(0x87), "terminate 0 0");
}

TEST_F(VcSecond, CpuidIsPassedOnWithoutPlausibilityCheck)
{
    at_ip({0x0f, 0xa2});
    // The same highest leaf makes the first stage terminate; here it must reach the guest
    // unchanged.
    hv.cpuid[{0x80000000, 0}] = {0x80000008, 0x68747541, 0x444d4163, 0x69746e65};
    regs.ax = 0x80000000;
    EXPECT_EQ(second_stage(0x72), "");
    EXPECT_EQ(regs.ax, 0x80000008u);
    EXPECT_EQ(regs.cx, 0x444d4163u) << "upper halves cleared";
    EXPECT_EQ(regs.ip, code + 2);
}

TEST_F(VcSecond, InstructionMustMatchTheExitCode)
{
    // The exit code comes from the hypervisor, so the handler has to compare it with the bytes at
    // the instruction pointer. The last two rows have a valid CPUID instruction but an exit code
    // that is not served.
    struct {
        std::initializer_list<u8> bytes;
        u64 exit_code;
    } cases[] = {
        {{0x89, 0xd8}, 0x7b},       // MOV for an IOIO exit
        {{0x0f, 0x31}, 0x72},       // RDTSC for a CPUID exit
        {{0x0f, 0xa2}, 0x6e},       // CPUID for an RDTSC exit
        {{0x0f, 0x01, 0xf8}, 0x87}, // SWAPGS for an RDTSCP exit
        {{0x0f, 0xa2}, 0x4e},       // an exception intercept
        {{0x0f, 0xa2}, 0x7c},       // an exit the handler does not serve
    };
    for (auto &c : cases) {
        at_ip(c.bytes);
        regs.ip = code;
        EXPECT_EQ(second_stage(c.exit_code), "terminate 0 0") << std::hex << c.exit_code;
    }
}

TEST_F(VcSecond, OutImmediatePortInLongMode)
{
    at_ip({0xe6, 0x80}); // OUT 0x80, AL
    regs.ax = 0x1234;
    EXPECT_EQ(second_stage(0x7b), "");
    // Port in bits 16 and up, 0x10 for an 8-bit operand and 0x200 for 64-bit addressing: 0x800000
    // + 0x210 = 0x800210. Bit 0 stays clear because this is an output.
    EXPECT_EQ(hv.last_ioio_info, 0x80ull << 16 | 0x10 | 0x200);
    ASSERT_EQ(hv.port_output.size(), 1u);
    // Only AL, the 0x34 of 0x1234, goes out.
    EXPECT_EQ(hv.port_output[0], (std::pair<u16, std::vector<u8>>{0x80, {0x34}}));
    EXPECT_EQ(regs.ip, code + 2);
}

TEST_F(VcSecond, InputKeepsWhatTheProcessorKeeps)
{
    struct {
        std::initializer_list<u8> bytes;
        u64 result;
    } cases[] = {
        {{0xec}, 0xffffffffffffff99ull},       // IN AL, DX: the rest of RAX stays
        {{0x66, 0xed}, 0xffffffffffff9999ull}, // IN AX, DX
        {{0xed}, 0x99999999ull},               // IN EAX, DX: the upper half is cleared
        {{0xe5, 0x71}, 0x99999999ull},         // IN EAX, 0x71
    };
    for (auto &c : cases) {
        at_ip(c.bytes);
        regs.ip = code;
        // With all bits set beforehand, the bits an input leaves alone show up as ones and the
        // cleared ones as zeros.
        regs.ax = ~0ull;
        regs.dx = 0xffff0060;
        // One byte is supplied for each port, and wider reads see it repeated, hence 0x9999 and
        // 0x99999999.
        hv.port_input[0x60] = {0x99};
        hv.port_input[0x71] = {0x99};
        EXPECT_EQ(second_stage(0x7b), "");
        EXPECT_EQ(regs.ax, c.result);
    }
    EXPECT_EQ(hv.port_input_exits[0].first, 0x60) << "DX & 0xffff";
    EXPECT_EQ(hv.port_input_exits[3].first, 0x71);
}

std::vector<u8> pattern(size_t n)
{
    std::vector<u8> v(n);
    // The factor 7 is odd, so the values repeat only after 256 bytes, and 2032 is not a multiple
    // of 256. A chunk that is swapped, repeated or reversed therefore changes the data.
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<u8>(i * 7 + 3);
    return v;
}

TEST_F(VcSecond, RepOutsbInChunks)
{
    for (bool down : {false, true}) {
        SCOPED_TRACE(down ? "DF set" : "DF clear");
        hv.port_output.clear();
        std::vector<u8> src = pattern(5000);
        fake::mem.put_bytes(data, src.data(), src.size());
        at_ip({0xf3, 0x6e}); // REP OUTSB
        regs.ip = code;
        regs.cx = 5000;
        regs.dx = 0x3f8;
        regs.flags = down ? flags_df : 0;
        // With DF set the instruction starts at the last byte and walks down, ending one below the
        // buffer.
        regs.si = down ? data + 4999 : data;
        std::vector<u64> ips;
        // Returning to the same instruction is what continues a repeated transfer, so the loop
        // plays the processor's part. The limit of four calls ends the test if the count stops
        // falling.
        while (regs.cx != 0 && ips.size() < 4) {
            ASSERT_EQ(second_stage(0x7b), "");
            ips.push_back(regs.ip);
        }
        // 5000 bytes split into 2032 + 2032 + 936. The instruction pointer stays put while a count
        // remains and moves past the two bytes only with the last chunk.
        EXPECT_EQ(ips, (std::vector<u64>{code, code, code + 2}));
        EXPECT_EQ(regs.si, down ? data - 1 : data + 5000);
        ASSERT_EQ(hv.port_output.size(), 3u);
        EXPECT_EQ(hv.port_output[0].second.size(), 2032u);
        EXPECT_EQ(hv.port_output[1].second.size(), 2032u);
        EXPECT_EQ(hv.port_output[2].second.size(), 936u);
        std::vector<u8> sent;
        for (auto &[port, bytes] : hv.port_output) {
            EXPECT_EQ(port, 0x3f8);
            sent.insert(sent.end(), bytes.begin(), bytes.end());
        }
        if (down)
            std::reverse(src.begin(), src.end());
        EXPECT_EQ(sent, src) << "the port sees the bytes in the order the instruction reads them";
        // On top of the port, size and address bits: 3 << 10 names the DS segment, 0x8 is REP and
        // 0x4 a string operation. DF has no bit here, so the value is the same in both directions.
        EXPECT_EQ(hv.last_ioio_info, 0x3f8ull << 16 | 3 << 10 | 0x200 | 0x10 | 0x8 | 0x4);
    }
}

TEST_F(VcSecond, RepInswTwoPortions)
{
    at_ip({0x66, 0xf3, 0x6d}); // REP INSW
    // One word more than an exchange holds: 2032 bytes are 1016 words, which leaves 1 for a second
    // call.
    regs.cx = 1017;
    regs.dx = 0x1f0;
    regs.di = data;
    hv.port_input[0x1f0] = {0x11, 0x22};
    ASSERT_EQ(second_stage(0x7b), "");
    EXPECT_EQ(regs.cx, 1u);
    EXPECT_EQ(regs.ip, code);
    ASSERT_EQ(second_stage(0x7b), "");
    EXPECT_EQ(regs.cx, 0u);
    EXPECT_EQ(regs.ip, code + 3);
    EXPECT_EQ(regs.di, data + 2034);
    EXPECT_EQ(hv.port_input_exits, (std::vector<std::pair<u16, u32>>{{0x1f0, 1016}, {0x1f0, 1}}));
    // Memory is little endian, so the bytes 0x11, 0x22 read back as 0x2211. Once the supplied
    // bytes run out the last one repeats, which gives 0x2222 at offset 2032, the start of the
    // second portion.
    EXPECT_EQ(phys_read16(data), 0x2211);
    EXPECT_EQ(phys_read16(data + 2032), 0x2222);
    // The mask drops the address size and the segment; what remains is a 16-bit operand, REP,
    // string and input.
    EXPECT_EQ(hv.last_ioio_info & 0x7f, 0x20u | 0x8 | 0x4 | 0x1);
}

TEST_F(VcSecond, OutsbWithoutRepMovesOneByte)
{
    at_ip({0x6e});
    // Without REP the count register is not used, so 7 must survive. It would also reveal a
    // handler that repeats anyway.
    regs.cx = 7;
    regs.si = data;
    fake::mem.put<u8>(data, 0x42);
    ASSERT_EQ(second_stage(0x7b), "");
    EXPECT_EQ(regs.cx, 7u);
    EXPECT_EQ(regs.si, data + 1);
    EXPECT_EQ(regs.ip, code + 1);
    ASSERT_EQ(hv.port_output.size(), 1u);
    EXPECT_EQ(hv.port_output[0].second, std::vector<u8>{0x42});
}

TEST_F(VcSecond, HypervisorErrorsTerminate)
{
    at_ip({0xee});
    hv.exit_info_1_reply = 2;
    EXPECT_EQ(second_stage(0x7b), "terminate 0 0");
    // The error reply has to be withdrawn first, or the second half would terminate for the old
    // reason.
    hv.exit_info_1_reply.reset();
    // A valid event (bit 31) of type 3, an exception, with vector 13. Even this well-formed
    // request ends the guest here instead of being delivered.
    hv.inject_event = 1ull << 31 | 3 << 8 | 13;
    regs.ip = code;
    EXPECT_EQ(second_stage(0x7b), "terminate 0 0");
}

} // namespace
