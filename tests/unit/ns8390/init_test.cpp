// Chip initialisation, open and close, statistics, receive mode and multicast filter.
#include "harness.h"

#include <cstring>

namespace {

using sim::Access;

Access W(unsigned page, unsigned reg, u8 value) { return {true, page, reg, value}; }

TEST_F(Ns8390Test, InitWithoutStartLeavesTheChipStoppedMutedAndMasked)
{
    // Stale transmit state is planted here, so the zeros checked below show that this init call
    // cleared it.
    ei->tx1 = 12;
    ei->txing = 1;
    NS8390_init(dev, 0);
    // SetUp already ran one init and then cleared the log, so this list is the second call's
    // writes alone. The stop command 0x21 has to come first, and register 0x0f gets 0 so that no
    // interrupt is enabled. The boundary is 0x7f, the last ring page, because the page after it
    // wraps at 0x80 to 0x4c, where reading starts.
    std::vector<Access> expected = {
        W(0, 0x00, 0x21), W(0, 0x0e, 0x48), W(0, 0x0a, 0), W(0, 0x0b, 0), W(0, 0x0c, 0x20),
        W(0, 0x0d, 0x02), W(0, 0x04, 0x40), W(0, 0x01, 0x4c), W(0, 0x03, 0x7f), W(0, 0x02, 0x80),
        W(0, 0x07, 0xff), W(0, 0x0f, 0x00), W(0, 0x00, 0x61),
    };
    for (unsigned i = 0; i < 6; i++)
        expected.push_back(W(1, 1 + i, kStation[i]));
    expected.push_back(W(1, 0x07, 0x4c));
    expected.push_back(W(0, 0x00, 0x21));
    std::vector<Access> got = chip.writes();
    // This check is fatal because the loop below indexes expected by got's size; a longer log
    // would run past its end.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], expected[i]) << i << ": " << sim::to_string(got[i]) << " vs " << sim::to_string(expected[i]);

    EXPECT_FALSE(chip.started());
    EXPECT_EQ(chip.imr, 0);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_EQ(ei->txing, 0u);
    EXPECT_EQ(ei->current_page, 0x4c);
    // Nothing can be stored or raised until open.
    EXPECT_FALSE(chip.receive(frame(64)));
    EXPECT_EQ(chip.isr & chip.imr, 0);
}

// Bit 0 of dcfg follows word16 and bit 1 follows bigendian, on top of a common 0x48. Byte order
// counts only on a word-wide path: 8-bit with bigendian set stays 0x48, while 16-bit with it gives
// 0x48 + 1 + 2 = 0x4b.
struct DataPathCase {
    bool word16, bigendian;
    u8 dcfg;
};
class DataPath : public Ns8390Test, public testing::WithParamInterface<DataPathCase> {};

TEST_P(DataPath, DataConfiguration)
{
    // SetUp has already configured the chip from the board's own values, so the changed fields
    // need another init to reach it.
    ei->word16 = GetParam().word16;
    ei->bigendian = GetParam().bigendian;
    NS8390_init(dev, 0);
    EXPECT_EQ(chip.dcr, GetParam().dcfg);
}
INSTANTIATE_TEST_SUITE_P(Ns8390, DataPath,
                         testing::Values(DataPathCase{false, false, 0x48}, DataPathCase{false, true, 0x48},
                                         DataPathCase{true, false, 0x49}, DataPathCase{true, true, 0x4b}));

TEST_F(Ns8390Test, OpenStartsTheChipAndTheQueue)
{
    // Bit 0 is the one queue_stopped() reads. It is set beforehand so that open has to clear it.
    dev->_tx[0].state = 1;
    open();
    EXPECT_TRUE(chip.started());
    EXPECT_EQ(chip.imr, 0x3f);
    EXPECT_EQ(chip.tcr, 0x00);
    EXPECT_EQ(chip.rcr, 0x04);
    EXPECT_EQ(chip.isr, 0);
    // No timeout is set in this test, so 50 is what open leaves by default; the next test sets 120
    // first and expects it to survive.
    EXPECT_EQ(dev->watchdog_timeo, 50u);
    EXPECT_FALSE(queue_stopped());
    for (u8 m : chip.mar)
        EXPECT_EQ(m, 0);
    EXPECT_TRUE(chip.receive(frame(100)));
}

TEST_F(Ns8390Test, OpenKeepsTheBoardsWatchdog)
{
    dev->watchdog_timeo = 120;
    open();
    EXPECT_EQ(dev->watchdog_timeo, 120u);
}

TEST_F(Ns8390Test, CloseStopsTheChipAndTheQueue)
{
    open();
    jiffies = 4242;
    ASSERT_EQ(dev->netdev_ops->ndo_stop(dev), 0);
    EXPECT_FALSE(chip.started());
    EXPECT_EQ(chip.imr, 0);
    EXPECT_TRUE(queue_stopped());
    EXPECT_EQ(dev->_tx[0].trans_start, 4242u);
}

TEST_F(Ns8390Test, StatisticsOfAStoppedDeviceReadNoRegister)
{
    // A nonzero tally makes a stray register read visible twice: in the access log, which records
    // reads too, and in rx_frame_errors.
    chip.cntr[0] = 3;
    net_device_stats *stats = dev->netdev_ops->ndo_get_stats(dev);
    EXPECT_EQ(stats, &dev->stats);
    EXPECT_TRUE(chip.log.empty());
    EXPECT_EQ(stats->rx_frame_errors, 0u);
}

TEST_F(Ns8390Test, StatisticsAddTheTallyCountersSinceTheLastRead)
{
    open();
    chip.cntr[0] = 3;
    chip.cntr[1] = 4;
    chip.cntr[2] = 5;
    ei_get_stats(dev);
    // The first call took 3, 4 and 5 and left the counters at zero. With one more CRC error the
    // second call must give 4 + 1 = 5, while the other two totals stay at 3 and 5 instead of
    // doubling.
    chip.cntr[1] = 1;
    net_device_stats *stats = ei_get_stats(dev);
    EXPECT_EQ(stats->rx_frame_errors, 3u);
    EXPECT_EQ(stats->rx_crc_errors, 5u);
    EXPECT_EQ(stats->rx_missed_errors, 5u);
}

class ProbeClass : public Ns8390Test {
    // SetUp passes this level to the module parameter before it allocates the device, which is
    // when the device's mask is fixed. Level 2 sets the two lowest mask bits.
    int msg_level() const override { return 2; } // driver and probe classes
};

TEST_F(ProbeClass, StationAddressThatDoesNotReadBackIsReportedAndInitGoesOn)
{
    chip.par_fault = 3;
    NS8390_init(dev, 0);
    EXPECT_EQ(fake::kernel.count_messages("Hw. address read/write mismap"), 1);
    EXPECT_TRUE(fake::kernel.has_message("Hw. address read/write mismap 3\n"));
    // Byte 5 comes after the faulty byte 3, so this shows that the mismatch did not cut the
    // address loop short.
    EXPECT_EQ(chip.par[5], kStation[5]);
    EXPECT_EQ(chip.curr, 0x4c);
}

TEST_F(Ns8390Test, StationAddressIsNotReadBackWithoutTheProbeClass)
{
    chip.par_fault = 3;
    NS8390_init(dev, 0);
    EXPECT_TRUE(fake::kernel.messages.empty());
    for (const Access &a : chip.log)
        EXPECT_TRUE(a.write || a.page != 1) << sim::to_string(a);
}

// ---- Receive mode and multicast filter

struct McAddr {
    u8 addr[6];
};
const McAddr kGroups[] = {
    {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
    {{0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa}},
    {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}},
    {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}},
};

struct ModeCase {
    const char *name;
    unsigned flags;
    int groups; // how many of kGroups are on the list
    u8 rcr;
    bool all_ones;
};
class RxMode : public Ns8390Test, public testing::WithParamInterface<ModeCase> {
protected:
    // One entry for each of kGroups. The device's list links straight into this vector, so it must
    // not be resized while a list is set.
    std::vector<netdev_hw_addr> entries{4};
    // Builds the list from the first n groups, with n at most 4. The head is first pointed at
    // itself, so an earlier list is dropped rather than extended.
    void set_list(int n)
    {
        list_head *head = &dev->mc.list;
        head->next = head->prev = head;
        for (int i = 0; i < n; i++) {
            netdev_hw_addr &e = entries[size_t(i)];
            std::memset(&e, 0, sizeof e);
            std::memcpy(e.addr, kGroups[i].addr, 6);
            e.list.prev = head->prev;
            e.list.next = head;
            // The old tail must be linked before head->prev is overwritten, since that pointer is
            // the only way to reach it here. On an empty list the old tail is the head itself, so
            // this sets head->next.
            head->prev->next = &e.list;
            head->prev = &e.list;
        }
        dev->mc.count = n;
    }
};

TEST_P(RxMode, FilterAndReceiveConfiguration)
{
    const ModeCase &c = GetParam();
    open();
    dev->flags |= c.flags;
    set_list(c.groups);
    dev->netdev_ops->ndo_set_rx_mode(dev);

    EXPECT_EQ(chip.rcr, c.rcr);
    u8 expected[8] = {};
    if (c.all_ones)
        std::memset(expected, 0xff, 8);
    else
        for (int i = 0; i < c.groups; i++) {
            unsigned index = sim::ethernet_hash_index(kGroups[i].addr);
            // The hash index selects one of 64 filter bits: the upper bits choose the byte, the
            // low three the bit. Index 29, for example, is byte 3, bit 5, which is 0x20.
            expected[index >> 3] |= u8(1u << (index & 7));
        }
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(chip.mar[i], expected[i]) << "filter byte " << i;
        EXPECT_EQ(ei->mcfilter[i], expected[i]);
    }
    // The filter registers are on page 1, while the service routines expect page 0; the top two
    // command bits select the page.
    EXPECT_EQ(chip.cr & 0xc0, 0) << "left on page 1";
    // A listed group now reaches the ring, an unlisted one does not (unless all are taken).
    if (c.groups > 0 && !c.all_ones) {
        EXPECT_TRUE(chip.receive(frame(64, kGroups[0].addr)));
        const u8 other[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
        // The filter is a hash, so an unlisted group that shares a bit with a listed one does get
        // through. The expected result is therefore computed instead of assumed to be false.
        bool collides = chip.multicast_bit(other);
        EXPECT_EQ(chip.receive(frame(64, other)), collides);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ns8390, RxMode,
    testing::Values(ModeCase{"none", 0, 0, 0x04, false}, ModeCase{"list", 0, 4, 0x0c, false},
                    ModeCase{"one", 0, 1, 0x0c, false}, ModeCase{"allmulti", IFF_ALLMULTI, 0, 0x0c, true},
                    ModeCase{"allmulti_list", IFF_ALLMULTI, 2, 0x0c, true},
                    ModeCase{"promisc", IFF_PROMISC, 0, 0x1c, true},
                    ModeCase{"promisc_allmulti", IFF_PROMISC | IFF_ALLMULTI, 3, 0x1c, true}),
    [](const testing::TestParamInfo<ModeCase> &i) { return std::string(i.param.name); });

TEST_F(Ns8390Test, FilterLoadOfARunningChipFallsBackToBroadcastsMeanwhile)
{
    open();
    dev->flags |= IFF_ALLMULTI;
    ei_set_multicast_list(dev);
    std::vector<Access> w = chip.writes();
    ASSERT_GE(w.size(), 3u);
    // With the chip running, multicasts are turned off before the filter bytes change, so none is
    // judged against a half-written filter. The final 0x0c turns them on again once all bytes are
    // in.
    EXPECT_EQ(w.front(), W(0, 0x0c, 0x04));
    EXPECT_EQ(w[1], W(0, 0x00, 0x60));
    EXPECT_EQ(w.back(), W(0, 0x0c, 0x0c));
}

TEST_F(Ns8390Test, FilterLoadOfAStoppedDeviceKeepsItsReceiveConfiguration)
{
    dev->flags |= IFF_ALLMULTI;
    ei_set_multicast_list(dev);
    std::vector<Access> w = chip.writes();
    EXPECT_EQ(w.front(), W(0, 0x00, 0x60));
    // With no value given, writes_to counts writes of any value, so the single write is the final
    // one and no interim broadcast setting was made.
    EXPECT_EQ(writes_to(0, 0x0c), 1);
    EXPECT_EQ(w.back(), W(0, 0x0c, 0x0c));
}

} // namespace
