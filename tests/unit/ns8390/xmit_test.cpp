// The transmit path: padding, the two buffers, completion and its counters, errors, time-out,
// the order on the wire under load, and what the chip refuses while it sends.
#include "harness.h"

#include <gtest/gtest-spi.h>

#include <cstring>

namespace {

class Xmit : public Ns8390Test {
protected:
    void SetUp() override
    {
        Ns8390Test::SetUp();
        open();
    }
};

struct PadCase {
    size_t length;
    size_t sent;
};
class Padding : public Xmit, public testing::WithParamInterface<PadCase> {};

TEST_P(Padding, ShortFramesGoOutAsSixtyBytes)
{
    const PadCase &c = GetParam();
    std::vector<u8> bytes(c.length);
    for (size_t i = 0; i < c.length; i++)
        bytes[i] = u8(0x80 + i);
    sk_buff *skb = fake::make_skb(bytes);
    ASSERT_EQ(ei_start_xmit(skb, dev), NETDEV_TX_OK);
    EXPECT_TRUE(chip.sent.empty());
    chip.finish_tx();
    ASSERT_EQ(chip.sent.size(), 1u);
    const std::vector<u8> &out = chip.sent[0].bytes;
    ASSERT_EQ(out.size(), c.sent);
    for (size_t i = 0; i < c.sent; i++)
        EXPECT_EQ(out[i], i < c.length ? u8(0x80 + i) : 0) << i;
    EXPECT_EQ(dev->stats.tx_bytes, c.sent);
    EXPECT_EQ(fake::kernel.freed_skbs, 1);
    EXPECT_EQ(fake::kernel.live_skbs, 0);
    EXPECT_EQ(fake::kernel.clone_timestamps, 1);
}
INSTANTIATE_TEST_SUITE_P(Ns8390, Padding,
                         testing::Values(PadCase{14, 60}, PadCase{42, 60}, PadCase{59, 60}, PadCase{60, 60},
                                         PadCase{61, 61}, PadCase{1514, 1514}));

TEST_F(Xmit, FirstFrameStartsBufferOneWithTheChipMaskedMeanwhile)
{
    u8 imr_during_copy = 0xff;
    fake::kernel.on_disable_nosync = [&] { imr_during_copy = chip.imr; };
    ASSERT_EQ(send(100), NETDEV_TX_OK);
    EXPECT_EQ(imr_during_copy, 0);
    EXPECT_EQ(chip.imr, 0x3f);
    EXPECT_EQ(fake::kernel.disable_nosync, 1);
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->lasttx, -1);
    EXPECT_EQ(ei->txing, 1u);
    EXPECT_FALSE(queue_stopped());

    // On the wire for the gap, preamble, frame and checksum (124 byte times at 10 Mbit/s), with
    // the transmit bit set; the frame and its status only at the end.
    EXPECT_EQ(chip.in(sim::kBase) & 0x04, 0x04);
    chip.advance_bytes(123);
    EXPECT_TRUE(chip.sent.empty());
    EXPECT_EQ(chip.isr, 0);
    EXPECT_EQ(interrupt(), IRQ_NONE);
    chip.advance_bytes(1);
    ASSERT_EQ(chip.sent.size(), 1u);
    EXPECT_EQ(chip.sent[0].page, 0x40u);
    EXPECT_EQ(chip.sent[0].bytes.size(), 100u);
    EXPECT_EQ(chip.in(sim::kBase) & 0x04, 0);
    EXPECT_EQ(chip.isr, 0x02);
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->lasttx, 20);
    EXPECT_EQ(ei->txing, 0u);
    EXPECT_EQ(dev->stats.tx_packets, 1u);
}

TEST_F(Xmit, SoftwareTimeStampIsTakenWhenAsked)
{
    std::vector<u8> bytes(64, 1);
    ASSERT_EQ(ei_start_xmit(fake::make_skb(bytes, true), dev), NETDEV_TX_OK);
    EXPECT_EQ(fake::kernel.sw_timestamps, 1);
}

TEST_F(Xmit, TwoFramesUseBothBuffersAndTheCompletionStartsTheSecond)
{
    const std::vector<u8> f1 = frame(100, kStation, 1), f2 = frame(200, kStation, 2), f3 = frame(80, kStation, 3);
    ASSERT_EQ(submit(f1), NETDEV_TX_OK);
    jiffies = 1200;
    ASSERT_EQ(submit(f2), NETDEV_TX_OK);
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->tx2, 200);
    EXPECT_EQ(ei->txqueue, 1);
    EXPECT_TRUE(queue_stopped());
    EXPECT_EQ(chip.tx_state(), sim::Ns8390::Tx::deferring);

    // The chip finishes buffer 1 and waits: buffer 2 goes out only when the library starts it.
    chip.finish_tx();
    EXPECT_EQ(wire(), (std::vector<std::vector<u8>>{f1}));
    EXPECT_FALSE(chip.transmitting());
    jiffies = 1300;
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    EXPECT_TRUE(chip.transmitting());
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, -1);
    EXPECT_EQ(ei->lasttx, 2);
    EXPECT_EQ(ei->txqueue, 0);
    EXPECT_FALSE(queue_stopped());
    EXPECT_EQ(fake::kernel.queue_wakes, 1);
    EXPECT_EQ(dev->_tx[0].trans_start, 1300u);
    EXPECT_EQ(dev->stats.tx_packets, 1u);

    chip.finish_tx();
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    ASSERT_EQ(chip.sent.size(), 2u);
    EXPECT_EQ(chip.sent[1].page, 0x46u);
    EXPECT_EQ(wire(), (std::vector<std::vector<u8>>{f1, f2}));
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_EQ(ei->lasttx, 10);
    EXPECT_EQ(ei->txing, 0u);
    EXPECT_EQ(dev->stats.tx_packets, 2u);
    EXPECT_EQ(dev->stats.tx_bytes, 300u);
    EXPECT_EQ(chip.isr, 0);

    // Both free again: the next frame takes buffer 1 and is started by the transmit path.
    ASSERT_EQ(submit(f3), NETDEV_TX_OK);
    EXPECT_EQ(ei->lasttx, -1);
    chip.finish_tx();
    EXPECT_EQ(chip.sent.back().page, 0x40u);
    EXPECT_EQ(wire(), (std::vector<std::vector<u8>>{f1, f2, f3}));
}

TEST_F(Xmit, BufferTwoFinishingWithBufferOneLoadedStartsBufferOne)
{
    const std::vector<u8> f1 = frame(100, kStation, 1), f2 = frame(100, kStation, 2), f3 = frame(120, kStation, 3);
    ASSERT_EQ(submit(f1), NETDEV_TX_OK); // buffer 1, sent
    ASSERT_EQ(submit(f2), NETDEV_TX_OK); // buffer 2, waits
    chip.finish_tx();
    interrupt(); // buffer 2 on the wire
    ASSERT_EQ(submit(f3), NETDEV_TX_OK); // buffer 1 again, waits
    EXPECT_EQ(ei->tx1, 120);
    EXPECT_TRUE(queue_stopped());
    chip.finish_tx();
    interrupt();
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_EQ(ei->lasttx, 1);
    chip.finish_tx();
    interrupt();
    ASSERT_EQ(chip.sent.size(), 3u);
    EXPECT_EQ(chip.sent[2].page, 0x40u);
    EXPECT_EQ(wire(), (std::vector<std::vector<u8>>{f1, f2, f3}));
    EXPECT_EQ(ei->lasttx, 20);
}

TEST_F(Xmit, ThirdFrameWhileBothBuffersAreInUseIsRefused)
{
    const std::vector<u8> f1 = frame(100, kStation, 1), f2 = frame(100, kStation, 2), f3 = frame(100, kStation, 3);
    ASSERT_EQ(submit(f1), NETDEV_TX_OK);
    ASSERT_EQ(submit(f2), NETDEV_TX_OK);
    sk_buff *skb = fake::make_skb(f3);
    ASSERT_EQ(ei_start_xmit(skb, dev), NETDEV_TX_BUSY);
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_TRUE(queue_stopped());
    EXPECT_EQ(chip.imr, 0x3f);
    EXPECT_EQ(fake::kernel.live_skbs, 1) << "the refused frame stays with the stack";
    EXPECT_EQ(dev->stats.tx_bytes, 200u);
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->tx2, 100);

    // The stack offers it again once a completion has woken the queue: it follows the others.
    chip.finish_tx();
    interrupt();
    ASSERT_FALSE(queue_stopped());
    EXPECT_EQ(ei_start_xmit(skb, dev), NETDEV_TX_OK);
    run_until_idle();
    EXPECT_EQ(wire(), (std::vector<std::vector<u8>>{f1, f2, f3}));
    EXPECT_EQ(dev->stats.tx_packets, 3u);
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_EQ(fake::kernel.live_skbs, 0);
}

struct LevelCase {
    int level; // the module parameter
    bool reported;
};
class NoFreeBuffer : public Xmit, public testing::WithParamInterface<LevelCase> {
    int msg_level() const override { return GetParam().level; }
};

TEST_P(NoFreeBuffer, IsADebugMessageOfTheTransmitErrorClassOnly)
{
    send(100);
    send(100);
    sk_buff *skb = fake::make_skb(std::vector<u8>(100, 7));
    ASSERT_EQ(ei_start_xmit(skb, dev), NETDEV_TX_BUSY);
    EXPECT_EQ(fake::kernel.count_messages("No Tx buffers free!"), GetParam().reported ? 1 : 0);
    if (GetParam().reported) {
        EXPECT_TRUE(fake::kernel.has_message("No Tx buffers free! tx1=-1 tx2=100 last=-1\n"));
    }
    fake::release_skb(skb);
}
// 7 is every class below the transmit-error one; -1 the default set, which includes it.
INSTANTIATE_TEST_SUITE_P(Ns8390, NoFreeBuffer,
                         testing::Values(LevelCase{0, false}, LevelCase{7, false}, LevelCase{8, true},
                                         LevelCase{-1, true}));

struct CompletionCase {
    u8 status;
    unsigned long packets, errors, collisions, aborted, carrier, fifo, heartbeat, window;
};
class Completion : public Xmit, public testing::WithParamInterface<CompletionCase> {};

TEST_P(Completion, CountersFromTheTransmitStatus)
{
    const CompletionCase &c = GetParam();
    chip.tx_status = c.status;
    ASSERT_EQ(send(64), NETDEV_TX_OK);
    chip.finish_tx();
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    // Only a frame sent whole is on the wire.
    EXPECT_EQ(chip.sent.size(), c.packets);
    const net_device_stats &s = dev->stats;
    EXPECT_EQ(s.tx_packets, c.packets);
    EXPECT_EQ(s.tx_errors, c.errors);
    EXPECT_EQ(s.collisions, c.collisions);
    EXPECT_EQ(s.tx_aborted_errors, c.aborted);
    EXPECT_EQ(s.tx_carrier_errors, c.carrier);
    EXPECT_EQ(s.tx_fifo_errors, c.fifo);
    EXPECT_EQ(s.tx_heartbeat_errors, c.heartbeat);
    EXPECT_EQ(s.tx_window_errors, c.window);
    // Every ending frees the buffer.
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->txing, 0u);
    EXPECT_EQ(chip.isr, 0);
}
INSTANTIATE_TEST_SUITE_P(
    Ns8390, Completion,
    testing::Values(CompletionCase{0x01, 1, 0, 0, 0, 0, 0, 0, 0}, CompletionCase{0x05, 1, 0, 1, 0, 0, 0, 0, 0},
                    CompletionCase{0x08, 0, 1, 16, 1, 0, 0, 0, 0}, CompletionCase{0x0c, 0, 1, 17, 1, 0, 0, 0, 0},
                    CompletionCase{0x20, 0, 1, 0, 0, 0, 1, 0, 0}, CompletionCase{0x10, 0, 1, 0, 0, 1, 0, 0, 0},
                    CompletionCase{0x40, 0, 1, 0, 0, 0, 0, 1, 0}, CompletionCase{0x80, 0, 1, 0, 0, 0, 0, 0, 1},
                    CompletionCase{0x11, 1, 0, 0, 0, 0, 0, 0, 0}));

TEST_F(Xmit, TransmitErrorOtherThanAbortKeepsTheBufferBusy)
{
    ASSERT_EQ(send(64), NETDEV_TX_OK);
    chip.tsr = 0x50; // carrier lost, heartbeat missing
    chip.isr |= 0x08;
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_EQ(dev->stats.tx_carrier_errors, 1u);
    EXPECT_EQ(dev->stats.tx_heartbeat_errors, 1u);
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(chip.isr, 0);
    // Until the completion frees it.
    chip.finish_tx();
    interrupt();
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(dev->stats.tx_packets, 1u);
}

TEST_F(Xmit, TransmitterFoundBusyLeavesTheBufferMarkedAsSent)
{
    // A transmission the library does not know about, held off the wire.
    chip.wire_busy = true;
    chip.out(0x26, sim::kBase);
    ASSERT_EQ(send(64), NETDEV_TX_OK);
    EXPECT_TRUE(fake::kernel.has_message("trigger_send() called with the transmitter busy\n"));
    EXPECT_TRUE(chip.sent.empty());
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->lasttx, -1);
}

TEST_F(Xmit, InconsistentLastBufferIsReportedAndTheBookkeepingGoesOn)
{
    ASSERT_EQ(send(64), NETDEV_TX_OK);
    ei->lasttx = 10;
    chip.finish_tx();
    interrupt();
    EXPECT_TRUE(fake::kernel.has_message("ne2000-test: bogus last_tx_buffer 10, tx1=-1\n"));
    EXPECT_EQ(fake::kernel.messages.back().level, 3);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->lasttx, 20);
}

struct TimeoutCase {
    const char *name;
    std::vector<u8> before; // how the frames sent before the transmitter stuck ended
    bool lost_interrupt;    // the last of them completed but its interrupt was never served
    u8 tsr, isr;
    const char *reason;
    bool flips;
};
class Timeout : public Xmit, public testing::WithParamInterface<TimeoutCase> {};

// The wire is held (a station that never stops sending): the chip defers forever with the
// transmit bit set and raises nothing, until the watchdog resets it.
TEST_P(Timeout, StuckTransmitterIsResetAndTheNextFrameGoesOut)
{
    const TimeoutCase &c = GetParam();
    jiffies = 5000;
    ei->interface_num = 2;
    std::vector<std::vector<u8>> expected;
    int submitted = 0;
    for (size_t i = 0; i < c.before.size(); i++) {
        std::vector<u8> f = frame(70, kStation, u8(i));
        chip.tx_status = c.before[i];
        ASSERT_EQ(submit(f), NETDEV_TX_OK);
        submitted++;
        chip.finish_tx();
        if (c.before[i] & 0x01)
            expected.push_back(f);
        if (!(c.lost_interrupt && i + 1 == c.before.size()))
            interrupt();
    }
    chip.tx_status = 0x01;
    chip.wire_busy = true;
    for (u8 seed = 0x40; !queue_stopped(); seed++) {
        ASSERT_EQ(submit(frame(90, kStation, seed)), NETDEV_TX_OK);
        ASSERT_LE(++submitted, 8);
    }
    const unsigned long errors = dev->stats.tx_errors;
    jiffies = 5060;
    dev->netdev_ops->ndo_tx_timeout(dev, 0);

    EXPECT_EQ(dev->stats.tx_errors, errors + 1);
    EXPECT_EQ(ei->interface_num, c.flips ? 3 : 2);
    EXPECT_EQ(chip.resets, 1);
    EXPECT_TRUE(chip.started());
    EXPECT_FALSE(chip.transmitting());
    EXPECT_EQ(chip.imr, 0x3f);
    EXPECT_EQ(chip.isr, 0);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_EQ(ei->txing, 0u);
    EXPECT_FALSE(queue_stopped());
    EXPECT_EQ(fake::kernel.disable_nosync, submitted + 1);
    char text[128];
    std::snprintf(text, sizeof text, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=60\n", c.reason, c.tsr, c.isr);
    EXPECT_TRUE(fake::kernel.has_message(text)) << text;

    // The frames the reset dropped never reach the wire; the next one does, from buffer 1.
    chip.wire_busy = false;
    chip.advance_bytes(100000);
    EXPECT_EQ(wire(), expected);
    std::vector<u8> g = frame(300, kStation, 0x77);
    ASSERT_EQ(submit(g), NETDEV_TX_OK);
    EXPECT_EQ(ei->tx1, -1);
    run_until_idle();
    expected.push_back(g);
    EXPECT_EQ(wire(), expected);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->lasttx, 20);
}
INSTANTIATE_TEST_SUITE_P(
    Ns8390, Timeout,
    testing::Values(TimeoutCase{"cable", {}, false, 0x00, 0x00, "cable problem?", true},
                    TimeoutCase{"cable_after_traffic", {1, 1, 1, 1}, false, 0x01, 0x00, "cable problem?", false},
                    TimeoutCase{"lost_interrupt", {1}, true, 0x01, 0x02, "lost interrupt?", false},
                    TimeoutCase{"collisions", {0x08}, false, 0x08, 0x00, "excess collisions.", true}),
    [](const testing::TestParamInfo<TimeoutCase> &i) { return std::string(i.param.name); });

// The stack's view: frames of all lengths offered whenever the queue runs, the chip taking wire
// time, other stations holding the wire and filling the ring to overrun now and then, interrupts
// served late. Every frame goes out once, whole, in the order offered.
TEST_F(Xmit, WireOrderIsSubmissionOrderUnderLoad)
{
    u32 seed = 12345;
    auto rnd = [&](u32 n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    std::vector<std::vector<u8>> offered;
    unsigned long overruns = 0;
    for (int step = 0; step < 3000; step++) {
        if (offered.size() < 400 && !queue_stopped() && rnd(3) != 0) {
            std::vector<u8> f = frame(60 + rnd(1455), kStation, u8(offered.size()));
            f[14] = u8(offered.size());
            f[15] = u8(offered.size() >> 8);
            ASSERT_EQ(submit(f), NETDEV_TX_OK);
            offered.push_back(f);
        }
        switch (rnd(6)) {
        case 0: {
            // Another station sends a burst to us; our transmitter defers meanwhile.
            chip.wire_busy = true;
            for (u32 n = rnd(24); n > 0; n--)
                chip.receive(frame(60 + rnd(1455), kStation, u8(n)));
            if (rnd(4))
                interrupt();
            chip.wire_busy = false;
            break;
        }
        case 1: break; // the interrupt is late
        default:
            chip.advance_bytes(rnd(2) ? rnd(2500) : rnd(200));
            if (chip.isr & chip.imr)
                interrupt();
        }
        overruns = dev->stats.rx_over_errors;
    }
    run_until_idle();
    EXPECT_GT(overruns, 50u) << "the load never overran the ring";
    EXPECT_GT(chip.cut_transmissions, 10) << "no overrun found a frame deferring";
    EXPECT_GT(chip.stops_on_the_wire, 10) << "no overrun found a frame on the wire";
    EXPECT_EQ(offered.size(), 400u);
    EXPECT_EQ(wire(), offered);
    EXPECT_EQ(dev->stats.tx_packets, offered.size());
    EXPECT_EQ(dev->stats.tx_errors, 0u);
    EXPECT_TRUE(chip.looped.empty());
    EXPECT_EQ(chip.ignored_tx_commands, 0);
}

// ---- The chip refuses what would corrupt the frame it is sending.

TEST_F(Xmit, ChipRefusesTouchingTheTransmissionInFlight)
{
    ASSERT_EQ(send(100, 1), NETDEV_TX_OK); // buffer 1 in flight
    const u8 data[60] = {};
    EXPECT_NONFATAL_FAILURE(ei->block_output(dev, 60, data, 0x40), "transmit buffer being sent");
    ei->block_output(dev, 60, data, 0x46); // the other buffer is free to load
    EXPECT_NONFATAL_FAILURE(chip.out(0x46, sim::kBase + 0x04), "re-programmed while a transmission");
    EXPECT_NONFATAL_FAILURE(chip.out(0x10, sim::kBase + 0x05), "re-programmed while a transmission");
    // A second transmit command while sending starts nothing.
    chip.out(0x26, sim::kBase);
    EXPECT_EQ(chip.ignored_tx_commands, 1);
    chip.advance_bytes(100000);
    EXPECT_EQ(chip.sent.size(), 1u);
}

} // namespace
