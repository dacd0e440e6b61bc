// The framework stand-in with drivers of the tests' own and its real 8255 support, against the
// fake kernel services: the attach/detach life cycle, subdevice allocation, port reservation,
// driver registration, the configuration text and the devices' attributes.
#include "fake_kernel.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

// The framework's source is included whole so that the tests can call its attribute functions
// directly. kernel_headers.h has undone its renames by now, so they are made again; otherwise
// these names in the source would mean the C library's types.
#define loff_t kavon_loff_t
#define dev_t kavon_dev_t
#include "platform/vemoti/vemoti_module.cpp"
#undef loff_t
#undef dev_t

namespace {

// A driver whose attach is steered by the test and which records what it saw.
struct probe_state {
    int subdevices = 2;
    // Returned only after the subdevices have been allocated, so an error set here makes an attach
    // fail with something to clean up.
    int attach_result = 0;
    bool scribble = false; // writes every field of its subdevices
    int attach_calls = 0, detach_calls = 0;
    // Attach only ever clears this; a test that attaches twice sets it again in between.
    bool saw_zeroed = true;
    vemoti_devconfig seen{};
} probe;

int probe_attach(vemoti_device *dev, vemoti_devconfig *it)
{
    // Counted before anything can fail, so failed attaches count too, and a zero proves that the
    // framework refused before calling the driver.
    probe.attach_calls++;
    probe.seen = *it;
    it->options[0] = 12345; // the framework's caller keeps its own copy
    // An error of the allocation goes back unchanged, which is how SubdeviceCounts gets to see it
    // through device_config.
    int r = vemoti_alloc_subdevices(dev, probe.subdevices);
    if (r)
        return r;
    for (int i = 0; i < dev->n_subdevices; i++) {
        vemoti_subdevice &s = dev->subdevices[i];
        if (s.device != dev || s.index != i || s.type || s.n_chan || s.io_bits || s.support[0] ||
            s.support[3])
            probe.saw_zeroed = false;
        // Each subdevice is checked before it is filled, so the scribbling shows up only in a
        // later attach that gets stale memory.
        if (probe.scribble) {
            s.type = VEMOTI_SUBD_DIO;
            s.n_chan = 8;
            s.io_bits = 0xff;
            for (unsigned long &w : s.support)
                w = ~0ul;
        }
    }
    return probe.attach_result;
}

void probe_detach(vemoti_device *dev) { probe.detach_calls++; }

// No table of boards is given (count 0, null names), so this driver is found by its own name,
// "probe".
vemoti_driver probe_driver = {nullptr, "probe", &__this_module, probe_attach, probe_detach,
                              nullptr, 0, nullptr, 0};

// A driver with a table of boards.
struct board {
    const char *name;
    int id;
};
const board boards[] = {{"board-a", 1}, {"board-b", 2}};
// Names are reached by stepping sizeof(board) bytes from &boards[0].name. As name is the first
// member, the address of a board's name is also that of the board, which BoardTablesMatchByName
// relies on for board_ptr.
vemoti_driver table_driver = {nullptr, "tables", &__this_module, probe_attach, probe_detach, nullptr,
                              2, &boards[0].name, sizeof(board)};

vemoti_devconfig config(const char *text)
{
    vemoti_devconfig it;
    EXPECT_EQ(vemoti::parse_devconfig(text, std::strlen(text), it), 0) << text;
    return it;
}

// Each test starts with the framework initialised and probe_driver registered. table_driver is
// left to the tests that need it.
class VemotiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        probe = probe_state{};
        // The drivers are static objects that outlive a test, so a link left by an earlier one
        // must not be carried into the new list.
        probe_driver.next = table_driver.next = nullptr;
        ASSERT_EQ(vemoti_init(), 0);
        ASSERT_EQ(vemoti_driver_register(&probe_driver), 0);
        dev = vemoti::device_at(0);
    }
    void TearDown() override
    {
        // Both are unregistered whatever the test did, so unregistering has to accept a driver
        // that isn't in the list. It also detaches devices a test left attached, which is why the
        // module references must be back at zero at the end.
        vemoti_driver_unregister(&probe_driver);
        vemoti_driver_unregister(&table_driver);
        vemoti_exit();
        EXPECT_EQ(fake::module_refs, 0);
    }
    vemoti_device *dev = nullptr;
};

TEST_F(VemotiTest, NewSubdevicesAreZeroed)
{
    // The first attach fills the largest count allowed, 32, and the second one gets to look at
    // what is left of it.
    probe.scribble = true;
    probe.subdevices = 32;
    ASSERT_EQ(vemoti::device_config(dev, config("probe")), 0);
    EXPECT_TRUE(probe.saw_zeroed);
    ASSERT_EQ(vemoti::device_detach(dev), 0);
    // Set afresh, so that a failure in the first attach isn't reported again as one of the second.
    probe.saw_zeroed = true;
    ASSERT_EQ(vemoti::device_config(dev, config("probe")), 0);
    EXPECT_TRUE(probe.saw_zeroed) << "a second attach sees none of the first one's values";
    EXPECT_EQ(vemoti::device_detach(dev), 0);
}

TEST_F(VemotiTest, FailedAttachIsDetached)
{
    // By the time this error is returned, two subdevices exist and the module is held. The
    // framework has to call the driver's detach itself and undo both.
    probe.attach_result = -kavon::err::io;
    EXPECT_EQ(vemoti::device_config(dev, config("probe 1 2")), -kavon::err::io);
    EXPECT_EQ(probe.detach_calls, 1);
    EXPECT_FALSE(dev->attached);
    EXPECT_EQ(dev->driver, nullptr);
    EXPECT_EQ(dev->n_subdevices, 0);
    EXPECT_EQ(fake::module_refs, 0);
    EXPECT_EQ(vemoti::device_detach(dev), -kavon::err::inval) << "nothing left to detach";
}

TEST_F(VemotiTest, AttachHoldsTheDriverModuleAndKeepsTheCallersConfiguration)
{
    vemoti_devconfig it = config("probe 0x300 -5");
    ASSERT_EQ(vemoti::device_config(dev, it), 0);
    EXPECT_EQ(probe.seen.options[0], 0x300);
    EXPECT_EQ(probe.seen.options[1], -5);
    // probe_attach wrote 12345 into the configuration it was given; the caller's must not show it.
    EXPECT_EQ(it.options[0], 0x300);
    EXPECT_TRUE(dev->attached);
    EXPECT_STREQ(dev->board_name, "probe");
    EXPECT_EQ(fake::module_refs, 1);
    // A second configuration is turned down before the driver is asked, so attach_calls stays at
    // 1.
    EXPECT_EQ(vemoti::device_config(dev, it), -kavon::err::busy);
    EXPECT_EQ(probe.attach_calls, 1);
    EXPECT_EQ(vemoti::device_detach(dev), 0);
    EXPECT_EQ(probe.detach_calls, 1);
    EXPECT_EQ(fake::module_refs, 0);
}

TEST_F(VemotiTest, AGoingModuleOrAnUnknownBoardIsNoDevice)
{
    EXPECT_EQ(vemoti::device_config(dev, config("nosuch")), -kavon::err::nodev);
    // From here try_module_get refuses, so a driver that is registered and matches still can't be
    // used, and its attach isn't called.
    fake::module_going = true;
    EXPECT_EQ(vemoti::device_config(dev, config("probe")), -kavon::err::nodev);
    EXPECT_EQ(probe.attach_calls, 0);
}

TEST_F(VemotiTest, BoardTablesMatchByName)
{
    ASSERT_EQ(vemoti_driver_register(&table_driver), 0);
    ASSERT_EQ(vemoti::device_config(dev, config("board-b 1")), 0);
    EXPECT_EQ(dev->driver, &table_driver);
    EXPECT_EQ(dev->board_ptr, &boards[1]);
    EXPECT_STREQ(dev->board_name, "board-b");
    // Device 1 is used because device 0 is attached by now and would answer busy, whatever the
    // name.
    EXPECT_EQ(vemoti::device_config(vemoti::device_at(1), config("tables")), -kavon::err::nodev)
        << "a driver with a board table is known by its boards' names";
    EXPECT_EQ(vemoti::device_detach(dev), 0);
}

TEST_F(VemotiTest, DuplicateDriversAreRefused)
{
    EXPECT_EQ(vemoti_driver_register(&probe_driver), -kavon::err::exist);
    // A different object with the same name, to show that names are compared as well as addresses.
    // Its copied link is cleared before use. Being a local, it must be unregistered before the
    // test returns, or the framework would keep a pointer to a dead object.
    vemoti_driver same_name = probe_driver;
    same_name.next = nullptr;
    EXPECT_EQ(vemoti_driver_register(&same_name), -kavon::err::exist);
    vemoti_driver_unregister(&probe_driver);
    EXPECT_EQ(vemoti_driver_register(&same_name), 0);
    vemoti_driver_unregister(&same_name);
    EXPECT_EQ(vemoti_driver_register(&probe_driver), 0);
}

TEST_F(VemotiTest, UnregisterDetachesItsDevicesOnly)
{
    ASSERT_EQ(vemoti_driver_register(&table_driver), 0);
    ASSERT_EQ(vemoti::device_config(vemoti::device_at(0), config("probe")), 0);
    ASSERT_EQ(vemoti::device_config(vemoti::device_at(1), config("board-a")), 0);
    ASSERT_EQ(vemoti::device_config(vemoti::device_at(2), config("probe")), 0);
    vemoti_driver_unregister(&probe_driver);
    // Both drivers share probe_detach, so a count of 2 also shows that device 1, attached by
    // table_driver, was left alone. Its reference is the one that remains below.
    EXPECT_EQ(probe.detach_calls, 2);
    EXPECT_FALSE(vemoti::device_at(0)->attached);
    EXPECT_TRUE(vemoti::device_at(1)->attached);
    EXPECT_FALSE(vemoti::device_at(2)->attached);
    EXPECT_EQ(fake::module_refs, 1);
    EXPECT_EQ(vemoti::device_config(vemoti::device_at(0), config("probe")), -kavon::err::nodev);
    vemoti_driver_unregister(&table_driver);
    EXPECT_FALSE(vemoti::device_at(1)->attached);
}

TEST_F(VemotiTest, SubdeviceCounts)
{
    // Zero and negative counts are invalid, 33 is one more than the limit, and 1 and 32 are the
    // ends of the accepted range. The first element spells out std::pair, which fixes the type for
    // the bare braces after it.
    for (auto [count, result] : {std::pair{0, -kavon::err::inval}, {-1, -kavon::err::inval},
                                 {33, -kavon::err::nomem}, {1, 0}, {32, 0}}) {
        probe.subdevices = count;
        EXPECT_EQ(vemoti::device_config(dev, config("probe")), result) << count;
        if (result == 0) {
            EXPECT_EQ(dev->n_subdevices, count);
            // Without this the next round would get busy. Rounds that fail need no detach, because
            // the framework has already undone them.
            EXPECT_EQ(vemoti::device_detach(dev), 0);
        }
    }
}

TEST_F(VemotiTest, RegionRequests)
{
    // No driver is attached here, so the name under which the region is claimed is set by hand and
    // taken away again at the end.
    dev->board_name = "probe";
    fake::reserve_for_other(0x3f8, 8);
    EXPECT_EQ(__vemoti_request_region(dev, 0x300, 4), 0);
    EXPECT_EQ(fake::held_by("probe"), (std::vector<std::pair<u64, u64>>{{0x300, 4}}));
    // 0x302 to 0x305 overlaps the 0x300 to 0x303 just taken; the next request, 0x3fc to 0x3ff,
    // overlaps the other owner's 0x3f8 to 0x3ff. A start of 0 is invalid in itself. Each of the
    // three refusals leaves one message.
    EXPECT_EQ(__vemoti_request_region(dev, 0x302, 4), -kavon::err::io);
    EXPECT_EQ(__vemoti_request_region(dev, 0x3fc, 4), -kavon::err::io);
    EXPECT_EQ(__vemoti_request_region(dev, 0, 4), -kavon::err::inval);
    EXPECT_EQ(fake::messages.size(), 3u);
    __release_region(&ioport_resource, 0x300, 4);
    dev->board_name = nullptr;
}

// options lists just the leading values; the slots after them are expected to be 0. For a failing
// text, board and options are not looked at.
struct parse_case {
    const char *text;
    int result;
    const char *board;
    std::vector<int> options;
};

TEST(VemotiConfigText, ParseTable)
{
    // These sit on either side of the limits: a name of 19 characters fits and 20 do not, 32
    // options fit and 33 do not.
    std::string name19(19, 'n'), name20(20, 'n');
    std::string opts32 = "b", opts33 = "b";
    std::vector<int> ones(32, 1);
    for (int i = 0; i < 32; i++)
        opts32 += " 1";
    opts33 = opts32 + " 1";
    // Numbers follow C's prefixes: 010 is octal and gives 8, 0X1f gives 31, and 08 is refused
    // because 8 is no octal digit. Blanks and commas both separate options. Values must fit an
    // int, so 2147483647 passes and 2147483648 does not.
    const parse_case cases[] = {
        {"8255 0x300,0x310 0 0x320\n", 0, "8255", {0x300, 0x310, 0, 0x320}},
        {"  8255\t0X1f  ", 0, "8255", {0x1f}},
        {"8255", 0, "8255", {}},
        {"b 010 -1 +7", 0, "b", {8, -1, 7}},
        {"b 2147483647 -2147483648", 0, "b", {INT_MAX, INT_MIN}},
        {name19.c_str(), 0, name19.c_str(), {}},
        {opts32.c_str(), 0, "b", ones},
        {"", -kavon::err::inval, nullptr, {}},
        {" \n", -kavon::err::inval, nullptr, {}},
        {name20.c_str(), -kavon::err::inval, nullptr, {}},
        {opts33.c_str(), -kavon::err::inval, nullptr, {}},
        {"b 2147483648", -kavon::err::inval, nullptr, {}},
        {"b -2147483649", -kavon::err::inval, nullptr, {}},
        {"b 0x", -kavon::err::inval, nullptr, {}},
        {"b 08", -kavon::err::inval, nullptr, {}},
        {"b 12a", -kavon::err::inval, nullptr, {}},
        {"b -", -kavon::err::inval, nullptr, {}},
    };
    for (const parse_case &c : cases) {
        vemoti_devconfig it;
        ASSERT_EQ(vemoti::parse_devconfig(c.text, std::strlen(c.text), it), c.result) << c.text;
        if (c.result)
            continue;
        EXPECT_STREQ(it.board_name, c.board);
        for (int i = 0; i < VEMOTI_NDEVCONFOPTS; i++)
            EXPECT_EQ(it.options[i], i < int(c.options.size()) ? c.options[i] : 0) << c.text << " #" << i;
    }
    // The length bounds the text: what lies beyond it is not read.
    vemoti_devconfig it;
    // Three characters of the text are "b 1", so the first option is 1 and not 12, and there is no
    // second.
    ASSERT_EQ(vemoti::parse_devconfig("b 12 34", 3, it), 0);
    EXPECT_EQ(it.options[0], 1);
    EXPECT_EQ(it.options[1], 0);
}

TEST_F(VemotiTest, AttributesConfigureAndShow)
{
    ASSERT_NE(dev->class_dev, nullptr);
    EXPECT_EQ(dev->class_dev->driver_data, dev);
    EXPECT_EQ(vemoti_class->dev_groups, vemoti_dev_groups);
    char buf[4096];
    ASSERT_GT(config_show(dev->class_dev, &dev_attr_config, buf), 0);
    EXPECT_STREQ(buf, "(none)\n");

    probe.scribble = true;
    probe.subdevices = 2;
    const char text[] = "probe 0x300\n";
    // The length leaves out the terminating zero, as a written attribute has none. Success returns
    // the full count, 12 here, which tells the writer that everything was taken.
    EXPECT_EQ(config_store(dev->class_dev, &dev_attr_config, text, sizeof text - 1),
              ssize_t(sizeof text - 1));
    config_show(dev->class_dev, &dev_attr_config, buf);
    EXPECT_STREQ(buf, "probe\n");
    ssize_t n = subdevices_show(dev->class_dev, &dev_attr_subdevices, buf);
    EXPECT_EQ(n, ssize_t(std::strlen(buf)));
    // The type and the 8 channels are what probe_attach scribbled into its two subdevices.
    EXPECT_STREQ(buf, "0 dio 8\n1 dio 8\n");
    EXPECT_EQ(config_store(dev->class_dev, &dev_attr_config, text, sizeof text - 1), -kavon::err::busy);
    // The device is still attached, yet the answer is invalid and not busy: the text is judged
    // first.
    EXPECT_EQ(config_store(dev->class_dev, &dev_attr_config, "", 0), -kavon::err::inval);

    EXPECT_EQ(detach_store(dev->class_dev, &dev_attr_detach, "1", 1), 1);
    EXPECT_FALSE(dev->attached);
    // With no subdevices left the output is empty, which is a length of 0 and no error.
    EXPECT_EQ(subdevices_show(dev->class_dev, &dev_attr_subdevices, buf), 0);
    EXPECT_EQ(detach_store(dev->class_dev, &dev_attr_detach, "1", 1), -kavon::err::inval);
}

// The real 8255 support: mode 0, every port an input, through the control port at base + 3.
TEST_F(VemotiTest, Support8255SetsUpADigitalIoSubdevice)
{
    vemoti_subdevice s{};
    // Base 0xe0 puts the control port at 0xe3. The byte 0x9b is the mode-set bit 0x80 with the
    // input bits of port A (0x10), upper C (0x08), B (0x02) and lower C (0x01). Three ports of 8
    // bits make the 24 channels.
    EXPECT_EQ(subdev_8255_io_init(dev, &s, 0xe0), 0);
    EXPECT_EQ(s.type, VEMOTI_SUBD_DIO);
    EXPECT_EQ(s.n_chan, 24);
    EXPECT_EQ(subdev_8255_regbase(&s), 0xe0u);
    EXPECT_EQ(fake::port_writes, (std::vector<std::pair<u16, u8>>{{0xe3, 0x9b}}));

    // All four ports must lie within 0xffff: 0xfffd + 3 is 0x10000, one too far, while 0xfffc + 3
    // is 0xffff and is accepted below. With ~0ul the sum would wrap to 2, so checking the sum
    // alone would let it pass.
    for (unsigned long bad : {0ul, 0xfffdul, 0x10000ul, ~0ul}) {
        vemoti_subdevice t{};
        EXPECT_EQ(subdev_8255_io_init(dev, &t, bad), -kavon::err::inval) << bad;
        EXPECT_EQ(t.type, VEMOTI_SUBD_UNUSED);
    }
    EXPECT_EQ(fake::port_writes.size(), 1u) << "no port written for a base that can't be a chip";
    EXPECT_EQ(subdev_8255_io_init(dev, &s, 0xfffc), 0);
}

} // namespace
