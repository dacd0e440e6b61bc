// The dummy network device against the fake kernel services: address validation, the device's
// set-up, load and its clean-up after failures, transmit counting, unload.
#include "fake_kernel.h"

#include <gtest/gtest.h>

#include <cstring>

// Including the source gives the tests direct use of numdummies, dummy_setup and dummy_validate.
// The renames keep its types apart from the C library's.
#define loff_t kavon_loff_t
#define dev_t kavon_dev_t
#include "drivers/net/dummy/dummy.cpp"
#undef loff_t
#undef dev_t

namespace {

// The payload follows the header directly, so a pointer to hdr can be passed as a complete netlink
// attribute. Eight bytes leave room for the overlong 7-byte case.
struct address_attr {
    nlattr hdr;
    u8 bytes[8];
};

// The length is passed separately and counts the 4-byte header, so a 6-byte address needs 10. The
// list must not hold more than 8 bytes.
address_attr make_attr(std::initializer_list<u8> bytes, u16 len)
{
    address_attr a{};
    a.hdr.nla_len = len;
    a.hdr.nla_type = IFLA_ADDRESS;
    size_t i = 0;
    for (u8 b : bytes)
        a.bytes[i++] = b;
    return a;
}

class DummyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        // Both are globals of the included driver and outlive a test. Registration fills dellink
        // only when it is null, so it is cleared to let each test see that happen.
        numdummies = 1;
        dummy_link_ops.dellink = nullptr;
    }
    // reset() frees only registered devices, so a count above zero afterwards means a device was
    // allocated but neither registered nor freed.
    void TearDown() override
    {
        fake::reset();
        EXPECT_EQ(fake::allocations_live, 0);
    }
};

struct validate_case {
    const char *what;
    std::initializer_list<u8> bytes;
    u16 nla_len;
    int expected;
};

TEST_F(DummyTest, ValidateTable)
{
    // The lowest bit of the first byte marks a group address: 0x02 has it clear, 0x01 and 0xff
    // have it set. The last three rows fail on length alone, for example 9 - 4 = 5 bytes.
    const validate_case cases[] = {
        {"good unicast", {0x02, 0, 0, 0, 0, 0x01}, 10, 0},
        {"multicast", {0x01, 0x00, 0x5e, 0, 0, 0x01}, 10, -kavon::err::addrnotavail},
        {"all zero", {0, 0, 0, 0, 0, 0}, 10, -kavon::err::addrnotavail},
        {"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 10, -kavon::err::addrnotavail},
        {"5 bytes", {0x02, 0, 0, 0, 0x01}, 9, -kavon::err::inval},
        {"7 bytes", {0x02, 0, 0, 0, 0, 0x01, 0}, 11, -kavon::err::inval},
        {"header only", {}, 4, -kavon::err::inval},
    };
    for (const validate_case &c : cases) {
        address_attr a = make_attr(c.bytes, c.nla_len);
        // The table is indexed by attribute type and IFLA_ADDRESS is 1, so the address goes in the
        // second slot.
        nlattr *tb[2] = {nullptr, &a.hdr};
        EXPECT_EQ(dummy_validate(tb, nullptr, nullptr), c.expected) << c.what;
    }
    nlattr *none[2] = {nullptr, nullptr};
    EXPECT_EQ(dummy_validate(none, nullptr, nullptr), 0) << "no address attribute";
}

TEST_F(DummyTest, SetupGivesARandomUnicastLocalAddressAndTheFeatureWord)
{
    // Random first bytes with every combination of the two low bits.
    for (u8 first : {0x00, 0x01, 0x02, 0x03, 0xfd, 0xff}) {
        // The read position is not rewound here. Each pass draws six bytes from a six-byte source,
        // so the next address starts at the first byte again.
        fake::random_source = {first, 0x11, 0x22, 0x33, 0x44, 0x55};
        net_device *dev = alloc_netdev_mqs(0, "dummy%d", 1, dummy_setup, 1, 1);
        std::array<u8, 6> a = fake::address_of(dev);
        // Clearing bit 0 makes the address unicast and setting bit 1 makes it locally
        // administered: 0x01 becomes 0x02, and 0xfd and 0xff both become 0xfe.
        EXPECT_EQ(a[0], u8((first & ~1) | 2)) << int(first);
        EXPECT_EQ(a[1], 0x11);
        EXPECT_EQ(a[5], 0x55);
        EXPECT_EQ(dev->addr_assign_type, NET_ADDR_RANDOM);

        EXPECT_EQ(dev->features, 0x64fdd0069u);
        EXPECT_EQ(dev->hw_features, 0x64fdd0069u);
        EXPECT_EQ(dev->hw_enc_features, 0x64fdd0069u);
        EXPECT_EQ(dev->flags, IFF_BROADCAST | IFF_NOARP) << "multicast cleared, no ARP";
        EXPECT_EQ(dev->priv_flags, IFF_TX_SKB_SHARING | 0x8000u | 0x80000u);
        EXPECT_EQ(dev->lltx, 1u);
        // The fake ether_setup puts 68 and 1500 here, so the zeros show that dummy_setup
        // overwrites them after calling it.
        EXPECT_EQ(dev->min_mtu, 0u);
        EXPECT_EQ(dev->max_mtu, 0u);
        EXPECT_TRUE(dev->needs_free_netdev);
        EXPECT_EQ(dev->netdev_ops, &dummy_netdev_ops);
        EXPECT_EQ(dev->ethtool_ops->get_ts_info, ethtool_op_get_ts_info);
        // The device was never registered, so reset() would not find it and it must be freed here.
        free_netdev(dev);
    }
}

TEST_F(DummyTest, LoadMakesNumdummiesDevicesUnderBothLocks)
{
    numdummies = 3;
    ASSERT_EQ(dummy_init_module(), 0);
    EXPECT_EQ(fake::netdev_names(), (std::vector<std::string>{"dummy0", "dummy1", "dummy2"}));
    EXPECT_TRUE(fake::locks_held_at_register);
    EXPECT_FALSE(fake::rtnl_held);
    EXPECT_FALSE(fake::pernet_held_for_write);
    // One point for each device created.
    EXPECT_EQ(fake::resched_points, 3);
    for (net_device *d : fake::netdevs) {
        EXPECT_EQ(d->rtnl_link_ops, &dummy_link_ops);
        EXPECT_EQ(d->pcpu_stat_type, NETDEV_PCPU_STAT_LSTATS);
        EXPECT_EQ(d->qdisc_tx_busylock, &qdisc_tx_busylock_key);
        // The driver only names the kind of statistics; register_netdevice allocates the counters.
        EXPECT_NE(d->lstats, nullptr);
    }
    dummy_cleanup_module();
    EXPECT_TRUE(fake::netdevs.empty());
    EXPECT_TRUE(fake::link_kinds.empty());
}

TEST_F(DummyTest, ZeroDummiesRegistersOnlyTheKind)
{
    numdummies = 0;
    ASSERT_EQ(dummy_init_module(), 0);
    EXPECT_TRUE(fake::netdevs.empty());
    ASSERT_EQ(fake::link_kinds.size(), 1u);
    EXPECT_STREQ(fake::link_kinds[0]->kind, "dummy");
    EXPECT_NE(dummy_link_ops.dellink, nullptr) << "the kernel core fills dellink";
    dummy_cleanup_module();
}

TEST_F(DummyTest, FailedLoadLeavesNothingRegistered)
{
    struct failure {
        const char *what;
        // Number of calls that succeed before calls start to fail; -1 means no limit.
        int allocs_ok, registers_ok;
        int expected;
    };
    const failure cases[] = {
        {"third allocation fails", 2, -1, -kavon::err::nomem},
        {"first allocation fails", 0, -1, -kavon::err::nomem},
        {"second registration fails", -1, 1, -kavon::err::nospc},
    };
    for (const failure &c : cases) {
        // The countdowns are used up by each row. allocations_live is not zeroed by reset(), so a
        // leak in one row also shows in the next.
        fake::reset();
        dummy_link_ops.dellink = nullptr;
        numdummies = 4;
        fake::allocs_before_failure = c.allocs_ok;
        fake::registers_before_failure = c.registers_ok;
        EXPECT_EQ(dummy_init_module(), c.expected) << c.what;
        EXPECT_TRUE(fake::netdevs.empty()) << c.what;
        EXPECT_TRUE(fake::link_kinds.empty()) << c.what;
        EXPECT_EQ(fake::allocations_live, 0) << c.what << ": every device made is freed";
        EXPECT_FALSE(fake::rtnl_held);
        EXPECT_FALSE(fake::pernet_held_for_write);
    }
}

TEST_F(DummyTest, KindAlreadyRegisteredFailsWithoutDevices)
{
    // It has no setup function, so registering it leaves dellink null. TearDown's reset drops the
    // pointer to this local without reading it.
    rtnl_link_ops other{};
    other.kind = "dummy";
    ASSERT_EQ(__rtnl_link_register(&other), 0);
    numdummies = 2;
    EXPECT_EQ(dummy_init_module(), -kavon::err::exist);
    EXPECT_TRUE(fake::netdevs.empty());
    ASSERT_EQ(fake::link_kinds.size(), 1u);
    EXPECT_EQ(fake::link_kinds[0], &other) << "the kind that was there stays";
}

TEST_F(DummyTest, TransmitCountsEveryFrameOnItsProcessorAndFreesIt)
{
    ASSERT_EQ(dummy_init_module(), 0);
    net_device *dev = fake::find_netdev("dummy0");
    ASSERT_NE(dev, nullptr);

    // The shared info lies at head + end, so the buffer continues past offset 192 to give tx_flags
    // real memory.
    alignas(8) u8 head[256] = {};
    sk_buff skb{};
    skb.head = head;
    skb.data = head;
    skb.end = 192;
    // Processor 0 gets 60 + 65535 bytes and processor 1 gets 1514 + 0. The empty frame still
    // counts as a packet.
    const struct {
        int cpu;
        unsigned len;
        bool stamp;
    } frames[] = {{0, 60, false}, {1, 1514, true}, {1, 0, false}, {0, 65535, true}};
    u64 bytes = 0;
    for (const auto &f : frames) {
        fake::set_cpu(f.cpu);
        skb.len = f.len;
        skb_shinfo(&skb)->tx_flags = f.stamp ? SKBTX_SW_TSTAMP : 0;
        // The same buffer can be sent four times because the fake consume_skb only counts and
        // frees nothing.
        EXPECT_EQ(dev->netdev_ops->ndo_start_xmit(&skb, dev), NETDEV_TX_OK);
        bytes += f.len;
    }
    EXPECT_EQ(dev->lstats[0].packets, 2u);
    EXPECT_EQ(dev->lstats[0].bytes, 60u + 65535u);
    EXPECT_EQ(dev->lstats[1].packets, 2u);
    EXPECT_EQ(fake::consumed, 4);
    // The clone hook runs for every frame, the software timestamp only for the two that ask for
    // it.
    EXPECT_EQ(fake::tx_clone_timestamps, 4);
    EXPECT_EQ(fake::tx_timestamps, 2);

    rtnl_link_stats64 stats;
    // The fill pattern reveals which fields the driver writes: anything it leaves alone still
    // reads as 0xa5 bytes.
    std::memset(&stats, 0xa5, sizeof stats);
    dev->netdev_ops->ndo_get_stats64(dev, &stats);
    EXPECT_EQ(stats.tx_packets, 4u);
    EXPECT_EQ(stats.tx_bytes, bytes);
    EXPECT_EQ(stats.rx_packets, 0xa5a5a5a5a5a5a5a5u) << "other counters are the caller's";
    dummy_cleanup_module();
}

TEST_F(DummyTest, CarrierFollowsTheRequest)
{
    ASSERT_EQ(dummy_init_module(), 0);
    net_device *dev = fake::netdevs.at(0);
    EXPECT_EQ(dev->netdev_ops->ndo_change_carrier(dev, true), 0);
    EXPECT_TRUE(fake::carrier_of(dev));
    EXPECT_EQ(dev->netdev_ops->ndo_change_carrier(dev, false), 0);
    EXPECT_FALSE(fake::carrier_of(dev));
    dummy_cleanup_module();
}

TEST_F(DummyTest, UnloadRemovesLinksCreatedLater)
{
    numdummies = 2;
    ASSERT_EQ(dummy_init_module(), 0);
    address_attr good = make_attr({0x02, 0, 0, 0, 0, 0x01}, 10);
    address_attr multicast = make_attr({0x01, 0x00, 0x5e, 0, 0, 0x01}, 10);
    EXPECT_EQ(fake::link_create("dummy", &good.hdr), 0);
    EXPECT_EQ(fake::link_create("dummy", nullptr), 0);
    // Validation comes before allocation, so the rejected request uses up no device and no name.
    EXPECT_EQ(fake::link_create("dummy", &multicast.hdr), -kavon::err::addrnotavail);
    EXPECT_EQ(fake::netdev_names(),
              (std::vector<std::string>{"dummy0", "dummy1", "dummy2", "dummy3"}));
    // Links created later carry the same rtnl_link_ops as those made at load, and that pointer is
    // how unregistering finds them.
    dummy_cleanup_module();
    EXPECT_TRUE(fake::netdevs.empty());
    EXPECT_TRUE(fake::link_kinds.empty());
    EXPECT_EQ(fake::allocations_live, 0);
}

} // namespace
