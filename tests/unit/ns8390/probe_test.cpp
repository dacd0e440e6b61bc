// The NE2000 board probe against the simulated chip: what the address PROM tells (station
// address, data path width, the boards' signature), and a board set up from it carrying frames.
#include "harness.h"

namespace {

// A PROM image as the board's remote read returns it from address 0: 16 bytes (station
// address, then fill, the signature at 14 and 15), each twice on a 16-bit board.
std::vector<u8> prom(bool doubled, u8 signature = 0x57)
{
    std::vector<u8> bytes(16, 0x00);
    std::memcpy(bytes.data(), kStation, 6);
    bytes[14] = bytes[15] = signature;
    if (!doubled)
        return bytes;
    std::vector<u8> out;
    for (u8 b : bytes)
        out.insert(out.end(), {b, b});
    return out;
}

class Probe : public Ns8390Test {
protected:
    ne2000::ne2000_card card{};
    ne2000::ne2000_probe identify(const std::vector<u8> &image)
    {
        std::copy(image.begin(), image.end(), chip.mem.begin());
        chip.isr = 0;
        chip.imr = 0x3f;
        chip.resets = 0;
        return ne2000::ne2000_identify(dev, &card);
    }
};

TEST_F(Probe, PromTellsTheWidthAndTheStationAddress)
{
    struct Case {
        const char *board;
        std::vector<u8> image;
        ne2000::ne2000_probe result;
        bool word16;
    };
    const Case cases[] = {
        {"16-bit board", prom(true), ne2000::ne2000_probe::found, true},
        {"8-bit board", prom(false), ne2000::ne2000_probe::found, false},
        {"16-bit, other signature", prom(true, 0x42), ne2000::ne2000_probe::no_signature, true},
        {"8-bit, other signature", prom(false, 0x42), ne2000::ne2000_probe::no_signature, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.board);
        card = {};
        EXPECT_EQ(identify(c.image), c.result);
        EXPECT_EQ(card.word16, c.word16);
        EXPECT_EQ(std::memcmp(card.addr, kStation, 6), 0);
        EXPECT_EQ(card.prom_sig[0], c.result == ne2000::ne2000_probe::found ? 0x57 : 0x42);
        EXPECT_EQ(chip.resets, 1) << "reset through the reset port";
        // The PROM is read byte-wide whatever the board; the chip is left stopped and quiet.
        EXPECT_EQ(chip.data_words, 0);
        EXPECT_EQ(chip.dcr, ns8390::ENDCFG_8BIT);
        EXPECT_FALSE(chip.started());
        EXPECT_EQ(chip.imr, 0);
    }
}

TEST_F(Probe, BoardsAreSetUpWithTheirMemoryAndCarryFrames)
{
    struct Case {
        bool doubled;
        u8 tx_start, rx_start, stop;
    };
    for (const Case &c : {Case{true, 0x40, 0x4c, 0x80}, Case{false, 0x20, 0x2c, 0x40}}) {
        SCOPED_TRACE(c.doubled ? "16-bit" : "8-bit");
        ASSERT_EQ(identify(prom(c.doubled)), ne2000::ne2000_probe::found);
        ne2000::ne2000_board_setup(dev, "ne2000-test", card);
        EXPECT_EQ(ei->word16, c.doubled ? 1u : 0u);
        EXPECT_EQ(ei->tx_start_page, c.tx_start);
        EXPECT_EQ(ei->rx_start_page, c.rx_start);
        EXPECT_EQ(ei->stop_page, c.stop);
        fake::kernel.received.clear();
        chip.sent.clear();
        chip.data_bytes = chip.data_words = 0;
        open();
        EXPECT_EQ(chip.pstart, c.rx_start);
        EXPECT_EQ(chip.pstop, c.stop);
        const std::vector<u8> f = frame(300);
        ASSERT_TRUE(chip.receive(f));
        EXPECT_EQ(interrupt(), IRQ_HANDLED);
        ASSERT_EQ(fake::kernel.received.size(), 1u);
        EXPECT_EQ(fake::kernel.received[0].frame, f);
        const unsigned long sent_before = dev->stats.tx_packets;
        EXPECT_EQ(send(100), NETDEV_TX_OK);
        run_until_idle();
        ASSERT_EQ(chip.sent.size(), 1u);
        EXPECT_EQ(chip.sent[0].page, c.tx_start);
        EXPECT_EQ(chip.sent[0].bytes.size(), 100u);
        EXPECT_EQ(dev->stats.tx_packets, sent_before + 1);
        // Frame data moves the width the board has.
        EXPECT_EQ(chip.data_words > 0, c.doubled);
        EXPECT_EQ(chip.data_bytes > 0, !c.doubled);
        dev->netdev_ops->ndo_stop(dev);
        dev->state &= ~(1ul << __LINK_STATE_START);
    }
}

} // namespace
