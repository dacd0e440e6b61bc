// The receive ring walk, overrun recovery and the interrupt service loop.
#include "harness.h"

#include <cstring>

namespace {

class Rx : public Ns8390Test {
protected:
    void SetUp() override
    {
        Ns8390Test::SetUp();
        open();
    }
    // A header and data placed at the library's next read page, with the chip's write page
    // after it, as if the chip had stored it.
    void place(u8 status, u16 count, int next_delta = 0, u8 page = 0x4c)
    {
        u8 next = u8(page + 1 + (count >> 8));
        if (next >= 0x80)
            next = u8(next - 0x80 + 0x4c);
        std::vector<u8> data = frame(count > 4 ? count - 4 : 0);
        chip.put_raw(page, status, u8(next + next_delta), count, data);
        chip.curr = next;
        chip.isr |= 0x01;
    }
};

TEST_F(Rx, FrameReachesTheStackWithTwoBytesOfHeadroom)
{
    std::vector<u8> f = frame(100);
    ASSERT_TRUE(chip.receive(f));
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    ASSERT_EQ(fake::kernel.received.size(), 1u);
    EXPECT_EQ(fake::kernel.received[0].frame, f);
    EXPECT_EQ(fake::kernel.received[0].protocol, 0x0800);
    EXPECT_EQ(fake::kernel.received[0].headroom, 2u);
    EXPECT_EQ(fake::kernel.skb_alloc_sizes, std::vector<unsigned>{102});
    EXPECT_EQ(dev->stats.rx_packets, 1u);
    EXPECT_EQ(dev->stats.rx_bytes, 100u);
    EXPECT_EQ(dev->stats.multicast, 0u);
    EXPECT_EQ(ei->current_page, 0x4d);
    EXPECT_EQ(chip.bnry, 0x4c);
    EXPECT_EQ(chip.isr, 0);
}

TEST_F(Rx, BroadcastsCountAsMulticast)
{
    const u8 all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ASSERT_TRUE(chip.receive(frame(60, all)));
    interrupt();
    EXPECT_EQ(dev->stats.rx_packets, 1u);
    EXPECT_EQ(dev->stats.multicast, 1u);
}

TEST_F(Rx, EmptyRingOnlyAcknowledgesTheReceiveBits)
{
    chip.isr = 0x01;
    interrupt();
    EXPECT_EQ(writes_to(0, 0x03), 0) << "boundary moved on an empty ring";
    EXPECT_EQ(writes_to(0, 0x07, 0x05), 1);
    EXPECT_TRUE(fake::kernel.received.empty());
    EXPECT_TRUE(fake::kernel.skb_alloc_sizes.empty());
}

TEST_F(Rx, FramesWrapFromTheRingEndToItsStart)
{
    chip.curr = 0x7e;
    chip.bnry = 0x7d;
    ei->current_page = 0x7e;
    std::vector<u8> f = frame(1000);
    ASSERT_TRUE(chip.receive(f));
    ASSERT_EQ(chip.curr, 0x4e);
    std::vector<u8> g = frame(300, kStation, 9);
    ASSERT_TRUE(chip.receive(g));
    interrupt();
    ASSERT_EQ(fake::kernel.received.size(), 2u);
    EXPECT_EQ(fake::kernel.received[0].frame, f);
    EXPECT_EQ(fake::kernel.received[1].frame, g);
    EXPECT_EQ(ei->current_page, 0x50);
    EXPECT_EQ(chip.bnry, 0x4f);
}

TEST_F(Rx, BoundaryAtTheLastRingPageReadsFromTheRingStart)
{
    ASSERT_EQ(chip.bnry, 0x7f);
    ASSERT_TRUE(chip.receive(frame(64)));
    interrupt();
    EXPECT_EQ(fake::kernel.received.size(), 1u);
    // And a read that ends at the ring start puts the boundary on the last ring page, inside
    // the ring, not in front of it.
    chip.curr = 0x7f;
    chip.bnry = 0x7e;
    ei->current_page = 0x7f;
    ASSERT_TRUE(chip.receive(frame(64)));
    ASSERT_EQ(chip.curr, 0x4c);
    interrupt();
    EXPECT_EQ(fake::kernel.received.size(), 2u);
    EXPECT_EQ(ei->current_page, 0x4c);
    EXPECT_EQ(chip.bnry, 0x7f);
}

TEST_F(Rx, AtMostNineFramesPerWalk)
{
    for (int i = 0; i < 12; i++)
        ASSERT_TRUE(chip.receive(frame(64, kStation, u8(i))));
    interrupt();
    EXPECT_EQ(fake::kernel.received.size(), 9u);
    chip.isr |= 0x01; // the next frame's interrupt
    interrupt();
    EXPECT_EQ(fake::kernel.received.size(), 12u);
    EXPECT_EQ(fake::kernel.received[11].frame, frame(64, kStation, 11));
}

// Frames as the chip stores them, including lengths whose header, data and checksum end just
// past a page boundary: each is delivered intact, and the frame behind it still arrives.
class RxStored : public Rx, public testing::WithParamInterface<size_t> {};

TEST_P(RxStored, FramesOfEveryLengthArriveAndTheNextOneToo)
{
    const size_t length = GetParam();
    const unsigned start = chip.curr;
    std::vector<u8> f = frame(length), g = frame(64, kStation, 3);
    ASSERT_TRUE(chip.receive(f));
    // Header, frame and checksum occupy whole pages.
    EXPECT_EQ(unsigned(chip.curr - start), (4 + length + 4 + 255) / 256);
    ASSERT_TRUE(chip.receive(g));
    interrupt();
    ASSERT_EQ(fake::kernel.received.size(), 2u);
    EXPECT_EQ(fake::kernel.received[0].frame, f);
    EXPECT_EQ(fake::kernel.received[1].frame, g);
    EXPECT_EQ(dev->stats.rx_errors, 0u);
    EXPECT_EQ(ei->current_page, chip.curr);
}
INSTANTIATE_TEST_SUITE_P(Ns8390, RxStored,
                         testing::Values(60, 247, 248, 251, 252, 253, 504, 508, 1020, 1276, 1514));

struct LengthCase {
    u16 count;
    bool delivered;
};
class RxLength : public Rx, public testing::WithParamInterface<LengthCase> {};

TEST_P(RxLength, FramesOutsideSixtyTo1518AreLengthErrors)
{
    const LengthCase &c = GetParam();
    place(0x01, c.count);
    u8 next = chip.curr;
    interrupt();
    EXPECT_EQ(fake::kernel.received.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(dev->stats.rx_length_errors, c.delivered ? 0u : 1u);
    EXPECT_EQ(dev->stats.rx_errors, c.delivered ? 0u : 1u);
    if (c.delivered) {
        EXPECT_EQ(fake::kernel.received[0].frame.size(), size_t(c.count - 4));
    }
    // Either way the walk moves on past the frame.
    EXPECT_EQ(ei->current_page, next);
    EXPECT_EQ(chip.bnry, u8(next - 1));
}
INSTANTIATE_TEST_SUITE_P(Ns8390, RxLength,
                         testing::Values(LengthCase{64, true}, LengthCase{63, false}, LengthCase{4, false},
                                         LengthCase{1522, true}, LengthCase{1523, false}));

class RxStatusClass : public Rx {
    int msg_level() const override { return 12; } // up to the receive-status class
};

TEST_F(RxStatusClass, LengthErrorsAndPointerMismatchesAreReported)
{
    place(0x01, 63);
    ei->current_page = 0x50;
    interrupt();
    EXPECT_TRUE(fake::kernel.has_message("mismatched read page pointers 4c vs 50\n"));
    EXPECT_TRUE(fake::kernel.has_message("bogus packet size: 63, status=0x1 nxpg=0x4d\n"));
}

struct NextCase {
    u8 next;     // the header's next page for a 300-byte frame at the last ring page
    bool accepted;
    u8 resume;   // where the walk goes on when accepted
};
class RxNext : public Rx, public testing::WithParamInterface<NextCase> {};

// The length puts the next frame two pages on (0x81 before the wrap, 0x4d after it); one page
// of slack is allowed either way. Anything else means the ring position is lost.
TEST_P(RxNext, ImplausibleNextPageResynchronisesToTheChip)
{
    const NextCase &c = GetParam();
    chip.bnry = 0x7e;
    ei->current_page = 0x7f;
    chip.put_raw(0x7f, 0x01, c.next, 300, frame(296));
    chip.curr = c.accepted ? c.resume : 0x60;
    chip.isr = 0x01;
    interrupt();
    if (c.accepted) {
        EXPECT_EQ(fake::kernel.received.size(), 1u);
        EXPECT_EQ(dev->stats.rx_errors, 0u);
        EXPECT_EQ(ei->current_page, c.resume);
        return;
    }
    EXPECT_TRUE(fake::kernel.received.empty());
    EXPECT_EQ(dev->stats.rx_errors, 1u);
    EXPECT_EQ(ei->current_page, 0x60);
    EXPECT_EQ(chip.bnry, 0x5f);
    EXPECT_EQ(chip.isr, 0);
}
INSTANTIATE_TEST_SUITE_P(Ns8390, RxNext,
                         testing::Values(NextCase{0x4d, true, 0x4d}, NextCase{0x4e, true, 0x4e},
                                         NextCase{0x81, true, 0x4c}, NextCase{0x82, true, 0x4c},
                                         NextCase{0x4f, false, 0}, NextCase{0x4c, false, 0},
                                         NextCase{0x83, false, 0}));

TEST_F(Rx, NextPageBeyondTheRingContinuesAtTheRingStart)
{
    chip.bnry = 0x7e;
    ei->current_page = 0x7f;
    chip.put_raw(0x7f, 0x01, 0x80, 104, frame(100));
    chip.curr = 0x4c;
    chip.isr = 0x01;
    interrupt();
    EXPECT_EQ(fake::kernel.received.size(), 1u);
    EXPECT_TRUE(fake::kernel.has_message("next frame inconsistency, 0x80\n"));
    EXPECT_EQ(fake::kernel.messages.back().level, 5);
    EXPECT_EQ(ei->current_page, 0x4c);
    EXPECT_EQ(chip.bnry, 0x7f);
}

TEST_F(Rx, NextPageBelowTheRingContinuesAtTheRingStart)
{
    // 0x1d passes the header check (the length's page 0x51 minus the ring size) but lies in
    // front of the ring, where the transmit buffers are.
    chip.bnry = 0x4f;
    ei->current_page = 0x50;
    chip.put_raw(0x50, 0x01, 0x1d, 104, frame(100));
    chip.put_raw(0x1d, 0x01, 0x1e, 104, frame(100)); // what the walk would read there
    chip.curr = 0x4c;
    chip.isr = 0x01;
    interrupt();
    EXPECT_EQ(fake::kernel.received.size(), 1u);
    EXPECT_TRUE(fake::kernel.has_message("next frame inconsistency, 0x1d\n"));
    EXPECT_EQ(ei->current_page, 0x4c);
    EXPECT_EQ(chip.bnry, 0x7f);
    EXPECT_EQ(dev->stats.rx_errors, 0u);
}

struct StatusCase {
    u8 status;
    bool delivered;
    unsigned long errors, fifo, multicast;
};
class RxStatus : public Rx, public testing::WithParamInterface<StatusCase> {};

TEST_P(RxStatus, OnlyIntactFramesAreDelivered)
{
    const StatusCase &c = GetParam();
    place(c.status, 104);
    interrupt();
    EXPECT_EQ(fake::kernel.received.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(dev->stats.rx_errors, c.errors);
    EXPECT_EQ(dev->stats.rx_fifo_errors, c.fifo);
    EXPECT_EQ(dev->stats.multicast, c.multicast);
    EXPECT_EQ(ei->current_page, 0x4d);
}
INSTANTIATE_TEST_SUITE_P(Ns8390, RxStatus,
                         testing::Values(StatusCase{0x01, true, 0, 0, 0}, StatusCase{0x21, true, 0, 0, 1},
                                         StatusCase{0x02, false, 1, 0, 0}, StatusCase{0x09, false, 1, 1, 0},
                                         StatusCase{0x00, false, 1, 0, 0}));

class RxErrClass : public Rx {
    int msg_level() const override { return 7; } // up to the receive-error class
};

TEST_F(RxErrClass, BadFramesAndFailedAllocationsAreReported)
{
    place(0x02, 104);
    interrupt();
    EXPECT_TRUE(fake::kernel.has_message("bogus packet: status=0x2 nxpg=0x4d size=104\n"));
    fake::kernel.skb_alloc_failures = 1;
    place(0x01, 104, 0, 0x4d);
    interrupt();
    EXPECT_TRUE(fake::kernel.has_message("Couldn't allocate a sk_buff of size 100\n"));
}

TEST_F(Rx, FrameWithoutASocketBufferStaysInTheRing)
{
    std::vector<u8> f = frame(200);
    ASSERT_TRUE(chip.receive(f));
    fake::kernel.skb_alloc_failures = 2;
    interrupt();
    chip.isr |= 0x01;
    interrupt();
    EXPECT_TRUE(fake::kernel.received.empty());
    EXPECT_EQ(dev->stats.rx_dropped, 2u);
    EXPECT_EQ(chip.bnry, 0x7f);
    EXPECT_EQ(ei->current_page, 0x4c);
    EXPECT_TRUE(fake::kernel.messages.empty()) << "reported only with the receive-error class";

    chip.isr |= 0x01;
    interrupt();
    ASSERT_EQ(fake::kernel.received.size(), 1u);
    EXPECT_EQ(fake::kernel.received[0].frame, f);
    EXPECT_EQ(dev->stats.rx_dropped, 2u);
}

// ---- Overrun recovery

// Where the transmitter is when the overrun is served, with a second frame waiting in buffer 2.
enum class TxAt { idle, deferring, on_wire, done, aborting };
struct OverrunCase {
    const char *name;
    TxAt at;
    bool resend;
};
class Overrun : public Rx, public testing::WithParamInterface<OverrunCase> {};

TEST_P(Overrun, StopsDrainsRestartsAndRepeatsACutTransmission)
{
    const OverrunCase &c = GetParam();
    int stored = 0;
    while (chip.receive(frame(1500, kStation, u8(stored))))
        stored++;
    ASSERT_EQ(stored, 8);
    ASSERT_TRUE(chip.isr & 0x10);
    const std::vector<u8> f1 = frame(400, kStation, 0x31), f2 = frame(900, kStation, 0x32);
    std::vector<std::vector<u8>> expected;
    if (c.at != TxAt::idle) {
        chip.wire_busy = c.at == TxAt::deferring; // the station filling the ring still sends
        if (c.at == TxAt::aborting)
            chip.tx_status = 0x08;
        ASSERT_EQ(submit(f1), NETDEV_TX_OK);
        ASSERT_EQ(submit(f2), NETDEV_TX_OK);
        if (c.at == TxAt::on_wire || c.at == TxAt::aborting)
            chip.advance_bytes(12 + 8 + 10); // ten bytes of buffer 1 are out
        if (c.at == TxAt::done)
            chip.finish_tx();
        if (c.at != TxAt::aborting)
            expected.push_back(f1);
        expected.push_back(f2);
    }
    chip.clear_log();
    fake::kernel.udelay_loops = 0;

    interrupt();

    EXPECT_EQ(dev->stats.rx_over_errors, 1u);
    EXPECT_EQ(fake::kernel.received.size(), 8u);
    EXPECT_EQ(fake::kernel.udelay_loops, 10u * 0x418958u);
    std::vector<sim::Access> w = chip.writes();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0], (sim::Access{true, 0, 0x00, 0x20}));
    EXPECT_EQ(w[1], (sim::Access{true, 0, 0x00, 0x21})) << "the chip is stopped first";
    std::vector<u8> tcr;
    int resends = 0;
    for (size_t i = 0; i < w.size(); i++) {
        if (w[i].page == 0 && w[i].reg == 0x0d)
            tcr.push_back(w[i].value);
        // A repeat reuses the transmit page and count; starting a buffer programs them first.
        resends += w[i].reg == 0 && w[i].value == 0x26 && !(w[i - 1].page == 0 && w[i - 1].reg == 0x04);
    }
    EXPECT_EQ(tcr, (std::vector<u8>{0x02, 0x00}));
    EXPECT_EQ(resends, c.resend ? 1 : 0);
    EXPECT_TRUE(chip.started());
    EXPECT_EQ(chip.isr & 0x10, 0);

    // Every frame goes on the wire once, in order: none lost to the stop, none repeated, none
    // round the loopback.
    chip.tx_status = 0x01;
    chip.wire_busy = false;
    run_until_idle();
    EXPECT_EQ(wire(), expected);
    EXPECT_TRUE(chip.looped.empty());
    EXPECT_EQ(chip.ignored_tx_commands, 0);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_EQ(ei->txing, 0u);
    EXPECT_EQ(dev->stats.tx_packets, expected.size());
    EXPECT_EQ(dev->stats.tx_aborted_errors, c.at == TxAt::aborting ? 1u : 0u);
    // The ring works again.
    EXPECT_TRUE(chip.receive(frame(64)));
}
// A frame still deferring when the chip is stopped is cut and must be repeated; one already on
// the wire runs to its end during the wait, and its status says so.
INSTANTIATE_TEST_SUITE_P(Ns8390, Overrun,
                         testing::Values(OverrunCase{"idle", TxAt::idle, false},
                                         OverrunCase{"cut_transmission", TxAt::deferring, true},
                                         OverrunCase{"transmission_ends_in_the_wait", TxAt::on_wire, false},
                                         OverrunCase{"transmission_done", TxAt::done, false},
                                         OverrunCase{"transmission_failed", TxAt::aborting, false}),
                         [](const testing::TestParamInfo<OverrunCase> &i) { return std::string(i.param.name); });

TEST_F(Rx, FramesMissedDuringAnOverrunRaiseTheCounterInterrupt)
{
    while (chip.receive(frame(1500)))
        ;
    // The chip refuses the wire until it is recovered, and counts each frame it missed.
    for (int i = 0; i < 130; i++)
        ASSERT_FALSE(chip.receive(frame(64)));
    ASSERT_TRUE(chip.isr & 0x20);
    interrupt();
    EXPECT_EQ(dev->stats.rx_missed_errors, 131u);
    EXPECT_EQ(dev->stats.rx_over_errors, 1u);
    EXPECT_EQ(chip.cntr[2], 0);
    EXPECT_EQ(chip.isr & 0x30, 0);
    EXPECT_TRUE(chip.receive(frame(64)));
}

// ---- The service loop

TEST_F(Rx, NoStatusIsNotOurInterrupt)
{
    EXPECT_EQ(interrupt(), IRQ_NONE);
    EXPECT_EQ(chip.writes(), (std::vector<sim::Access>{{true, 0, 0x00, 0x20}}));
}

TEST_F(Rx, InterruptWhileTheTransmitPathHasTheChipMaskedIsNotServed)
{
    chip.isr = 0x01;
    ei->irqlock = 1;
    EXPECT_EQ(interrupt(), IRQ_NONE);
    ei->irqlock = 0;
    EXPECT_TRUE(chip.writes().empty());
    EXPECT_EQ(chip.isr, 0x01);
    EXPECT_TRUE(fake::kernel.has_message("Interrupted while interrupts are masked! isr=0x1 imr= 0\n"));
    EXPECT_EQ(fake::kernel.messages.back().level, 3);
}

TEST_F(Rx, InterruptFromAStoppedCardIsAcknowledgedAsRead)
{
    ASSERT_TRUE(chip.receive(frame(64)));
    chip.isr |= 0x20;
    dev->state &= ~1ul;
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    EXPECT_TRUE(fake::kernel.has_message("interrupt from stopped card\n"));
    EXPECT_EQ(writes_to(0, 0x07, 0x21), 1);
    EXPECT_EQ(chip.isr, 0);
    EXPECT_TRUE(fake::kernel.received.empty());
    dev->state |= 1;
}

TEST_F(Rx, CounterOverflowAddsTheTallies)
{
    chip.cntr[0] = 1;
    chip.cntr[1] = 2;
    chip.cntr[2] = 3;
    chip.isr = 0x60; // with a remote DMA completion
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    EXPECT_EQ(dev->stats.rx_frame_errors, 1u);
    EXPECT_EQ(dev->stats.rx_crc_errors, 2u);
    EXPECT_EQ(dev->stats.rx_missed_errors, 3u);
    EXPECT_EQ(chip.isr, 0);
}

TEST_F(Rx, StatusThatNeverClearsEndsAfterElevenRoundsUnacknowledged)
{
    chip.isr_stuck = 0x80; // a bit no round acknowledges
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    EXPECT_EQ(writes_to(0, 0x00, 0x22), 11);
    EXPECT_EQ(writes_to(0, 0x07), 0);
    EXPECT_TRUE(fake::kernel.messages.empty());
    chip.isr_stuck = 0;
}

class IntrClass : public Rx {
    int msg_level() const override { return 10; } // up to the interrupt class
};

TEST_F(IntrClass, TooMuchWorkIsReportedAndAcknowledged)
{
    chip.isr_stuck = 0x80;
    chip.isr = 0x01;
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    chip.isr_stuck = 0;
    EXPECT_TRUE(fake::kernel.has_message("interrupt(isr=0x81)\n"));
    EXPECT_EQ(fake::kernel.count_messages("Too much work at interrupt, status 0x80\n"), 1);
    EXPECT_EQ(writes_to(0, 0x00, 0x22), 12);
    EXPECT_EQ(writes_to(0, 0x07, 0x3f), 1);
}

TEST_F(IntrClass, AVanishedCardIsNotReportedAsTooMuchWork)
{
    chip.isr_stuck = 0xff; // an absent card reads all ones whatever is acknowledged
    EXPECT_EQ(interrupt(), IRQ_HANDLED);
    EXPECT_EQ(fake::kernel.count_messages("Too much work"), 0);
    EXPECT_EQ(writes_to(0, 0x07, 0x3f), 1);
    chip.isr_stuck = 0;
}

TEST_F(Rx, PollServesWithTheLineDisabled)
{
    ASSERT_TRUE(chip.receive(frame(64)));
    dev->netdev_ops->ndo_poll_controller(dev);
    EXPECT_EQ(fake::kernel.received.size(), 1u);
    EXPECT_EQ(fake::kernel.disable_sync, 1);
}

// ---- Two cards on one wire: frames sent on one arrive on the other with exact counters, with
// the boards' data ports a byte or a word wide.

class Ns8390Wire : public testing::TestWithParam<bool> {};

TEST_P(Ns8390Wire, FramesSentOnOneCardArriveOnTheOther)
{
    const bool word16 = GetParam();
    fake::kernel.reset();
    fake::set_param("msg_enable", 0);
    sim::Ns8390 chips[2];
    net_device *devs[2];
    const u8 macs[2][6] = {{0x52, 0x54, 0, 0, 0, 1}, {0x52, 0x54, 0, 0, 0, 2}};
    for (int i = 0; i < 2; i++) {
        sim::install(&chips[i]);
        devs[i] = __alloc_ei_netdev(0);
        devs[i]->base_addr = sim::kBase;
        devs[i]->irq = kIrq + i;
        std::memcpy(const_cast<u8 *>(devs[i]->dev_addr), macs[i], 6);
        ne2000::ne2000_board_init(devs[i], "ne2000-test", word16);
        NS8390_init(devs[i], 0);
        devs[i]->state |= 1;
        ei_open(devs[i]);
    }
    size_t lengths[] = {42, 60, 100, 1514, 700, 61, 1001};
    for (size_t n = 0; n < std::size(lengths); n++) {
        std::vector<u8> f(lengths[n], u8(n));
        std::memcpy(f.data(), macs[1], 6);
        std::memcpy(f.data() + 6, macs[0], 6);
        f[12] = 0x88;
        f[13] = 0xb5;
        sim::install(&chips[0]);
        ASSERT_EQ(ei_start_xmit(fake::make_skb(f), devs[0]), NETDEV_TX_OK);
        EXPECT_EQ(chips[0].sent.size(), n) << "on the wire before its time";
        chips[0].finish_tx();
        ASSERT_EQ(ei_interrupt(kIrq, devs[0]), IRQ_HANDLED);
        ASSERT_EQ(chips[0].sent.size(), n + 1);
        sim::install(&chips[1]);
        ASSERT_TRUE(chips[1].receive(chips[0].sent[n].bytes));
        ASSERT_EQ(ei_interrupt(kIrq + 1, devs[1]), IRQ_HANDLED);
        f.resize(std::max<size_t>(f.size(), 60)); // short frames go out padded with zeros
        ASSERT_EQ(fake::kernel.received.size(), n + 1);
        EXPECT_EQ(fake::kernel.received[n].frame, f) << lengths[n] << " bytes";
    }
    const net_device_stats &tx = devs[0]->stats, &rx = devs[1]->stats;
    EXPECT_EQ(tx.tx_packets, 7u);
    EXPECT_EQ(tx.tx_bytes, 60u + 60 + 100 + 1514 + 700 + 61 + 1001);
    EXPECT_EQ(rx.rx_packets, 7u);
    EXPECT_EQ(rx.rx_bytes, tx.tx_bytes);
    EXPECT_EQ(rx.rx_errors + tx.tx_errors, 0u);
    ASSERT_EQ(fake::kernel.received.size(), 7u);
    EXPECT_EQ(fake::kernel.received[3].frame.size(), 1514u);
    EXPECT_EQ(fake::kernel.received[0].frame.size(), 60u);
    EXPECT_EQ(fake::kernel.received[0].protocol, 0x88b5);
    for (net_device *d : devs)
        fake::free_netdev_fake(d);
    for (const sim::Ns8390 &c : chips) {
        // Frame data goes one way only: words where the data path is word-wide, else bytes.
        EXPECT_EQ(c.data_bytes == 0, word16);
        EXPECT_EQ(c.data_words == 0, !word16);
    }
    sim::install(nullptr);
}
INSTANTIATE_TEST_SUITE_P(Ns8390, Ns8390Wire, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "words" : "bytes"; });

} // namespace
