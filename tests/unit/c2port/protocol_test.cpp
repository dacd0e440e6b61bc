// The bit-level protocol: clock strobe timing with local interrupts off, the four frames bit by
// bit against the simulated target, the WAIT bound of the data frames.
#include "c2port_harness.h"

extern "C" {
void c2port_strobe_ck(c2port_device *dev);
void c2port_write_ar(c2port_device *dev, u8 addr);
void c2port_read_ar(c2port_device *dev, u8 *data);
int c2port_write_dr(c2port_device *dev, u8 data);
int c2port_read_dr(c2port_device *dev, u8 *data);
}

namespace c2sim {
namespace {

class ProtocolTest : public C2PortTest {
protected:
    void SetUp() override
    {
        C2PortTest::SetUp();
        board = &make_board(16, 1024);
        ASSERT_FALSE(IS_ERR(board->register_port()));
        port = board->port;
        ASSERT_EQ(store(port, "access", "1"), 1);
        board->clear();
        mutex_lock(&port->mutex); // the frames' callers hold it
    }
    void TearDown() override
    {
        mutex_unlock(&port->mutex);
        C2PortTest::TearDown();
    }
    // The C2D levels the host set, in order.
    std::vector<int> data_bits() const
    {
        std::vector<int> v;
        for (auto &e : board->lines())
            if (e.kind == 'S')
                v.push_back(e.value);
        return v;
    }
    SimBoard *board = nullptr;
    c2port_device *port = nullptr;
};

TEST_F(ProtocolTest, StrobeHoldsTheLowPhaseWithInterruptsOff)
{
    c2port_strobe_ck(port);
    std::vector<LineEvent> expected = {
        {'K', 0, true}, {'W', 1, true}, {'K', 1, true}, {'W', 1, false}};
    EXPECT_EQ(board->lines(true), expected);
    EXPECT_EQ(fake::kernel().irq_disables, 1);
    EXPECT_EQ(board->target.strobes, 1);
    EXPECT_EQ(board->target.resets, 0);
}

struct AddressCase {
    u8 address;
    std::vector<int> bits; // after the INS bits 1, 1
};

class AddressWrite : public ProtocolTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressWrite, SendsTheAddressLeastSignificantBitFirst)
{
    c2port_write_ar(port, GetParam().address);
    std::vector<int> expected = {1, 1};
    expected.insert(expected.end(), GetParam().bits.begin(), GetParam().bits.end());
    EXPECT_EQ(data_bits(), expected);
    EXPECT_EQ(board->target.address_register(), GetParam().address);
    EXPECT_EQ(board->clock_pulses(), 1 + 2 + 8 + 1);
    // The host takes C2D after START and releases it before STOP.
    auto l = board->lines();
    EXPECT_EQ(l[2].kind, 'D');
    EXPECT_EQ(l[2].value, 0);
    EXPECT_EQ(l[l.size() - 3].kind, 'D');
    EXPECT_EQ(l[l.size() - 3].value, 1);
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressWrite,
                         ::testing::Values(AddressCase{0xb4, {0, 0, 1, 0, 1, 1, 0, 1}},
                                           AddressCase{0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
                                           AddressCase{0x01, {1, 0, 0, 0, 0, 0, 0, 0}},
                                           AddressCase{0x80, {0, 0, 0, 0, 0, 0, 0, 1}},
                                           AddressCase{0xff, {1, 1, 1, 1, 1, 1, 1, 1}}));

class RegisterRead : public ProtocolTest, public ::testing::WithParamInterface<u8> {};

// A device id whose first bit on the wire is 1 and the rest 0 reads as 0x01, and so on.
TEST_P(RegisterRead, BuildsTheByteFromTheFirstBitUp)
{
    board->target.device_id = GetParam();
    c2port_write_ar(port, 0x00);
    u8 value = 0x33;
    ASSERT_EQ(c2port_read_dr(port, &value), 0);
    EXPECT_EQ(value, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Values, RegisterRead, ::testing::Values(0x01, 0x80, 0xa5, 0x00, 0xff, 0x5c));

TEST_F(ProtocolTest, AddressReadReturnsTheInterfaceStatus)
{
    board->target.in_busy_reads = 1;
    c2port_write_ar(port, 0xb4);
    // A command write leaves input busy for one status read, and no answer is ready yet.
    board->target.out_ready_reads = -1;
    ASSERT_EQ(c2port_write_dr(port, 0x06), 0);
    u8 status = 0;
    c2port_read_ar(port, &status);
    EXPECT_EQ(status, 0x02);
    c2port_read_ar(port, &status);
    EXPECT_EQ(status, 0x00);
    EXPECT_EQ(board->target.address_reads, 2);
    expect_protocol_errors = true; // the command is left open
}

struct WaitCase {
    int wait_strobes; // WAIT strobes the target answers 0 (-1: never ready)
    int write_pulses; // clock pulses of a data write frame
    int read_pulses;  // clock pulses of a data read frame
    int result;
};

class DataFrames : public ProtocolTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(DataFrames, WaitForReadinessAtMostTwentyStrobes)
{
    const WaitCase &c = GetParam();
    board->target.wait_strobes = c.wait_strobes;
    c2port_write_ar(port, 0x00); // the device id register: reads need no flash interface
    board->clear();
    u8 value = 0x77;
    EXPECT_EQ(c2port_read_dr(port, &value), c.result);
    EXPECT_EQ(board->clock_pulses(), c.read_pulses);
    EXPECT_EQ(value, c.result == 0 ? board->target.device_id : 0x77); // untouched on failure
    // C2D is left as an input either way.
    auto l = board->lines();
    auto last_dir = std::find_if(l.rbegin(), l.rend(), [](const LineEvent &e) { return e.kind == 'D'; });
    ASSERT_NE(last_dir, l.rend());
    EXPECT_EQ(last_dir->value, 1);
    if (c.result != 0) {
        // Each failed WAIT strobe is followed by a 1 us wait (besides the strobe's own two).
        int waits = 0;
        for (auto &d : fake::kernel().delays)
            waits += d.us == 1;
        EXPECT_EQ(waits, 2 * c.read_pulses + 20);
        return; // the target is left inside the frame
    }

    c2port_write_ar(port, 0xb4);
    board->clear();
    EXPECT_EQ(c2port_write_dr(port, 0x06), c.result);
    EXPECT_EQ(board->clock_pulses(), c.write_pulses);
    expect_protocol_errors = true; // the test leaves a command open
}

INSTANTIATE_TEST_SUITE_P(Waits, DataFrames,
                         ::testing::Values(WaitCase{0, 15, 15, 0}, WaitCase{1, 16, 16, 0},
                                           WaitCase{19, 34, 34, 0}));

TEST_F(ProtocolTest, DataWriteGivesUpAfterTwentyWaitStrobesWithoutStop)
{
    board->target.wait_strobes = -1;
    c2port_write_ar(port, 0xb4);
    board->clear();
    fake::kernel().delays.clear();
    EXPECT_EQ(c2port_write_dr(port, 0x06), -kavon::err::io);
    // START, INS, LENGTH, 8 data bits, 20 WAIT strobes; no STOP.
    EXPECT_EQ(board->clock_pulses(), 1 + 2 + 2 + 8 + 20);
    int waits = 0;
    for (auto &d : fake::kernel().delays)
        waits += d.us == 1;
    EXPECT_EQ(waits, 2 * 33 + 20);
    expect_protocol_errors = true;
}

TEST_F(ProtocolTest, DataReadGivesUpAfterTwentyWaitStrobes)
{
    board->target.wait_strobes = -1;
    c2port_write_ar(port, 0x01);
    board->clear();
    u8 value = 0x42;
    EXPECT_EQ(c2port_read_dr(port, &value), -kavon::err::io);
    EXPECT_EQ(board->clock_pulses(), 1 + 2 + 2 + 20);
    EXPECT_EQ(value, 0x42);
    auto l = board->lines();
    EXPECT_EQ(l.back().kind, 'G'); // the last WAIT sample; no STOP strobe after it
    expect_protocol_errors = true;
}

TEST_F(ProtocolTest, DataWriteSendsInsLengthAndDataBits)
{
    c2port_write_ar(port, 0x02);
    board->clear();
    ASSERT_EQ(c2port_write_dr(port, 0x02), 0);
    // INS 1, 0; LENGTH 0, 0; 0x02 least significant bit first.
    EXPECT_EQ(data_bits(), (std::vector<int>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(c2port_write_dr(port, 0x01), 0);
    EXPECT_TRUE(board->target.programming_enabled());
}

} // namespace
} // namespace c2sim
