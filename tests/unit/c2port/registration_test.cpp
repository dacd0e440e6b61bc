// Port registration and removal, the module's load and unload, and the attribute set.
#include "c2port_harness.h"

namespace c2sim {
namespace {

using Registration = C2PortTest;

TEST_F(Registration, LoadCreatesTheClassWithItsGroupsAndPrintsTheBanner)
{
    ASSERT_EQ(fake::kernel().classes.size(), 1u);
    EXPECT_STREQ(fake::kernel().classes[0]->name, "c2port");
    ASSERT_NE(port_group(), nullptr);
    // The group list ends at a null entry, so a null second slot means the class carries exactly
    // one group.
    EXPECT_EQ(fake::kernel().classes[0]->dev_groups[1], nullptr);
    ASSERT_FALSE(fake::kernel().log.empty());
    EXPECT_EQ(fake::kernel().log[0].level, 6);
    // With a start position of 0, rfind can only match at the beginning, which makes this a prefix
    // test; text after the version is accepted.
    EXPECT_EQ(fake::kernel().log[0].text.rfind("Silicon Labs C2 port support v. 0.51.0", 0), 0u);
}

// Runs without the fixture because the failure has to be in place before the module's init is
// called. The test therefore resets the fake kernel itself, then injects the error, then calls
// init.
TEST(RegistrationLoad, ClassFailureIsReportedAndReturned)
{
    fake::reset();
    fake::kernel().fail_class_create = -kavon::err::nomem;
    EXPECT_EQ(c2port_host_init(), -kavon::err::nomem);
    EXPECT_EQ(log_count(3, "c2port: failed to allocate class\n"), 1);
    EXPECT_TRUE(fake::kernel().errors.empty());
}

struct AttributeCase {
    const char *name;
    umode_t mode;
};

TEST_F(Registration, TheGroupHoldsTenAttributesAndFlashData)
{
    // Entries are matched by index, so the order here must follow the order of the group's
    // attribute array.
    const AttributeCase expected[] = {
        {"name", 0444},   {"flash_blocks_num", 0444}, {"flash_block_size", 0444}, {"flash_size", 0444},
        {"access", 0644}, {"reset", 0200},            {"dev_id", 0444},           {"rev_id", 0444},
        {"flash_access", 0644}, {"flash_erase", 0200},
    };
    const attribute_group *g = port_group();
    ASSERT_NE(g, nullptr);
    size_t i = 0;
    // The loop runs to the array's null terminator. The ASSERT stops it before it reads past the
    // expected table when the group has too many attributes, and the count check after the loop
    // catches too few.
    for (; g->attrs[i]; i++) {
        ASSERT_LT(i, std::size(expected));
        EXPECT_STREQ(g->attrs[i]->name, expected[i].name);
        EXPECT_EQ(g->attrs[i]->mode, expected[i].mode) << expected[i].name;
        // The group stores pointers to the attr member, which is the first member of
        // device_attribute, so the cast gets back the enclosing object with its callbacks.
        auto *da = reinterpret_cast<device_attribute *>(g->attrs[i]);
        // Callbacks must agree with the mode bits. For access, 0644 & 0444 and 0644 & 0222 are
        // both nonzero, so show and store are required; for reset, 0200 leaves only store.
        EXPECT_EQ(da->show != nullptr, (expected[i].mode & 0444) != 0) << expected[i].name;
        EXPECT_EQ(da->store != nullptr, (expected[i].mode & 0222) != 0) << expected[i].name;
    }
    EXPECT_EQ(i, std::size(expected));
    ASSERT_NE(g->bin_attrs, nullptr);
    EXPECT_STREQ(g->bin_attrs[0]->attr.name, "flash_data");
    EXPECT_EQ(g->bin_attrs[0]->attr.mode, 0644);
    EXPECT_NE(g->bin_attrs[0]->read, nullptr);
    EXPECT_NE(g->bin_attrs[0]->write, nullptr);
    EXPECT_EQ(g->bin_attrs[1], nullptr);
}

TEST_F(Registration, APortGetsADeviceItsNameAndLinesOff)
{
    SimBoard &b = make_board(32, 512);
    c2port_device *p = b.register_port("board-c2");
    ASSERT_FALSE(IS_ERR(p));
    fake::FakeDevice *d = fake::find_device("c2port0");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(&d->dev, p->port_dev);
    EXPECT_EQ(d->dev.driver_data, p);
    // A zero devt means the device is created without a device number.
    EXPECT_EQ(d->devt, 0u);
    EXPECT_EQ(p->port_index, 0);
    EXPECT_STREQ(p->port_name, "board-c2");
    EXPECT_EQ(p->port_ops, &b.ops);
    EXPECT_EQ(p->access_on, 0u);
    EXPECT_EQ(p->flash_access, 0u);
    EXPECT_EQ(p->board_data, nullptr);
    EXPECT_EQ(fake::kernel().mutex_names[&p->mutex], "&c2dev->mutex");
    // Comparing the complete event list shows that registration switches access off once and
    // drives neither the clock nor the data line.
    EXPECT_EQ(b.lines(), (std::vector<LineEvent>{{'A', 0, false}}));
    EXPECT_EQ(log_count(6, "C2 port board-c2 added\n"), 1);
    EXPECT_EQ(log_count(6, "board-c2 flash has 32 blocks x 512 bytes (16384 bytes total)\n"), 1);
    EXPECT_EQ(fake::kernel().log.back().device, "c2port0");
    EXPECT_EQ(show(p, "name").text, "board-c2\n");
}

TEST_F(Registration, ALongNameIsTruncatedTo31Characters)
{
    SimBoard &b = make_board(1, 512);
    std::string name(40, 'n');
    c2port_device *p = b.register_port(name.c_str());
    ASSERT_FALSE(IS_ERR(p));
    // Of the 40 letters given, 31 come back, followed by the newline that the attribute adds.
    EXPECT_EQ(show(p, "name").text, std::string(31, 'n') + "\n");
}

// The what string also becomes the test name suffix, so it must be unique within the suite and a
// valid identifier part. The clear member is a plain function pointer, so the lambdas passed to it
// cannot capture anything.
struct MissingCase {
    const char *what;
    void (*clear)(c2port_ops &);
};

class MissingOps : public C2PortTest, public ::testing::WithParamInterface<MissingCase> {};

// Each case removes one callback and keeps the other four, so every callback is shown to be
// required on its own. The refusal must leave no device, no allocation and no line activity
// behind.
TEST_P(MissingOps, AreRefusedWithoutCreatingAnything)
{
    SimBoard &b = make_board(16, 1024);
    GetParam().clear(b.ops);
    c2port_device *p = b.register_port();
    EXPECT_EQ(PTR_ERR(p), -kavon::err::inval);
    EXPECT_TRUE(fake::kernel().devices.empty());
    EXPECT_EQ(fake::kernel().live_allocations, 0u);
    EXPECT_TRUE(b.events.empty());
    // The number is still free.
    SimBoard &good = make_board(16, 1024);
    ASSERT_FALSE(IS_ERR(good.register_port()));
    EXPECT_EQ(good.port->port_index, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, MissingOps,
    ::testing::Values(MissingCase{"set_access", [](c2port_ops &o) { o.set_access = nullptr; }},
                      MissingCase{"c2d_dir", [](c2port_ops &o) { o.c2d_dir = nullptr; }},
                      MissingCase{"c2ck_set", [](c2port_ops &o) { o.c2ck_set = nullptr; }},
                      MissingCase{"c2d_get", [](c2port_ops &o) { o.c2d_get = nullptr; }},
                      MissingCase{"c2d_set", [](c2port_ops &o) { o.c2d_set = nullptr; }}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(Registration, NullOpsAreRefused)
{
    // The error comes back encoded in the pointer, so callers test it with IS_ERR or PTR_ERR and
    // not against null.
    EXPECT_EQ(PTR_ERR(c2port_device_register("x", nullptr, nullptr)), -kavon::err::inval);
}

struct FailureCase {
    const char *what;
    void (*inject)(fake::Kernel &);
    long error;
};

class RegistrationFailure : public C2PortTest, public ::testing::WithParamInterface<FailureCase> {};

// The first port stays registered and sets the baseline of one device, one allocation and one id.
// Anything left behind by the failed registration would raise one of these counts to two.
TEST_P(RegistrationFailure, CleansUpAndLeavesTheNumberFree)
{
    SimBoard &first = make_board(16, 1024);
    ASSERT_FALSE(IS_ERR(first.register_port("first")));
    SimBoard &b = make_board(8, 1024);
    GetParam().inject(fake::kernel());
    EXPECT_EQ(PTR_ERR(b.register_port()), GetParam().error);
    EXPECT_EQ(fake::kernel().devices.size(), 1u);
    EXPECT_EQ(fake::kernel().live_allocations, 1u);
    EXPECT_TRUE(b.events.empty());
    EXPECT_EQ(fake::kernel().idrs.begin()->second.size(), 1u);

    // All three injections are cleared, whichever one this case set, so that the next registration
    // can succeed.
    fake::Kernel &k = fake::kernel();
    k.fail_kmalloc = false;
    k.fail_idr_alloc = 0;
    k.fail_device_create = 0;
    SimBoard &again = make_board(8, 1024);
    ASSERT_FALSE(IS_ERR(again.register_port()));
    // Index 0 still belongs to the first port. An id leaked by the failed attempt would push this
    // port to 2.
    EXPECT_EQ(again.port->port_index, 1);
    EXPECT_NE(fake::find_device("c2port1"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RegistrationFailure,
    ::testing::Values(FailureCase{"memory", [](fake::Kernel &k) { k.fail_kmalloc = true; }, -kavon::err::nomem},
                      FailureCase{"id", [](fake::Kernel &k) { k.fail_idr_alloc = -kavon::err::nospc; },
                                  -kavon::err::nospc},
                      FailureCase{"device", [](fake::Kernel &k) { k.fail_device_create = -kavon::err::nomem; },
                                  -kavon::err::nomem}),
    [](const auto &info) { return std::string(info.param.what); });

// The ports a, b and c take 0, 1 and 2. Once a is gone, d must get 0 and not 3.
TEST_F(Registration, NumbersAreTheLowestFreeAndReused)
{
    SimBoard &a = make_board(1, 512), &b = make_board(1, 512), &c = make_board(1, 512);
    ASSERT_FALSE(IS_ERR(a.register_port("a")));
    ASSERT_FALSE(IS_ERR(b.register_port("b")));
    ASSERT_FALSE(IS_ERR(c.register_port("c")));
    EXPECT_EQ(c.port->port_index, 2);
    a.unregister_port();
    SimBoard &d = make_board(1, 512);
    ASSERT_FALSE(IS_ERR(d.register_port("d")));
    EXPECT_EQ(d.port->port_index, 0);
    EXPECT_NE(fake::find_device("c2port0"), nullptr);
}

TEST_F(Registration, UnregisteringRemovesExactlyThatPortsDevice)
{
    SimBoard &a = make_board(1, 512), &b = make_board(1, 512);
    ASSERT_FALSE(IS_ERR(a.register_port("zero")));
    ASSERT_FALSE(IS_ERR(b.register_port("one")));
    // Access is switched on before removal, and the recorded events are then cleared, so the check
    // for no events covers unregistering alone.
    ASSERT_EQ(store(b.port, "access", "1"), 1);
    b.clear();
    b.unregister_port();
    // The exact list shows that only the second port's device was removed; the remaining
    // allocation counted at the end belongs to the first port.
    EXPECT_EQ(fake::kernel().removed, (std::vector<std::string>{"c2port1"}));
    EXPECT_NE(fake::find_device("c2port0"), nullptr);
    EXPECT_EQ(log_count(6, "C2 port one removed\n"), 1);
    EXPECT_TRUE(b.events.empty()); // the lines are left as they were
    EXPECT_EQ(fake::kernel().live_allocations, 1u);
}

TEST_F(Registration, UnregisteringNullDoesNothing)
{
    // Loading has already logged the banner, so the test compares the message count before and
    // after instead of expecting an empty log.
    size_t messages = fake::kernel().log.size();
    c2port_device_unregister(nullptr);
    EXPECT_EQ(fake::kernel().log.size(), messages);
}

// The size sits in one attribute object shared by the ports, and each registration overwrites it:
// 16 * 1024 = 16384 first, then 8 * 1024 = 8192. The flash_size attribute still reports each
// port's own total, so code needing a particular port's size cannot rely on the shared field.
TEST_F(Registration, FlashDataSizeIsTheLatestPorts)
{
    SimBoard &big = make_board(16, 1024), &small = make_board(8, 1024);
    ASSERT_FALSE(IS_ERR(big.register_port("big")));
    EXPECT_EQ(flash_data_attribute()->size, 16384u);
    ASSERT_FALSE(IS_ERR(small.register_port("small")));
    EXPECT_EQ(flash_data_attribute()->size, 8192u);
    // The ports' own geometry is unaffected.
    EXPECT_EQ(show(big.port, "flash_size").text, "16384\n");
    EXPECT_EQ(show(small.port, "flash_size").text, "8192\n");
}

} // namespace
} // namespace c2sim
