// The transmit path: padding, the two buffers, completion and its counters, errors, time-out.
#include "harness.h"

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
    ASSERT_EQ(chip.sent.size(), 1u);
    EXPECT_EQ(chip.sent[0].page, 0x40u);
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->lasttx, -1);
    EXPECT_EQ(ei->txing, 1u);
    EXPECT_FALSE(queue_stopped());
}

TEST_F(Xmit, SoftwareTimeStampIsTakenWhenAsked)
{
    std::vector<u8> bytes(64, 1);
    ASSERT_EQ(ei_start_xmit(fake::make_skb(bytes, true), dev), NETDEV_TX_OK);
    EXPECT_EQ(fake::kernel.sw_timestamps, 1);
}

TEST_F(Xmit, TwoFramesUseBothBuffersAndTheCompletionStartsTheSecond)
{
    chip.auto_complete = false;
    ASSERT_EQ(send(100, 1), NETDEV_TX_OK);
    ASSERT_EQ(send(200, 2), NETDEV_TX_OK);
    EXPECT_EQ(chip.sent.size(), 1u);
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->tx2, 200);
    EXPECT_EQ(ei->txqueue, 1);
    EXPECT_TRUE(queue_stopped());

    chip.complete_tx(0x01);
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    ASSERT_EQ(chip.sent.size(), 2u);
    EXPECT_EQ(chip.sent[1].page, 0x46u);
    EXPECT_EQ(chip.sent[1].bytes.size(), 200u);
    EXPECT_EQ(chip.sent[1].bytes[100], 2);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, -1);
    EXPECT_EQ(ei->lasttx, 2);
    EXPECT_FALSE(queue_stopped());
    EXPECT_EQ(fake::kernel.queue_wakes, 1);
    EXPECT_EQ(dev->stats.tx_packets, 1u);

    chip.complete_tx(0x01);
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_EQ(ei->lasttx, 10);
    EXPECT_EQ(ei->txing, 0u);
    EXPECT_EQ(dev->stats.tx_packets, 2u);
    EXPECT_EQ(dev->stats.tx_bytes, 300u);
    EXPECT_EQ(chip.isr, 0);

    // Both free again: the next frame takes buffer 1 and is started by the transmit path.
    ASSERT_EQ(send(80, 3), NETDEV_TX_OK);
    EXPECT_EQ(chip.sent.size(), 3u);
    EXPECT_EQ(chip.sent[2].page, 0x40u);
    EXPECT_EQ(ei->lasttx, -1);
}

TEST_F(Xmit, BufferTwoFinishingWithBufferOneLoadedStartsBufferOne)
{
    chip.auto_complete = false;
    ASSERT_EQ(send(100, 1), NETDEV_TX_OK); // buffer 1, sent
    ASSERT_EQ(send(100, 2), NETDEV_TX_OK); // buffer 2, waits
    chip.complete_tx(0x01);
    interrupt(); // buffer 2 on the wire
    ASSERT_EQ(send(120, 3), NETDEV_TX_OK); // buffer 1 again, waits
    EXPECT_EQ(ei->tx1, 120);
    chip.complete_tx(0x01);
    interrupt();
    ASSERT_EQ(chip.sent.size(), 3u);
    EXPECT_EQ(chip.sent[2].page, 0x40u);
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_EQ(ei->lasttx, 1);
}

TEST_F(Xmit, ThirdFrameWhileBothBuffersAreInUseIsRefused)
{
    chip.auto_complete = false;
    ASSERT_EQ(send(100), NETDEV_TX_OK);
    ASSERT_EQ(send(100), NETDEV_TX_OK);
    sk_buff *skb = fake::make_skb(std::vector<u8>(100, 7));
    EXPECT_EQ(ei_start_xmit(skb, dev), NETDEV_TX_BUSY);
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_TRUE(queue_stopped());
    EXPECT_EQ(chip.imr, 0x3f);
    EXPECT_EQ(fake::kernel.live_skbs, 1) << "the refused frame stays with the stack";
    EXPECT_EQ(dev->stats.tx_bytes, 200u);
    fake::release_skb(skb);
}

class TxErrClass : public Xmit {
    int msg_level() const override { return 8; } // up to the transmit-error class
};

TEST_F(TxErrClass, NoFreeBufferIsADebugMessageOfTheTransmitErrorClass)
{
    chip.auto_complete = false;
    send(100);
    send(100);
    sk_buff *skb = fake::make_skb(std::vector<u8>(100, 7));
    EXPECT_EQ(ei_start_xmit(skb, dev), NETDEV_TX_BUSY);
    EXPECT_TRUE(fake::kernel.has_message("No Tx buffers free! tx1=-1 tx2=100 last=-1\n"));
    fake::release_skb(skb);
}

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
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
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
    chip.auto_complete = false;
    ASSERT_EQ(send(64), NETDEV_TX_OK);
    chip.tsr = 0x50; // carrier lost, heartbeat missing
    chip.isr |= 0x08;
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_EQ(dev->stats.tx_carrier_errors, 1u);
    EXPECT_EQ(dev->stats.tx_heartbeat_errors, 1u);
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(chip.isr, 0);
}

TEST_F(Xmit, TransmitterFoundBusyLeavesTheBufferMarkedAsSent)
{
    chip.transmitting = true; // a transmission the library does not know about
    ASSERT_EQ(send(64), NETDEV_TX_OK);
    EXPECT_TRUE(fake::kernel.has_message("trigger_send() called with the transmitter busy\n"));
    EXPECT_TRUE(chip.sent.empty());
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->lasttx, -1);
}

TEST_F(Xmit, InconsistentLastBufferIsReportedAndTheBookkeepingGoesOn)
{
    chip.auto_complete = false;
    ASSERT_EQ(send(64), NETDEV_TX_OK);
    ei->lasttx = 10;
    chip.complete_tx(0x01);
    interrupt();
    EXPECT_TRUE(fake::kernel.has_message("ne2000-test: bogus last_tx_buffer 10, tx1=-1\n"));
    EXPECT_EQ(fake::kernel.messages.back().level, 3);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->lasttx, 20);
}

struct TimeoutCase {
    const char *name;
    u8 tsr, isr;
    unsigned long packets;
    const char *reason;
    bool flips;
};
class Timeout : public Xmit, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(Timeout, ResetsReinitialisesAndWakesTheQueue)
{
    const TimeoutCase &c = GetParam();
    chip.auto_complete = false;
    jiffies = 5000;
    ASSERT_EQ(send(64), NETDEV_TX_OK);
    ASSERT_EQ(send(64), NETDEV_TX_OK);
    ASSERT_TRUE(queue_stopped());
    chip.tsr = c.tsr;
    chip.isr = c.isr;
    dev->stats.tx_packets = c.packets;
    ei->interface_num = 2;
    jiffies = 5060;
    dev->netdev_ops->ndo_tx_timeout(dev, 0);

    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_EQ(ei->interface_num, c.flips ? 3 : 2);
    EXPECT_EQ(chip.resets, 1);
    EXPECT_TRUE(chip.started());
    EXPECT_EQ(chip.imr, 0x3f);
    EXPECT_EQ(chip.isr, 0);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_EQ(ei->txing, 0u);
    EXPECT_FALSE(queue_stopped());
    EXPECT_EQ(fake::kernel.disable_nosync, 3);
    char text[128];
    std::snprintf(text, sizeof text, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=60\n", c.reason, c.tsr, c.isr);
    EXPECT_TRUE(fake::kernel.has_message(text)) << text;
}
INSTANTIATE_TEST_SUITE_P(
    Ns8390, Timeout,
    testing::Values(TimeoutCase{"cable", 0x00, 0x00, 0, "cable problem?", true},
                    TimeoutCase{"cable_after_traffic", 0x00, 0x00, 4, "cable problem?", false},
                    TimeoutCase{"lost_interrupt", 0x01, 0x02, 0, "lost interrupt?", false},
                    TimeoutCase{"collisions", 0x08, 0x00, 0, "excess collisions.", true}),
    [](const testing::TestParamInfo<TimeoutCase> &i) { return std::string(i.param.name); });

} // namespace
