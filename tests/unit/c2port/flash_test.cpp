// Flash programming: erase, block reads and writes through flash_data, their bounds, the state
// they need, the interface's refusals and time-outs.
#include "c2port_harness.h"

extern "C" {
void c2port_strobe_ck(c2port_device *dev);
void c2port_receive_byte(c2port_device *dev, u8 *data);
void c2port_read_ar(c2port_device *dev, u8 *data);
void c2port_write_ar(c2port_device *dev, u8 addr);
int c2port_write_dr(c2port_device *dev, u8 data);
int c2port_read_dr(c2port_device *dev, u8 *data);
}

namespace c2sim {
namespace {

class Flash : public C2PortTest {
protected:
    void SetUp() override
    {
        C2PortTest::SetUp();
        board = &make_board(16, 1024); // 16 KiB
        ASSERT_FALSE(IS_ERR(board->register_port("flash port")));
        port = board->port;
        enable();
    }
    void enable()
    {
        ASSERT_EQ(store(port, "access", "1"), 1);
        ASSERT_EQ(store(port, "flash_access", "1"), 1);
        board->clear();
    }
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = uint8_t(seed + i * 7);
        return v;
    }
    SimBoard *board = nullptr;
    c2port_device *port = nullptr;
};

TEST_F(Flash, EraseWriteAndReadBack)
{
    std::fill(board->flash.begin(), board->flash.end(), 0x00);
    EXPECT_EQ(store(port, "flash_erase", "1"), 1);
    EXPECT_TRUE(std::all_of(board->flash.begin(), board->flash.end(), [](uint8_t b) { return b == 0xff; }));

    auto data = pattern(128, 3);
    EXPECT_EQ(flash_write(port, 0x1234, data), 128);
    EXPECT_EQ(std::vector<uint8_t>(board->flash.begin() + 0x1234, board->flash.begin() + 0x1234 + 128), data);
    std::vector<uint8_t> back;
    EXPECT_EQ(flash_read(port, 0x1234, 128, back), 128);
    EXPECT_EQ(back, data);
}

struct TimingCase {
    const char *what;
    int wait_strobes, in_busy_reads, out_ready_reads;
};

class SlowTarget : public Flash, public ::testing::WithParamInterface<TimingCase> {};

// The whole flash written and read back in the caller's loop of short counts, with a target
// that takes its time at every step.
TEST_P(SlowTarget, WholeFlashRoundTrip)
{
    SimBoard &small = make_board(4, 512); // 2 KiB: sixteen transactions each way
    ASSERT_FALSE(IS_ERR(small.register_port("small")));
    c2port_device *p = small.port;
    ASSERT_EQ(store(p, "access", "1"), 1);
    ASSERT_EQ(store(p, "flash_access", "1"), 1);
    small.target.wait_strobes = GetParam().wait_strobes;
    small.target.in_busy_reads = GetParam().in_busy_reads;
    small.target.out_ready_reads = GetParam().out_ready_reads;
    ASSERT_EQ(store(p, "flash_erase", "1"), 1);
    auto image = pattern(2048, 11);
    for (size_t off = 0; off < image.size();) {
        std::vector<uint8_t> rest(image.begin() + off, image.end());
        ssize_t n = flash_write(p, off, rest);
        ASSERT_GT(n, 0) << "at " << off;
        off += size_t(n);
        small.clear();
    }
    EXPECT_EQ(small.flash, image);
    std::vector<uint8_t> all, chunk;
    while (all.size() < image.size() + 1) {
        ssize_t n = flash_read(p, all.size(), 300, chunk);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        EXPECT_EQ(n, 128);
        all.insert(all.end(), chunk.begin(), chunk.end());
        small.clear();
    }
    EXPECT_EQ(all, image);
}

INSTANTIATE_TEST_SUITE_P(Timings, SlowTarget,
                         ::testing::Values(TimingCase{"prompt", 0, 0, 0}, TimingCase{"slow", 3, 2, 5},
                                           TimingCase{"busy", 0, 19, 0}, TimingCase{"late", 19, 0, 40}),
                         [](const auto &info) { return std::string(info.param.what); });

struct BoundCase {
    const char *what;
    long long offset;
    size_t count;
    ssize_t written; // also what a read of the same range returns
};

class WriteBounds : public Flash, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(WriteBounds, AreTheFlashAndOneBlockOfAtMost128)
{
    const BoundCase &c = GetParam();
    auto data = pattern(c.count, 1);
    auto before = board->flash;
    EXPECT_EQ(flash_write(port, c.offset, data), c.written);
    if (c.written > 0) {
        auto expected = before;
        std::copy(data.begin(), data.begin() + c.written, expected.begin() + c.offset);
        EXPECT_EQ(board->flash, expected);
        EXPECT_EQ(log_count(3, "cannot write"), 0);
    } else {
        EXPECT_EQ(board->flash, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, WriteBounds,
    ::testing::Values(BoundCase{"Count200", 0, 200, 128}, BoundCase{"AtTheEnd", 16380, 10, 4},
                      BoundCase{"LastByte", 16383, 1, 1}, BoundCase{"Exact", 16256, 128, 128},
                      BoundCase{"Small", 100, 5, 5}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(Flash, WriteAtOrBeyondTheEndIsInvalidWithAMessage)
{
    for (long long offset : {16384LL, 20000LL, -1LL}) {
        EXPECT_EQ(flash_write(port, offset, {1, 2}), -kavon::err::inval) << offset;
    }
    EXPECT_TRUE(board->events.empty());
    EXPECT_EQ(log_count(3, "cannot write flash port flash\n"), 3);
}

TEST_F(Flash, ReadAtOrBeyondTheEndReturnsNothingWithoutTraffic)
{
    std::vector<uint8_t> out;
    EXPECT_EQ(flash_read(port, 16384, 16, out), 0);
    EXPECT_EQ(flash_read(port, 99999, 16, out), 0);
    EXPECT_EQ(flash_read(port, 0, 0, out), 0);
    EXPECT_TRUE(board->events.empty());
    EXPECT_EQ(flash_read(port, 16380, 16, out), 4);
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0xff));
}

TEST_F(Flash, NegativeReadOffsetIsInvalid)
{
    std::vector<uint8_t> out;
    EXPECT_EQ(flash_read(port, -4, 16, out), -kavon::err::inval);
    EXPECT_TRUE(board->events.empty());
}

TEST_F(Flash, EmptyWriteSendsNothing)
{
    // A length byte of 0 would make the target expect a 256-byte block.
    EXPECT_EQ(flash_write(port, 0, {}), 0);
    EXPECT_TRUE(board->events.empty());
}

TEST_F(Flash, ProgrammingOnlyClearsBitsUntilErased)
{
    EXPECT_EQ(flash_write(port, 0, {0xf0}), 1);
    EXPECT_EQ(flash_write(port, 0, {0x3c}), 1);
    EXPECT_EQ(board->flash[0], 0x30);
    EXPECT_EQ(store(port, "flash_erase", "1"), 1);
    EXPECT_EQ(board->flash[0], 0xff);
}

struct GateCase {
    const char *what;
    bool access, flash_access;
};

class FlashGate : public Flash, public ::testing::WithParamInterface<GateCase> {};

TEST_P(FlashGate, EveryOperationNeedsAccessAndFlashAccess)
{
    // Reach the state: flash access stays set when access goes off; a reset clears it.
    if (!GetParam().flash_access) {
        ASSERT_EQ(store(port, "reset", "1"), 1);
    }
    if (!GetParam().access) {
        ASSERT_EQ(store(port, "access", "0"), 1);
    }
    board->clear();
    size_t messages = fake::kernel().log.size();
    std::vector<uint8_t> out;
    EXPECT_EQ(store(port, "flash_erase", "1"), -kavon::err::busy);
    EXPECT_EQ(flash_read(port, 0, 16, out), -kavon::err::busy);
    EXPECT_EQ(flash_write(port, 0, {1}), -kavon::err::busy);
    EXPECT_EQ(flash_write(port, 99999, {1}), -kavon::err::busy);
    EXPECT_TRUE(board->events.empty());
    EXPECT_EQ(fake::kernel().log.size(), messages);
}

INSTANTIATE_TEST_SUITE_P(States, FlashGate,
                         ::testing::Values(GateCase{"AccessOff", false, true}, GateCase{"FlashAccessOff", true, false},
                                           GateCase{"BothOff", false, false}),
                         [](const auto &info) { return std::string(info.param.what); });

struct RefusalCase {
    const char *what;
    uint8_t command;
};

class Refusal : public Flash, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, IsBusyWithTheOperationsMessage)
{
    board->target.refuse_command = GetParam().command;
    board->target.refusal_status = 0x0e;
    std::vector<uint8_t> out;
    std::fill(board->flash.begin(), board->flash.end(), 0x11);
    EXPECT_EQ(store(port, "flash_erase", "1") == -kavon::err::busy, GetParam().command == 0x03);
    EXPECT_EQ(flash_read(port, 0, 8, out) == -kavon::err::busy, GetParam().command == 0x06);
    EXPECT_EQ(flash_write(port, 0, {0}) == -kavon::err::busy, GetParam().command == 0x07);
    const char *message = GetParam().command == 0x03   ? "cannot erase flash port flash\n"
                          : GetParam().command == 0x06 ? "cannot read flash port flash\n"
                                                       : "cannot write flash port flash\n";
    EXPECT_EQ(log_count(3, message), 1);
    if (GetParam().command == 0x03) {
        EXPECT_EQ(board->flash[1], 0x11);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, Refusal,
                         ::testing::Values(RefusalCase{"Erase", 0x03}, RefusalCase{"BlockRead", 0x06},
                                           RefusalCase{"BlockWrite", 0x07}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(Flash, CommandsBeforeTheEnableKeyAreRefused)
{
    board->target.enable_settle_ns = ~0ull; // the target never becomes ready for commands
    std::vector<uint8_t> out;
    EXPECT_EQ(flash_read(port, 0, 4, out), -kavon::err::busy);
}

TEST_F(Flash, BlockParametersOutsideTheTargetsFlashAreRefused)
{
    // A board that declares more flash than its target has.
    SimBoard &liar = make_board(32, 1024, 16384);
    ASSERT_FALSE(IS_ERR(liar.register_port("liar")));
    ASSERT_EQ(store(liar.port, "access", "1"), 1);
    ASSERT_EQ(store(liar.port, "flash_access", "1"), 1);
    std::vector<uint8_t> out;
    EXPECT_EQ(flash_read(liar.port, 16384, 4, out), -kavon::err::busy);
    EXPECT_EQ(flash_write(liar.port, 20000, {1}), -kavon::err::busy);
    EXPECT_EQ(log_count(3, "cannot read liar flash\n"), 1);
    EXPECT_EQ(log_count(3, "cannot write liar flash\n"), 1);
}

TEST_F(Flash, EraseWhoseOutputNeverBecomesReadyGivesUpAfter10000Reads)
{
    board->target.out_ready_reads = -1;
    EXPECT_EQ(store(port, "flash_erase", "1"), -kavon::err::io);
    // One input-busy read, then the output-ready poll's 10000.
    EXPECT_EQ(board->target.address_reads, 1 + 10000);
    EXPECT_EQ(log_count(3, "cannot erase flash port flash\n"), 1);
    expect_protocol_errors = true;
}

TEST_F(Flash, EraseThatNeverCompletesGivesUpAfter10000Reads)
{
    board->target.erase_out_ready_reads = -1;
    EXPECT_EQ(store(port, "flash_erase", "1"), -kavon::err::io);
    // Command: 1 + 1 reads; each key byte: 1; completion: 10000.
    EXPECT_EQ(board->target.address_reads, 2 + 3 + 10000);
    EXPECT_EQ(board->flash[0], 0xff);
}

TEST_F(Flash, InputStuckBusyGivesUpAfter20Reads)
{
    board->target.in_busy_reads = -1;
    std::vector<uint8_t> out;
    EXPECT_EQ(flash_read(port, 0, 4, out), -kavon::err::io);
    EXPECT_EQ(board->target.address_reads, 20);
    EXPECT_EQ(log_count(3, "cannot read flash port flash\n"), 1);
    int polls_waits = 0;
    for (auto &e : board->events)
        polls_waits += e.kind == 'W' && e.value == 1;
    // Every address read frame has 12 strobes of two 1 us waits each, plus one wait per failed poll.
    EXPECT_GE(polls_waits, 20 * 24 + 20);
    expect_protocol_errors = true;
}

TEST_F(Flash, DataFrameTimeoutDuringAWriteIsAnIoError)
{
    board->target.wait_strobes = -1;
    EXPECT_EQ(flash_write(port, 0, {1, 2, 3}), -kavon::err::io);
    EXPECT_EQ(log_count(3, "cannot write flash port flash\n"), 1);
    expect_protocol_errors = true;
}

TEST_F(Flash, AFlashBeyond64KiBIsReachableOnlyUpToTheAddressField)
{
    SimBoard &big = make_board(128, 1024); // 128 KiB declared
    ASSERT_FALSE(IS_ERR(big.register_port("big")));
    EXPECT_EQ(show(big.port, "flash_size").text, "131072\n");
    ASSERT_EQ(store(big.port, "access", "1"), 1);
    ASSERT_EQ(store(big.port, "flash_access", "1"), 1);
    std::vector<uint8_t> out;
    EXPECT_EQ(flash_read(big.port, 65536, 4, out), 0);
    EXPECT_EQ(flash_write(big.port, 65536, {1}), -kavon::err::inval);
    EXPECT_EQ(flash_write(big.port, 65534, {1, 2, 3}), 2);
    EXPECT_EQ(big.flash[65535], 2);
    EXPECT_EQ(big.flash[0], 0xff); // not wrapped to address 0
}

// Hosts that skip a step the target needs, one frame at a time: each mistake is the one error
// the target reports. Only the flash's busy time holds the answers back here.
struct BrokenHostCase {
    const char *name;
    void (*run)(c2port_device *port, SimBoard &board);
    const char *error;
};

void poll_out_ready(c2port_device *port)
{
    u8 status = 0;
    for (int i = 0; i < 100000 && !(status & 0x01); i++) {
        c2port_read_ar(port, &status);
        fake::kernel().now_ns += 1000;
    }
}

// A data write and the input-busy status read after it.
void put(c2port_device *port, u8 value)
{
    u8 status;
    c2port_write_dr(port, value);
    c2port_read_ar(port, &status);
}

// A command, its answer read after the output-ready poll.
void command(c2port_device *port, u8 code)
{
    u8 answer;
    c2port_write_ar(port, 0xb4);
    put(port, code);
    poll_out_ready(port);
    c2port_read_dr(port, &answer);
}

// Local interrupts switched the way a host switches them, through the fake kernel's pv_ops.
void irqs_off(bool off)
{
    if (off && !fake::kernel().irqs_off)
        pv_ops.irq.irq_disable();
    else if (!off && fake::kernel().irqs_off)
        pv_ops.irq.irq_enable();
}

// One clock pulse by hand, `low_ns` low, with local interrupts off at its falling and at its
// rising edge (as the core's strobe has them) or on; they are on again after it.
void pulse(c2port_device *port, SimBoard &board, uint64_t low_ns, bool off_at_fall = true,
           bool off_at_rise = true)
{
    irqs_off(off_at_fall);
    board.ops.c2ck_set(port, 0);
    fake::kernel().now_ns += low_ns;
    irqs_off(off_at_rise);
    board.ops.c2ck_set(port, 1);
    irqs_off(false);
    fake::kernel().now_ns += 1000;
}

class BrokenHost : public Flash, public ::testing::WithParamInterface<BrokenHostCase> {};

TEST_P(BrokenHost, IsAProtocolError)
{
    board->target.erase_out_ready_reads = 0;
    board->target.out_ready_reads = 0;
    mutex_lock(&port->mutex);
    GetParam().run(port, *board);
    mutex_unlock(&port->mutex);
    EXPECT_EQ(board->target_errors, std::vector<std::string>{GetParam().error});
    expect_protocol_errors = true;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BrokenHost,
    ::testing::Values(
        BrokenHostCase{"erase_answer_read_while_erasing",
                       [](c2port_device *port, SimBoard &) {
                           command(port, 0x03);
                           for (u8 key : {0xde, 0xad, 0xa5})
                               put(port, key);
                           u8 answer;
                           c2port_read_dr(port, &answer); // no output-ready poll
                       },
                       "FPDAT read with output not ready"},
        BrokenHostCase{"command_while_programming",
                       [](c2port_device *port, SimBoard &) {
                           command(port, 0x07);
                           for (u8 param : {0x00, 0x00, 0x04})
                               put(port, param);
                           poll_out_ready(port);
                           u8 answer;
                           c2port_read_dr(port, &answer);
                           for (u8 b : {1, 2, 3, 4})
                               put(port, b);
                           c2port_write_dr(port, 0x06); // no output-ready poll
                       },
                       "data write to FPDAT while the flash is busy"},
        BrokenHostCase{"access_with_the_clock_low",
                       [](c2port_device *port, SimBoard &board) {
                           board.ops.set_access(port, 0);
                           board.ops.c2ck_set(port, 0);
                           board.ops.set_access(port, 1);
                       },
                       "access switched on with C2CK low"},
        BrokenHostCase{"clock_pulse_without_its_low_time",
                       [](c2port_device *port, SimBoard &board) { pulse(port, board, 0); },
                       "C2CK low phase shorter than the minimum"},
        BrokenHostCase{"clock_pulses_without_their_high_time",
                       [](c2port_device *port, SimBoard &board) {
                           irqs_off(true);
                           board.ops.c2ck_set(port, 0);
                           fake::kernel().now_ns += 1000;
                           board.ops.c2ck_set(port, 1); // START
                           board.ops.c2d_dir(port, 0);
                           board.ops.c2ck_set(port, 0); // an INS bit at once
                           fake::kernel().now_ns += 1000;
                           board.ops.c2ck_set(port, 1);
                           irqs_off(false);
                       },
                       "C2CK high phase shorter than the minimum"},
        BrokenHostCase{"clock_pulse_with_interrupts_on",
                       [](c2port_device *port, SimBoard &board) { pulse(port, board, 1000, false, false); },
                       "clock pulse with interrupts enabled"},
        BrokenHostCase{"interrupts_on_before_the_rising_edge",
                       [](c2port_device *port, SimBoard &board) { pulse(port, board, 1000, true, false); },
                       "clock pulse with interrupts enabled"},
        BrokenHostCase{"interrupts_off_after_the_falling_edge",
                       [](c2port_device *port, SimBoard &board) { pulse(port, board, 1000, false, true); },
                       "clock pulse with interrupts enabled"}),
    [](const ::testing::TestParamInfo<BrokenHostCase> &i) { return std::string(i.param.name); });

// A target that tolerates stretched pulses, given one low phase past the reset length (30 us)
// around an address write made by hand: only the emulator can stretch a pulse that the host keeps
// with interrupts off, so only such a pulse is tolerated and counted. A reset pulse (outside a
// frame) is neither, whatever the interrupts were.
struct LongLowCase {
    const char *name;
    int long_pulse; // which pulse of the frame (0: START, 11: STOP) runs long; -1: a reset before it
    bool irqs_off;  // over the long low phase
    std::vector<std::string> errors;
    int stretched, resets;
};

class LongLowPhase : public Flash, public ::testing::WithParamInterface<LongLowCase> {};

TEST_P(LongLowPhase, IsToleratedOnlyWithInterruptsOff)
{
    const LongLowCase &c = GetParam();
    board->target.stretch_tolerant = true;
    const int before = board->target.strobes;
    mutex_lock(&port->mutex);
    if (c.long_pulse < 0)
        pulse(port, *board, 30'000, c.irqs_off, c.irqs_off);
    int n = 0;
    auto clock = [&] {
        bool is_long = n++ == c.long_pulse;
        bool off = !is_long || c.irqs_off;
        pulse(port, *board, is_long ? 30'000 : 1000, off, off);
    };
    const u8 address = 0xb4;
    clock(); // START
    board->ops.c2d_dir(port, 0);
    for (int i = 0; i < 2 + 8; i++) { // INS 1, 1, then the address
        board->ops.c2d_set(port, i < 2 ? 1 : (address >> (i - 2)) & 1);
        clock();
    }
    board->ops.c2d_dir(port, 1);
    clock(); // STOP
    mutex_unlock(&port->mutex);

    EXPECT_EQ(board->target_errors, c.errors);
    EXPECT_EQ(board->target.stretched, c.stretched);
    EXPECT_EQ(board->target.resets, c.resets);
    // Either way the frame's twelve pulses were taken as such, and the reset pulse as none.
    EXPECT_EQ(board->target.strobes - before, 12);
    EXPECT_EQ(board->target.address_register(), address);
    expect_protocol_errors = true;
}

const std::vector<std::string> stretched_with_interrupts_on = {"clock pulse stretched with interrupts enabled"};

INSTANTIATE_TEST_SUITE_P(
    Pulses, LongLowPhase,
    ::testing::Values(LongLowCase{"start_interrupts_off", 0, true, {}, 1, 0},
                      LongLowCase{"start_interrupts_on", 0, false, stretched_with_interrupts_on, 0, 0},
                      LongLowCase{"address_bit_interrupts_off", 5, true, {}, 1, 0},
                      LongLowCase{"address_bit_interrupts_on", 5, false, stretched_with_interrupts_on, 0, 0},
                      LongLowCase{"stop_interrupts_on", 11, false, stretched_with_interrupts_on, 0, 0},
                      LongLowCase{"reset_interrupts_off", -1, true, {}, 0, 1},
                      LongLowCase{"reset_interrupts_on", -1, false, {}, 0, 1}),
    [](const ::testing::TestParamInfo<LongLowCase> &i) { return std::string(i.param.name); });

// A long WAIT strobe is taken as one once the host samples C2D after it, and is then judged as
// any other: tolerated with interrupts off, an error with them on.
class LongWaitStrobe : public Flash, public ::testing::WithParamInterface<bool> {};

TEST_P(LongWaitStrobe, IsJudgedOnceTheHostSamplesIt)
{
    const bool irqs_off = GetParam();
    board->target.stretch_tolerant = true;
    mutex_lock(&port->mutex);
    c2port_write_ar(port, 0x00); // the device id
    pulse(port, *board, 1000); // START
    board->ops.c2d_dir(port, 0);
    for (int bit : {0, 0, 0, 0}) { // INS data read, LENGTH one byte
        board->ops.c2d_set(port, bit);
        pulse(port, *board, 1000);
    }
    board->ops.c2d_dir(port, 1);
    pulse(port, *board, 30'000, irqs_off, irqs_off);
    EXPECT_EQ(board->target.stretched, 0); // a reset, until the host samples
    EXPECT_NE(board->ops.c2d_get(port), 0);  // ready
    u8 value = 0;
    c2port_receive_byte(port, &value);
    c2port_strobe_ck(port); // STOP
    mutex_unlock(&port->mutex);

    EXPECT_EQ(value, board->target.device_id);
    EXPECT_EQ(board->target.stretched, irqs_off ? 1 : 0);
    EXPECT_EQ(board->target_errors, irqs_off ? std::vector<std::string>{} : stretched_with_interrupts_on);
    EXPECT_EQ(board->target.resets, 0);
    expect_protocol_errors = true;
}

INSTANTIATE_TEST_SUITE_P(Interrupts, LongWaitStrobe, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "off" : "on");
                         });

TEST_F(Flash, AStretchTolerantTargetSurvivesLongLowPhasesAndStillResets)
{
    board->target.stretch_tolerant = true;
    board->stretch_low_ns = 30'000; // every low phase longer than a reset pulse
    const int before = board->target.strobes;
    auto data = pattern(64, 5);
    EXPECT_EQ(flash_write(port, 256, data), 64);
    std::vector<uint8_t> back;
    EXPECT_EQ(flash_read(port, 256, 64, back), 64);
    EXPECT_EQ(back, data);
    EXPECT_EQ(board->target.resets, 0);
    // Every pulse was stretched, and every one is counted as such.
    EXPECT_GT(board->target.strobes, before);
    EXPECT_EQ(board->target.stretched, board->target.strobes - before);

    ASSERT_EQ(store(port, "reset", "1"), 1);
    EXPECT_EQ(show(port, "dev_id").text, "15\n"); // the frame after it settles the reset
    EXPECT_EQ(board->target.resets, 1);
    EXPECT_FALSE(board->target.programming_enabled());
}

// The core leaves a data frame without STOP when the target never signals readiness; the reset
// pulse that recovers from it falls inside that frame, and is still a reset, not a stretched WAIT.
TEST_F(Flash, AStretchTolerantTargetResetsAfterAFrameTheHostGaveUp)
{
    board->target.stretch_tolerant = true;
    board->stretch_low_ns = 30'000; // the WAIT strobes too
    board->target.wait_strobes = -1;
    const int before = board->target.strobes;
    EXPECT_EQ(show(port, "dev_id").ret, -kavon::err::io);
    EXPECT_EQ(board->target.stretched, board->target.strobes - before);

    board->stretch_low_ns = 0;
    board->target.wait_strobes = 0;
    ASSERT_EQ(store(port, "reset", "1"), 1);
    EXPECT_EQ(show(port, "dev_id").text, "15\n");
    EXPECT_EQ(board->target.resets, 1);
}

} // namespace
} // namespace c2sim
