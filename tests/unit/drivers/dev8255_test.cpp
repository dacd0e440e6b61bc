// The 8255 driver with the framework stand-in, against the fake kernel services and a fake 8255
// support that can refuse chosen bases.
#include "fake_kernel.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/vemoti/framework.h"

// The driver source is compiled into this test. While it is included, its loff_t and dev_t are
// renamed so they cannot collide with C library types of the same names that the standard headers
// above may have declared.
#define loff_t kavon_loff_t
#define dev_t kavon_dev_t
#include "drivers/daq/8255/8255.cpp"
#undef loff_t
#undef dev_t

namespace {
// Read by subdev_8255_io_init during an attach, so a test must fill it before calling attach().
std::set<unsigned long> refused_bases;
} // namespace

// Link-time replacement for the 8255 support. A refused base returns before the subdevice is
// touched, so nothing is left half set up.
extern "C" int subdev_8255_io_init(vemoti_device *, vemoti_subdevice *s, unsigned long iobase)
{
    if (refused_bases.count(iobase))
        return -kavon::err::io;
    s->type = VEMOTI_SUBD_DIO;
    s->n_chan = 24;
    // Keeps the base where subdev_8255_regbase reads it back, so the two functions must agree on
    // this slot.
    s->support[0] = iobase;
    return 0;
}

extern "C" unsigned long subdev_8255_regbase(vemoti_subdevice *s) { return s->support[0]; }

namespace {

using held_list = std::vector<std::pair<u64, u64>>;

class Dev8255Test : public ::testing::Test {
protected:
    // The order matters: the fake state is cleared before the framework and driver start using it,
    // and device_at is asked for a device only after framework_init.
    void SetUp() override
    {
        fake::reset();
        refused_bases.clear();
        vemoti::framework_init();
        dev = vemoti::device_at(0);
        ASSERT_EQ(dev_8255_driver_init(), 0);
    }
    // The driver exit detaches whatever a test left attached, so the checks after it see the final
    // balance. A test that calls the exit itself has to register the driver again first.
    void TearDown() override
    {
        dev_8255_driver_exit();
        EXPECT_EQ(fake::module_refs, 0);
        EXPECT_TRUE(fake::held_by("8255").empty()) << "everything released by the end";
    }
    // Options not given stay 0 because the record is value-initialised, so a short list ends in a
    // zero. At most 32 values are copied.
    int attach(std::vector<int> options)
    {
        vemoti_devconfig it{};
        std::snprintf(it.board_name, sizeof it.board_name, "8255");
        for (size_t i = 0; i < options.size() && i < 32; i++)
            it.options[i] = options[i];
        return vemoti::device_config(dev, it);
    }
    std::vector<int> types() const
    {
        std::vector<int> t;
        for (int i = 0; i < dev->n_subdevices; i++)
            t.push_back(dev->subdevices[i].type);
        return t;
    }
    vemoti_device *dev = nullptr;
};

struct attach_case {
    const char *what;
    std::vector<int> options;
    // Pairs are start and length, as in held_list: {0x312, 1} is the single port 0x312.
    std::vector<std::pair<u64, u64>> taken; // reserved by someone else first
    std::set<unsigned long> refused;        // bases the 8255 support refuses
    int result;
    std::vector<int> types;    // subdevice types after the attach, when it succeeded
    held_list held;            // what the device holds after the attach
};

TEST_F(Dev8255Test, AttachTable)
{
    constexpr int D = VEMOTI_SUBD_DIO, U = VEMOTI_SUBD_UNUSED;
    std::vector<int> all32;
    std::vector<int> all32_types;
    held_list all32_held;
    // The bases run from 0x400 to 0x47c in steps of 4, so the 32 four-port ranges touch but never
    // overlap.
    for (int i = 0; i < 32; i++) {
        all32.push_back(0x400 + 4 * i);
        all32_types.push_back(D);
        all32_held.push_back({u64(0x400 + 4 * i), 4});
    }
    std::vector<int> more_than_32 = all32;
    more_than_32.push_back(0x600);

    // A taken port costs only its own chip: port 0x312 lies inside 0x310..0x313, so the second
    // subdevice becomes unused while the attach still succeeds. A refusal by the support fails the
    // whole attach.
    const attach_case cases[] = {
        {"leading non-zero options", {0x300, 0x310, 0, 0x320}, {}, {}, 0, {D, D},
         {{0x300, 4}, {0x310, 4}}},
        {"no option", {}, {}, {}, -kavon::err::inval, {}, {}},
        {"first option 0", {0, 0x300}, {}, {}, -kavon::err::inval, {}, {}},
        {"a port taken", {0x300, 0x310, 0x320}, {{0x312, 1}}, {}, 0, {D, U, D},
         {{0x300, 4}, {0x320, 4}}},
        {"every port taken", {0x300, 0x310}, {{0x300, 0x20}}, {}, 0, {U, U}, {}},
        {"32 options", all32, {}, {}, 0, all32_types, all32_held},
        {"a 33rd is not read", more_than_32, {}, {}, 0, all32_types, all32_held},
        // A refused chip: its region goes back, the attach fails and the framework's detach
        // releases exactly what the chips before it hold; the one after it was never reserved.
        {"support refuses the second chip", {0x300, 0x310, 0x320}, {}, {0x310},
         -kavon::err::io, {}, {}},
        {"support refuses the first chip", {0x300, 0x310}, {}, {0x300}, -kavon::err::io, {}, {}},
    };
    for (const attach_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only these two lists are cleared between rows. A full fake::reset() would also zero
        // module_refs and hide a reference leaked by an earlier row.
        fake::regions.clear();
        fake::messages.clear();
        for (auto [start, len] : c.taken)
            fake::reserve_for_other(start, len);
        refused_bases = c.refused;

        EXPECT_EQ(attach(c.options), c.result);
        EXPECT_EQ(dev->attached, c.result == 0);
        if (c.result == 0)
            EXPECT_EQ(types(), c.types);
        else
            EXPECT_EQ(dev->n_subdevices, 0) << "a failed attach leaves no subdevices";
        // held_by reports in order of reservation, so the expected list has to follow the order of
        // the options.
        EXPECT_EQ(fake::held_by("8255"), c.held);
        EXPECT_EQ(fake::module_refs, c.result == 0 ? 1 : 0);
        if (c.result == -kavon::err::inval)
            EXPECT_EQ(fake::messages, std::vector<std::string>{"no devices specified\n"});

        // A failed attach must already have given everything back, so the checks below apply to it
        // without a detach.
        if (dev->attached)
            EXPECT_EQ(vemoti::device_detach(dev), 0);
        EXPECT_TRUE(fake::held_by("8255").empty()) << "detach releases every region held";
        EXPECT_EQ(fake::held_by("other").size(), c.taken.size()) << "and nobody else's";
    }
}

TEST_F(Dev8255Test, OptionsAreWidenedWithSignExtension)
{
    // -4 widens to 0xfffffffffffffffc and its four ports end exactly at the top of the range, so
    // it is requested and then refused for lying above 0xffff. -1 would wrap past zero and is
    // never requested, which leaves 0x300 as the second request.
    EXPECT_EQ(attach({-4, 0x300, -1}), 0);
    ASSERT_EQ(fake::requested_starts.size(), 2u) << "a range that wraps is not requested";
    EXPECT_EQ(fake::requested_starts[0], 0xfffffffffffffffcu);
    EXPECT_EQ(types(), (std::vector<int>{VEMOTI_SUBD_UNUSED, VEMOTI_SUBD_DIO, VEMOTI_SUBD_UNUSED}));
    EXPECT_EQ(vemoti::device_detach(dev), 0);
}

TEST_F(Dev8255Test, DetachAndReattachHoldTheSame)
{
    fake::reserve_for_other(0x310, 4);
    ASSERT_EQ(attach({0x300, 0x310, 0x320}), 0);
    held_list first = fake::held_by("8255");
    // Index 2 still belongs to the third option, because the taken chip before it keeps its place
    // as an unused subdevice.
    EXPECT_EQ(subdev_8255_regbase(&dev->subdevices[2]), 0x320u);
    EXPECT_EQ(vemoti::device_detach(dev), 0);
    EXPECT_TRUE(fake::held_by("8255").empty());
    ASSERT_EQ(attach({0x300, 0x310, 0x320}), 0);
    EXPECT_EQ(fake::held_by("8255"), first);
    EXPECT_EQ(vemoti::device_detach(dev), 0);
}

TEST_F(Dev8255Test, ModuleExitDetachesAttachedDevices)
{
    ASSERT_EQ(attach({0x300}), 0);
    // attach() works only on device 0, so the record for the second device is built here.
    ASSERT_EQ(vemoti::device_config(vemoti::device_at(1), [] {
                  vemoti_devconfig it{};
                  std::snprintf(it.board_name, sizeof it.board_name, "8255");
                  it.options[0] = 0x310;
                  return it;
              }()),
              0);
    EXPECT_EQ(fake::module_refs, 2) << "the driver's module is held by each attached device";
    dev_8255_driver_exit();
    EXPECT_FALSE(dev->attached);
    EXPECT_FALSE(vemoti::device_at(1)->attached);
    EXPECT_TRUE(fake::held_by("8255").empty());
    EXPECT_EQ(fake::module_refs, 0);
    EXPECT_EQ(attach({0x300}), -kavon::err::nodev) << "the driver is gone";
    ASSERT_EQ(dev_8255_driver_init(), 0); // for TearDown
}

TEST_F(Dev8255Test, DriverRecord)
{
    // SetUp has already registered the record, so these values are the ones seen after
    // registration.
    EXPECT_EQ(dev_8255_driver.next, nullptr);
    EXPECT_STREQ(dev_8255_driver.driver_name, "8255");
    EXPECT_EQ(dev_8255_driver.module, &__this_module);
    EXPECT_EQ(dev_8255_driver.auto_attach, nullptr);
    EXPECT_EQ(dev_8255_driver.num_names, 0u);
    EXPECT_EQ(dev_8255_driver.board_name, nullptr);
    EXPECT_EQ(dev_8255_driver.offset, 0);
    EXPECT_EQ(dev_8255_driver_init(), -kavon::err::exist) << "registered once only";
}

} // namespace
