// The message mask each device gets from the module parameter, and the banner: one process, so
// that the banner's once-only rule is seen from the first device on.
#include "harness.h"

namespace {

struct LevelCase {
    int param;
    u32 mask;
    bool banner; // printed at this allocation
};

TEST(Ns8390MessageLevel, MaskFromTheParameterAndTheBannerOnce)
{
    const LevelCase cases[] = {
        {0, 0, false},          {1, 0x1, true},  {31, 0x7fffffff, false}, {32, 0xc3, false},
        {-1, 0xc3, false},      {5, 0x1f, false}, {0, 0, false},
    };
    fake::kernel.reset();
    for (const LevelCase &c : cases) {
        fake::set_param("msg_enable", c.param);
        size_t before = fake::kernel.messages.size();
        net_device *dev = __alloc_ei_netdev(16);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(netdev_ei(dev)->msg_enable, c.mask) << "msg_enable=" << c.param;
        EXPECT_EQ(dev->netdev_ops, &ei_netdev_ops);
        EXPECT_EQ(dev->flags, IFF_BROADCAST | IFF_MULTICAST) << "Ethernet defaults";
        EXPECT_EQ(netdev_ei(dev)->page_lock.lock.owner, nullptr);
        EXPECT_EQ(static_cast<char *>(ei_board_priv(dev)) - static_cast<char *>(netdev_priv(dev)), 152);
        bool printed = fake::kernel.messages.size() > before;
        EXPECT_EQ(printed, c.banner) << "msg_enable=" << c.param;
        if (printed) {
            EXPECT_EQ(fake::kernel.messages.back().level, 6);
            EXPECT_EQ(fake::kernel.messages.back().text.rfind("8390:v1.10cvs 9/23/94 ", 0), 0u);
            EXPECT_EQ(fake::kernel.messages.back().text.back(), '\n');
        }
        fake::free_netdev_fake(dev);
    }
    EXPECT_EQ(fake::kernel.count_messages("8390:v1.10cvs"), 1);
}

} // namespace
