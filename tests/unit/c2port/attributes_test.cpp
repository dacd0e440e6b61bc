// The port attributes: geometry, access switching, reset, identification, flash access.
#include "c2port_harness.h"

namespace c2sim {
namespace {

// Each test writes or reads a port attribute by name and then checks three things: the return
// value, the line events the simulated board recorded, and the state of the simulated target.
// Set-up registers a port on a board of 32 blocks of 512 bytes and clears the events that caused.
// Attributes that talk to the target need access first, so most tests begin with access_on, which
// clears the events again. Tests that force a timeout set expect_protocol_errors, because the
// broken exchange is intended there.
class Attributes : public C2PortTest {
protected:
    void SetUp() override
    {
        C2PortTest::SetUp();
        board = &make_board(32, 512);
        board->target.device_id = 0x0f;
        board->target.revision_id = 0x02;
        ASSERT_FALSE(IS_ERR(board->register_port("c2 test")));
        port = board->port;
        board->clear();
    }
    void access_on()
    {
        // A store returns the number of bytes it took, here 1. A failed ASSERT in this helper
        // leaves only the helper; the calling test runs on.
        ASSERT_EQ(store(port, "access", "1"), 1);
        board->clear();
    }
    SimBoard *board = nullptr;
    c2port_device *port = nullptr;
};

struct ShowCase {
    const char *name;
    const char *text;
};

class GeometryShows : public Attributes, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(GeometryShows, PrintTheirValueWithoutTouchingTheLines)
{
    Shown s = show(port, GetParam().name);
    EXPECT_EQ(s.text, GetParam().text);
    // The returned length includes the newline, so "512\n" gives 4.
    EXPECT_EQ(s.ret, ssize_t(std::strlen(GetParam().text)));
    EXPECT_TRUE(board->events.empty());
}

// flash_size is the product of the other two: 32 * 512 = 16384.
INSTANTIATE_TEST_SUITE_P(Values, GeometryShows,
                         ::testing::Values(ShowCase{"name", "c2 test\n"}, ShowCase{"flash_blocks_num", "32\n"},
                                           ShowCase{"flash_block_size", "512\n"},
                                           ShowCase{"flash_size", "16384\n"}, ShowCase{"access", "0\n"},
                                           ShowCase{"flash_access", "0\n"}));

TEST_F(Attributes, AccessOnSetsClockHighThenLinesThenReleasesData)
{
    EXPECT_EQ(store(port, "access", "1"), 1);
    // An event holds the line's letter, its value and whether interrupts were off. The clock is
    // already high when the lines are switched on.
    EXPECT_EQ(board->lines(), (std::vector<LineEvent>{{'K', 1, false}, {'A', 1, false}, {'D', 1, false}}));
    EXPECT_EQ(show(port, "access").text, "1\n");
    EXPECT_EQ(show(port, "access").ret, 2);
}

TEST_F(Attributes, AccessOffSwitchesOnlyTheLinesAndKeepsFlashAccess)
{
    access_on();
    ASSERT_EQ(store(port, "flash_access", "1"), 1);
    board->clear();
    EXPECT_EQ(store(port, "access", "0\n"), 2);
    EXPECT_EQ(board->lines(), (std::vector<LineEvent>{{'A', 0, false}}));
    EXPECT_EQ(show(port, "access").text, "0\n");
    // The flash access flag outlives switching access off; only the access line changes.
    EXPECT_EQ(show(port, "flash_access").text, "1\n");
}

struct BadText {
    const char *attribute;
    const char *text;
};

class UnparsableInput : public Attributes, public ::testing::WithParamInterface<BadText> {};

TEST_P(UnparsableInput, IsRefusedWithoutTrafficOrMessage)
{
    // Access is on first, so the refusal comes from parsing the text and not from the busy check.
    access_on();
    size_t messages = fake::kernel().log.size();
    EXPECT_EQ(store(port, GetParam().attribute, GetParam().text), -kavon::err::inval);
    EXPECT_TRUE(board->events.empty());
    EXPECT_EQ(fake::kernel().log.size(), messages);
    EXPECT_EQ(port->access_on, 1u);
}

INSTANTIATE_TEST_SUITE_P(Texts, UnparsableInput,
                         ::testing::Values(BadText{"access", "abc"}, BadText{"access", ""},
                                           BadText{"flash_access", "on"}, BadText{"flash_access", "-"}));

TEST_F(Attributes, AccessTakesAnyNonZeroNumber)
{
    EXPECT_EQ(store(port, "access", "  7"), 3);
    // Any non-zero number is stored as 1, not as itself; leading spaces are accepted and counted
    // in the returned 3.
    EXPECT_EQ(port->access_on, 1u);
    EXPECT_EQ(store(port, "access", "-1"), 2);
    EXPECT_EQ(port->access_on, 1u);
}

TEST_F(Attributes, IdentificationNeedsAccess)
{
    EXPECT_EQ(show(port, "dev_id").ret, -kavon::err::busy);
    EXPECT_EQ(show(port, "rev_id").ret, -kavon::err::busy);
    EXPECT_TRUE(board->events.empty());
}

TEST_F(Attributes, IdentificationReadsTheTargetsRegisters)
{
    access_on();
    // 0xc5 is 197 in decimal, and with the newline the text is 4 bytes long.
    board->target.device_id = 0xc5;
    Shown dev_id = show(port, "dev_id");
    EXPECT_EQ(dev_id.text, "197\n");
    EXPECT_EQ(dev_id.ret, 4);
    EXPECT_EQ(board->target.address_register(), 0x00);
    EXPECT_EQ(show(port, "rev_id").text, "2\n");
    EXPECT_EQ(board->target.address_register(), 0x01);
    // Two shows make four frames: each selects the register by its address and then reads it.
    EXPECT_EQ(board->target.frames, 4);
}

TEST_F(Attributes, IdentificationTimeoutIsAnErrorWithAMessage)
{
    access_on();
    // With -1 the target never reports ready, so the wait must end by timeout.
    board->target.wait_strobes = -1;
    EXPECT_EQ(show(port, "dev_id").ret, -kavon::err::io);
    EXPECT_EQ(log_count(3, "cannot read from c2 test\n"), 1);
    expect_protocol_errors = true;
}

TEST_F(Attributes, ResetNeedsAccess)
{
    EXPECT_EQ(store(port, "reset", "1"), -kavon::err::busy);
    EXPECT_TRUE(board->events.empty());
}

TEST_F(Attributes, ResetHoldsTheClockLow25UsWithInterruptsOffAndEndsFlashAccess)
{
    access_on();
    ASSERT_EQ(store(port, "flash_access", "1"), 1);
    board->clear();
    // The text is not parsed: any input triggers the reset, and all 8 bytes count as consumed.
    EXPECT_EQ(store(port, "reset", "whatever"), 8);
    // The 25 us low pulse runs with interrupts off, as a delay there would stretch it; the 1 us
    // wait afterwards has them on again. Passing true includes the waits in the list.
    EXPECT_EQ(board->lines(true),
              (std::vector<LineEvent>{{'K', 0, true}, {'W', 25, true}, {'K', 1, true}, {'W', 1, false}}));
    EXPECT_EQ(board->target.resets, 1);
    EXPECT_FALSE(board->target.programming_enabled());
    EXPECT_EQ(show(port, "flash_access").text, "0\n");
    EXPECT_EQ(show(port, "access").text, "1\n");
}

TEST_F(Attributes, FlashAccessNeedsAccessWhicheverValue)
{
    // Even "0" is refused, so the access check comes before the value matters, and each refusal
    // logs its own message.
    for (const char *text : {"1", "0"}) {
        EXPECT_EQ(store(port, "flash_access", text), -kavon::err::busy);
        EXPECT_TRUE(board->events.empty());
    }
    EXPECT_EQ(log_count(3, "cannot enable c2 test flash programming\n"), 2);
}

TEST_F(Attributes, FlashAccessOffSendsNothing)
{
    access_on();
    EXPECT_EQ(store(port, "flash_access", "0"), 1);
    EXPECT_TRUE(board->events.empty());
    EXPECT_EQ(show(port, "flash_access").text, "0\n");
}

TEST_F(Attributes, FlashAccessOnSendsTheEnableKeyAndWaits25Ms)
{
    access_on();
    // Turning access on may have recorded delays of its own, so they are dropped before the 1000
    // us waits are counted.
    fake::kernel().delays.clear();
    uint64_t start = fake::kernel().now_ns;
    EXPECT_EQ(store(port, "flash_access", "1\n"), 2);
    EXPECT_TRUE(board->target.programming_enabled());
    EXPECT_EQ(board->target.address_register(), 0x02);
    int long_waits = 0;
    for (auto &d : fake::kernel().delays)
        long_waits += d.us == 1000;
    // The 25 ms are made of 25 waits of 1000 us. The clock check below is a lower bound, since the
    // frames take time as well.
    EXPECT_EQ(long_waits, 25);
    EXPECT_GE(fake::kernel().now_ns - start, 25'000'000u);
    EXPECT_EQ(show(port, "flash_access").text, "1\n");
}

TEST_F(Attributes, FlashAccessTimeoutReportsAndKeepsTheFlag)
{
    access_on();
    board->target.wait_strobes = -1;
    EXPECT_EQ(store(port, "flash_access", "1"), -kavon::err::io);
    EXPECT_EQ(log_count(3, "cannot enable c2 test flash programming\n"), 1);
    // The flag reads 1 although the store returned an error, so the flag alone does not tell that
    // the target took the key.
    EXPECT_EQ(show(port, "flash_access").text, "1\n");
    expect_protocol_errors = true;
}

TEST_F(Attributes, EveryLineCallbackHappensUnderThePortMutex)
{
    // SimBoard records a line callback made without the mutex; TearDown fails on it. Drive each
    // attribute that talks to the target once.
    access_on();
    // The id 0x0f prints as "15\n", hence 3.
    EXPECT_EQ(show(port, "dev_id").ret, 3);
    // Reset comes before flash access is turned on because it ends flash access, which the erase,
    // write and read steps follow.
    EXPECT_EQ(store(port, "reset", "1"), 1);
    EXPECT_EQ(store(port, "flash_access", "1"), 1);
    EXPECT_EQ(store(port, "flash_erase", "1"), 1);
    std::vector<uint8_t> data;
    EXPECT_EQ(flash_write(port, 0, {1, 2, 3}), 3);
    EXPECT_EQ(flash_read(port, 0, 3, data), 3);
    EXPECT_TRUE(board->errors.empty());
}

} // namespace
} // namespace c2sim
