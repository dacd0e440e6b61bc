// The boot interrupt table's stages and the page-fault decision, on the fakes.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"
#include "traps/idt.h"
#include "paging/ident_map.h"
#include "phys_mem.h"
#include "coco/sev_hooks.h"

namespace {

constexpr u64 MiB = 1024 * 1024;
constexpr u64 top = 0x100000;
constexpr u64 pool = 0x200000;
// Stands in for the load address of the image; the report prints the instruction pointer relative
// to it.
constexpr u64 head = 0x3000000;

// Rejoins the handler address, which a gate stores in pieces of 16, 16 and 32 bits.
u64 handler_of(const gate_struct &g)
{
    return g.offset_low | (u64(g.offset_middle) << 16) | (u64(g.offset_high) << 32);
}
u64 addr(void (*fn)()) { return reinterpret_cast<u64>(fn); }
bool all_zero(const gate_struct &g)
{
    static const gate_struct zero{};
    return std::memcmp(&g, &zero, sizeof g) == 0;
}

class BootIdt : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_F(BootIdt, GateFormat)
{
    gate_struct g = make_trap_gate(0x1122334455667788ull);
    // Little-endian bytes: 0x7788 is the low piece, 0x0010 the segment, 0x5566 the middle piece,
    // 0x11223344 the high one. A distinct value in every address byte exposes swapped pieces.
    const u8 want[16] = {0x88, 0x77, 0x10, 0x00, 0x00, 0x8f, 0x66, 0x55,
                         0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&g, want, 16), 0);
}

TEST_F(BootIdt, FirstStageHoldsOnlyTheEarlyVcGate)
{
    load_early_idt();
    ASSERT_TRUE(fake::processor.idt_loaded);
    // The limit is the last valid byte offset: 32 gates of 16 bytes make 512, less one is 0x1ff.
    EXPECT_EQ(fake::processor.idt.size, 0x1ff);
    EXPECT_EQ(fake::processor.idt.address, reinterpret_cast<u64>(boot_interrupt_table));
    EXPECT_EQ(handler_of(boot_interrupt_table[29]), addr(vc_early_entry_stub));
    for (unsigned v = 0; v < 32; v++) {
        if (v != 29) {
            EXPECT_TRUE(all_zero(boot_interrupt_table[v])) << v;
        }
    }
}

struct second_stage_case {
    u64 sev_status;
    bool vc_gate;
};
class SecondStage : public BootIdt, public ::testing::WithParamInterface<second_stage_case> {};

TEST_P(SecondStage, AddsFaultAndNmiGatesAndVcOnlyUnderSevEs)
{
    load_early_idt();
    // Has to be set before load_full_idt, whose choice of gate for vector 29 is what the parameter
    // varies.
    sev_status_copy = GetParam().sev_status;
    load_full_idt();
    EXPECT_EQ(handler_of(boot_interrupt_table[14]), addr(page_fault_entry_stub));
    EXPECT_EQ(handler_of(boot_interrupt_table[2]), addr(nmi_entry_stub));
    EXPECT_EQ(boot_interrupt_table[14].bits, 0x8f00);
    EXPECT_EQ(boot_interrupt_table[2].segment, 0x10);
    if (GetParam().vc_gate) {
        EXPECT_EQ(handler_of(boot_interrupt_table[29]), addr(vc_entry_stub));
    } else {
        // The first stage put its own gate in this slot, so zero proves that the second stage
        // cleared it and did not merely skip it.
        EXPECT_TRUE(all_zero(boot_interrupt_table[29]));
    }
    EXPECT_EQ(fake::processor.idt.address, reinterpret_cast<u64>(boot_interrupt_table));
}

// The expected gate follows the second-lowest bit of the status: clear in 0 and 1, set in 3 and 7.
INSTANTIATE_TEST_SUITE_P(Sev, SecondStage,
                         ::testing::Values(second_stage_case{0, false}, second_stage_case{1, false},
                                           second_stage_case{3, true}, second_stage_case{7, true}));

TEST_F(BootIdt, RetirementReleasesTheGhcbAndLoadsAnEmptyTable)
{
    load_full_idt();
    retire_boot_exceptions();
    EXPECT_EQ(fake::processor.idt.size, 0);
    EXPECT_EQ(fake::processor.idt.address, 0u);
    // Comparing the whole list also proves that the release happened once and that neither
    // load_full_idt nor the retirement made another recorded SEV call.
    EXPECT_EQ(fake::boot.sev_calls, std::vector<std::string>{"release_ghcb"});
}

TEST_F(BootIdt, NmisAreCounted)
{
    pt_regs regs{};
    for (int i = 0; i < 5; i++)
        count_spurious_nmi(&regs, 0);
    EXPECT_EQ(early_nmi_tally, 5u);
}

// --- page-fault decisions ---

enum class where { unmapped, mapped, ghcb_page, not_present_4k, no_table_yet };
// What the handler is expected to do: map the region and return, stop with one of two reports, or
// stop because no page-table page is left.
enum class outcome { maps, unexpected, ghcb, pool_empty };

struct fault_case {
    const char *name;
    u64 error_code;
    where address;
    outcome result;
};

class PageFault : public ::testing::TestWithParam<fault_case> {
protected:
    // Comes to 0x40500123, inside the 2 MiB region from 0x40400000 to 0x40600000. It is aligned to
    // neither a page nor the region, so both the rounding for the map and the exact address in the
    // report get tested.
    static constexpr u64 fault_addr = 0x40000000 + 5 * MiB + 0x123; // 1 GiB + 5 MiB
    void SetUp() override
    {
        fake::reset();
        fake::mem.add_ram(top, 4096);
        fake::mem.add_ram(pool, 8 * 4096);
        // Starts with all eight pages unused. The mapping code draws new tables from here through
        // the context pointer set below, so both must refer to the same pool.
        page_table_pool = {pool, 8 * 4096, 0};
        ident_map_info = {};
        ident_map_info.alloc_pgt_page = alloc_table_page;
        ident_map_info.context = &page_table_pool;
        ident_map_info.page_flag = 0x1e3;
        ident_map_info.kernpg_flag = 0x63;
        ident_top_table = top;
        fake::boot.layout.head = head;
    }
};

TEST_P(PageFault, Decision)
{
    const fault_case c = GetParam();
    const u64 region = fault_addr & ~(2 * MiB - 1);
    switch (c.address) {
    case where::mapped:
        ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top, region, region + 2 * MiB), 0);
        break;
    // The region stays unmapped here, so only the address match can separate this case from an
    // ordinary missing page.
    case where::ghcb_page:
        fake::boot.ghcb_page = fault_addr & ~0xfffull;
        break;
    // The region is mapped first and then a single page inside it is withdrawn. The handler has to
    // stop on such a page, not map it back in.
    case where::not_present_4k:
        ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top, region, region + 2 * MiB), 0);
        fake::mem.add_ram(fault_addr, 8);
        ASSERT_EQ(mark_page_not_present(fault_addr), 0);
        break;
    case where::no_table_yet:
        ident_top_table = 0;
        break;
    case where::unmapped:
        break;
    }
    // Done after the switch, because the mappings made there need pages from the same pool. With
    // used equal to size, the next request for a table cannot be met.
    if (c.result == outcome::pool_empty)
        page_table_pool.used = page_table_pool.size;

    fake::processor.cr2 = fault_addr;
    pt_regs regs{};
    regs.ip = head + 0x4567;
    // Holds the message the handler stopped with, or an empty string if it returned normally.
    std::string fatal = FAKE_EXPECT_FATAL(handle_boot_page_fault(&regs, c.error_code));

    switch (c.result) {
    case outcome::maps:
        EXPECT_EQ(fatal, "");
        EXPECT_TRUE(ident_map_covers(top, region));
        EXPECT_TRUE(ident_map_covers(top, region + 2 * MiB - 1)) << "the whole 2 MiB region";
        // The first byte past the region must stay unmapped, so one fault adds exactly one 2 MiB
        // step.
        EXPECT_FALSE(ident_map_covers(top, region + 2 * MiB));
        break;
    case outcome::unexpected:
    case outcome::ghcb: {
        EXPECT_EQ(fatal, "Stopping.\n");
        char tail[200];
        // The instruction pointer was set to head + 0x4567, so the relative value printed is
        // 0x4567, padded to 16 digits. The console is compared as a whole, which pins the spacing
        // and line breaks too.
        std::snprintf(tail, sizeof tail,
                      "\nError Code: %016llx\nCR2: 0x%016llx\nRIP relative to _head: 0x%016llx\n",
                      (unsigned long long)c.error_code, (unsigned long long)fault_addr, 0x4567ull);
        std::string head_line =
            c.result == outcome::ghcb ? "Page-fault on GHCB page:" : "Unexpected page-fault:";
        EXPECT_EQ(fake::boot.console, head_line + tail);
        break;
    }
    case outcome::pool_empty:
        EXPECT_EQ(fatal, "Error: kernel_ident_mapping_init() failed\n");
        break;
    }
}

// Error codes 0x0, 0x2 and 0x10 on an unmapped address lead to a mapping, while 0x1, 0x4 and 0x8
// stop on the same address. Code 0x3 on the GHCB page expects the general report, so the error
// code outranks the page match; only 0x0 there gives the GHCB text. A region that is already
// mapped must stop as well, since mapping it again would only repeat the fault.
INSTANTIATE_TEST_SUITE_P(
    Table, PageFault,
    ::testing::Values(fault_case{"read_not_present", 0x0, where::unmapped, outcome::maps},
                      fault_case{"write_not_present", 0x2, where::unmapped, outcome::maps},
                      fault_case{"fetch_not_present", 0x10, where::unmapped, outcome::maps},
                      fault_case{"protection", 0x1, where::unmapped, outcome::unexpected},
                      fault_case{"user_mode", 0x4, where::unmapped, outcome::unexpected},
                      fault_case{"reserved_bit", 0x8, where::unmapped, outcome::unexpected},
                      fault_case{"ro_write_on_ghcb", 0x3, where::ghcb_page, outcome::unexpected},
                      fault_case{"ghcb_page", 0x0, where::ghcb_page, outcome::ghcb},
                      fault_case{"already_mapped", 0x0, where::mapped, outcome::unexpected},
                      fault_case{"page_made_not_present", 0x2, where::not_present_4k,
                                 outcome::unexpected},
                      fault_case{"before_the_map_exists", 0x0, where::no_table_yet,
                                 outcome::unexpected},
                      fault_case{"pool_empty", 0x0, where::unmapped, outcome::pool_empty}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
