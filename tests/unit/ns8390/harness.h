// A device on the simulated NE2000: the library's record filled by the real board code, the
// chip at sim::kBase, messages collected by the fake kernel core.
#pragma once
#include "fake_kernel.h"
#include "sim_ns8390.h"

#include "8390.h"
#include "ne2000_board.h"

#include <gtest/gtest.h>

#include <cstring>

inline constexpr u8 kStation[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline constexpr int kIrq = 9;

class Ns8390Test : public testing::Test {
protected:
    sim::Ns8390 chip;
    net_device *dev = nullptr;
    ei_device *ei = nullptr;

    // The message classes the library gives the device (through its module parameter).
    virtual int msg_level() const { return 0; }

    void SetUp() override
    {
        fake::kernel.reset();
        sim::install(&chip);
        fake::kernel.on_delay = [this](unsigned long us) { chip.advance_ns(us * 1000); };
        fake::set_param("msg_enable", msg_level());
        dev = __alloc_ei_netdev(0);
        ASSERT_NE(dev, nullptr);
        ei = netdev_ei(dev);
        dev->base_addr = sim::kBase;
        dev->irq = kIrq;
        std::memcpy(const_cast<u8 *>(dev->dev_addr), kStation, 6);
        ne2000::ne2000_board_init(dev, "ne2000-test");
        NS8390_init(dev, 0);
        chip.clear_log();
    }

    void TearDown() override
    {
        EXPECT_EQ(ei->page_lock.lock.owner, nullptr) << "page lock left held";
        EXPECT_EQ(fake::kernel.irq_depth, 0) << "interrupt line left disabled";
        EXPECT_EQ(ei->irqlock, 0u);
        fake::free_netdev_fake(dev);
        fake::kernel.on_delay = nullptr;
        sim::install(nullptr);
    }

    // What the stack does on "up": the device is running before its open operation.
    void open()
    {
        dev->state |= 1ul << __LINK_STATE_START;
        ASSERT_EQ(dev->netdev_ops->ndo_open(dev), 0);
        chip.clear_log();
    }

    irqreturn_t interrupt() { return ei_interrupt(kIrq, dev); }

    netdev_tx_t send(size_t length, u8 fill = 0xa5)
    {
        std::vector<u8> bytes(length, fill);
        for (int i = 0; i < 6; i++)
            bytes[i] = 0xff;
        return dev->netdev_ops->ndo_start_xmit(fake::make_skb(bytes), dev);
    }

    // An Ethernet frame to this station (or to `dst`) carrying `payload` bytes.
    static std::vector<u8> frame(size_t length, const u8 *dst = kStation, u8 seed = 1)
    {
        std::vector<u8> f(length);
        for (size_t i = 0; i < length; i++)
            f[i] = u8(seed + i * 7);
        if (length < 14)
            return f;
        std::memcpy(f.data(), dst, 6);
        std::memcpy(f.data() + 6, "\x02\x00\x00\x00\x00\x01", 6);
        f[12] = 0x08;
        f[13] = 0x00;
        return f;
    }

    netdev_tx_t submit(const std::vector<u8> &bytes)
    {
        return dev->netdev_ops->ndo_start_xmit(fake::make_skb(bytes), dev);
    }

    // The frames on the simulated wire, in the order they went out.
    std::vector<std::vector<u8>> wire() const
    {
        std::vector<std::vector<u8>> out;
        for (const sim::Ns8390::Frame &f : chip.sent)
            out.push_back(f.bytes);
        return out;
    }

    // Lets the chip run and serves what it raises, until it has nothing more to send.
    void run_until_idle()
    {
        for (int i = 0; i < 64; i++) {
            if (chip.transmitting())
                chip.finish_tx();
            if (!(chip.isr & chip.imr) && !chip.transmitting())
                return;
            if (chip.isr & chip.imr)
                interrupt();
        }
        ADD_FAILURE() << "the transmitter never came to rest";
    }

    bool queue_stopped() const { return dev->_tx[0].state & 1; }
    int writes_to(unsigned page, unsigned reg, int value = -1) const
    {
        int n = 0;
        for (const sim::Access &a : chip.log)
            n += a.write && a.page == page && a.reg == reg && (value < 0 || a.value == value);
        return n;
    }
};
