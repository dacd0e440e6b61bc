// kaslr_get_random_long: which sources it mixes in, and that a timer which never settles cannot
// hold up the boot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootlib/cpu_ops_fake.h"
#include "machine.h"
#include "placement/placement.h"
#include "port_io.h"

namespace {

using placement_test::machine;

// An i8254 on the port bus: status bytes to report in turn (the last repeats), one count.
struct pit_model {
    std::vector<u8> statuses;
    u16 count = 0;
    // Counts the commands seen and also selects the status to report: the first command gets
    // statuses[0]. The list must not be empty when the timer is read.
    size_t latches = 0;
    unsigned reads_since_latch = 0;
    std::vector<std::string> log;
};
pit_model pit;

// After each command the bytes come back in a fixed order: status, low byte of the count, high
// byte. A count of 0x1234 is read as 0x34 and then 0x12.
u8 pit_in(u16 port)
{
    pit.log.push_back("in " + std::to_string(port));
    EXPECT_EQ(port, 0x40);
    unsigned n = pit.reads_since_latch++;
    if (n == 0)
        return pit.statuses[std::min(pit.latches - 1, pit.statuses.size() - 1)];
    return static_cast<u8>(n == 1 ? pit.count : pit.count >> 8);
}
void pit_out(u8 value, u16 port)
{
    pit.log.push_back("out " + std::to_string(port) + " " + std::to_string(value));
    EXPECT_EQ(port, 0x43);
    EXPECT_EQ(value, 0xc2);
    pit.latches++;
    // Every command starts a new group of three reads, so the next one returns a status again.
    pit.reads_since_latch = 0;
}
void no_word(u16, u16) { ADD_FAILURE() << "word write"; }

struct random_source : ::testing::Test {
    machine m;
    void SetUp() override
    {
        pit = {};
        port_io_hooks = {pit_in, pit_out, no_word};
    }
    void TearDown() override { port_io_hooks = {}; }
    unsigned long draw(bool rdrand, bool tsc, std::vector<std::optional<u64>> answers, u64 tsc_value = 0)
    {
        // Primed afresh for each draw, so two draws differ only in the arguments given here and in
        // the boot block.
        m.processor(rdrand, tsc, answers, tsc_value);
        return kaslr_get_random_long("Physical");
    }
};

TEST_F(random_source, purpose_names_the_caller_only)
{
    m.processor(true, true, {7}, 9);
    unsigned long a = kaslr_get_random_long("Physical");
    m.processor(true, true, {7}, 9);
    EXPECT_EQ(kaslr_get_random_long("EFI"), a);
}

TEST_F(random_source, first_ready_rdrand_and_the_counter_are_mixed_in)
{
    unsigned long base = draw(true, true, {5}, 100);
    // Failed attempts must leave no trace in the result: the third answer is the same 5 as in the
    // base draw.
    EXPECT_EQ(draw(true, true, {std::nullopt, std::nullopt, 5}, 100), base);
    EXPECT_EQ(cpu_ops_fake::rdrand_attempts(), 3u);
    EXPECT_NE(draw(true, true, {6}, 100), base);
    EXPECT_NE(draw(true, true, {5}, 101), base);
    EXPECT_NE(draw(false, true, {}, 100), base);
    EXPECT_TRUE(pit.log.empty()); // a working source leaves the timer alone
}

TEST_F(random_source, boot_parameter_block_is_mixed_in)
{
    unsigned long before = draw(true, true, {5}, 100);
    m.bp->hdr.ramdisk_image = 0x1234000;
    EXPECT_NE(draw(true, true, {5}, 100), before);
}

TEST_F(random_source, timer_is_the_last_resort_after_ten_failed_rdrand_attempts)
{
    pit.statuses = {0x40, 0x40, 0x00}; // count loaded on the third read-back
    pit.count = 0x1234;
    unsigned long a = draw(true, false, std::vector<std::optional<u64>>(10, std::nullopt));
    EXPECT_EQ(cpu_ops_fake::rdrand_attempts(), 10u);
    EXPECT_EQ(pit.latches, 3u);
    // Three rounds of one command and three reads each make 12 entries, so the count bytes are
    // read even when the status says not loaded.
    EXPECT_EQ(pit.log.size(), 12u);

    // Also sets the latch count back to 0, so the new status list is used from its start.
    pit = {};
    pit.statuses = {0x00};
    pit.count = 0x1235;
    EXPECT_NE(draw(false, false, {}), a);
    // Entries are logged in decimal: 67 is port 0x43, 194 is the command 0xc2 and 64 is port 0x40.
    EXPECT_EQ(pit.log, (std::vector<std::string>{"out 67 194", "in 64", "in 64", "in 64"}));
}

TEST_F(random_source, timer_that_never_loads_gives_up)
{
    pit.statuses = {0xff}; // a floating bus
    draw(false, false, {});
    EXPECT_GT(pit.latches, 1u);
    // The upper bound is the point of the test: the wait ends after a limited number of tries and
    // the draw still returns.
    EXPECT_LE(pit.latches, 1000u);
}

TEST_F(random_source, without_port_hooks_the_timer_is_skipped)
{
    // SetUp has already installed the hooks, so they are removed again here; the log stays empty
    // because nothing reaches the model.
    port_io_hooks = {};
    draw(false, false, {});
    EXPECT_TRUE(pit.log.empty());
}

} // namespace
