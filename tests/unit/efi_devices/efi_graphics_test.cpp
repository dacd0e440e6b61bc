// The display step against fake graphics-output and UGA protocols.
#include "devices_support.h"

#include "efi_graphics.h"
#include "efi_later.h"
#include "efi_options.h"

#include <kavon/efi/uefi_devices.h>

#include <cstring>

namespace efi_test {
namespace {

using fake_uefi::Args;

// Describes one graphics mode for FakeGop. The tests fill it by position, so member order matters:
// {1024, 768, kBgr, {}, 1032} leaves the masks zero and sets a stride wider than the mode.
struct Mode {
    u32 width, height, format;
    // Order is red, green, blue, reserved, the order in which info_of() hands them on. The tests
    // set them only for kMask modes.
    u32 masks[4] = {0, 0, 0, 0};
    u32 stride = 0; // 0: the width
    // Makes QueryMode fail for this mode alone. The mode still counts towards max_mode, so the
    // stub meets it whenever it walks the modes.
    bool query_fails = false;
};

constexpr u32 kBgr = EFI_GOP_BGR8, kRgb = EFI_GOP_RGB8, kMask = EFI_GOP_BITMASK, kBlt = EFI_GOP_BLT_ONLY;

Mode masked(u32 w, u32 h, u32 r, u32 g, u32 b, u32 x)
{
    Mode m{w, h, kMask};
    m.masks[0] = r;
    m.masks[1] = g;
    m.masks[2] = b;
    m.masks[3] = x;
    return m;
}

// A graphics output instance: QueryMode hands out pool the stub must free, SetMode switches the
// Mode record (or fails on request).
class FakeGop {
public:
    // Builds what the stub reads without a call: a mode record pointing at an information block,
    // both in low memory so that their addresses also fit the 32-bit layout's u32 info field. The
    // current index goes to select() without a range check, so it must be below modes.size().
    FakeGop(fake_uefi::Firmware &fw, std::vector<Mode> modes, u32 current, u64 frame_buffer)
        : fw_(fw), modes_(std::move(modes))
    {
        info_ = fw.low_address(fw.alloc_low(sizeof(efi_gop_mode_info)));
        mode_ = fw.low_address(fw.alloc_low(sizeof(efi_gop_mode64)));
        // The two record layouts differ in the width of the info pointer, so each is filled
        // through its own type.
        if (fw.is32()) {
            auto *m = fw.at<efi_gop_mode32>(mode_);
            m->max_mode = u32(modes_.size());
            m->info = u32(info_);
            m->size_of_info = sizeof(efi_gop_mode_info);
            m->frame_buffer_base = frame_buffer;
        } else {
            auto *m = fw.at<efi_gop_mode64>(mode_);
            m->max_mode = u32(modes_.size());
            m->info = info_;
            m->size_of_info = sizeof(efi_gop_mode_info);
            m->frame_buffer_base = frame_buffer;
        }
        // Has to follow the allocations above, because select() writes through both info_ and
        // mode_.
        select(current);
        // The protocol's data after its three functions is the pointer to the mode record, 4 or 8
        // bytes wide. Copying the first 4 bytes of the u64 yields its low half on a little-endian
        // host, which is enough for a low address.
        std::vector<u8> mode_ptr(fw.is32() ? 4 : 8);
        memcpy(mode_ptr.data(), &mode_, mode_ptr.size());
        iface = fw.make_protocol({{"QueryMode", [this](Args &a) { return query(a); }},
                                  {"SetMode", [this](Args &a) { return set(a); }},
                                  {"Blt", unexpected("Blt")}},
                                 mode_ptr);
    }

    u64 iface = 0;
    std::vector<u32> set_calls;
    unsigned queries = 0;
    bool set_mode_fails = false;

private:
    static efi_gop_mode_info info_of(const Mode &m)
    {
        return {0, m.width, m.height, m.format, m.masks[0], m.masks[1], m.masks[2], m.masks[3],
                m.stride ? m.stride : m.width};
    }
    // Makes mode n current by rewriting the shared information block and the current mode number.
    // The 64-bit offset serves both widths, which holds only while the mode field sits at the same
    // place in both records. The caller checks n.
    void select(u32 n)
    {
        *fw_.at<efi_gop_mode_info>(info_) = info_of(modes_[n]);
        *fw_.at<u32>(mode_ + offsetof(efi_gop_mode64, mode)) = n;
    }
    efi_status_t query(Args &a)
    {
        u64 self = a.word();
        u32 n = u32(a.word());
        u64 size_out = a.word(), info_out = a.word();
        EXPECT_EQ(self, iface);
        queries++;
        // Fails before any pool is handed out, so the stub has nothing to free for such a mode.
        // Each successful query adds a separate block, and a walk over several modes must free
        // them one by one.
        if (n >= modes_.size() || modes_[n].query_fails)
            return EFI_DEVICE_ERROR;
        efi_gop_mode_info info = info_of(modes_[n]);
        fw_.write_uintn(size_out, sizeof(info));
        u64 block = fw_.add_pool(sizeof(info), EfiBootServicesData);
        memcpy(fw_.at<void>(block), &info, sizeof(info));
        fw_.write_uintn(info_out, block);
        return EFI_SUCCESS;
    }
    efi_status_t set(Args &a)
    {
        EXPECT_EQ(a.word(), iface);
        u32 n = u32(a.word());
        // Recorded before the failure check, so that a test can see an attempt that was refused.
        set_calls.push_back(n);
        if (set_mode_fails || n >= modes_.size())
            return EFI_DEVICE_ERROR;
        // Reached only on success: after a refused SetMode the records still describe the old
        // mode, as the stub is expected to do.
        select(n);
        return EFI_SUCCESS;
    }

    fake_uefi::Firmware &fw_;
    std::vector<Mode> modes_;
    u64 info_ = 0, mode_ = 0;
};

class GraphicsTest : public DeviceTest {
protected:
    // Installs one instance on a new handle and, if asked, marks that handle as a console-out
    // device. The returned reference survives later add_gop() calls, since the vector holds
    // pointers and not the objects, but it ends with gops_.clear().
    FakeGop &add_gop(std::vector<Mode> modes, u32 current, u64 frame_buffer = 0x80000000,
                     bool console_out = true)
    {
        gops_.push_back(std::make_unique<FakeGop>(*fw, std::move(modes), current, frame_buffer));
        u64 h = fw->new_handle();
        fw->install_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, gops_.back()->iface);
        if (console_out)
            fw->install_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, 0x1000);
        return *gops_.back();
    }
    // Installs a UGA instance that can only be asked for its mode. A failing GetMode returns
    // before it writes any output, so no size leaks into the description.
    void add_uga(u32 width, u32 height, bool with_pci_io, bool get_mode_fails = false)
    {
        u64 uga = fw->make_protocol(
            {{"UGA.GetMode",
              [this, width, height, get_mode_fails](Args &a) {
                  // Skips the protocol pointer. The remaining words are the addresses for width,
                  // height, depth and refresh rate, and must be taken in that order.
                  a.word();
                  u64 w = a.word(), h = a.word(), d = a.word(), r = a.word();
                  if (get_mode_fails)
                      return EFI_DEVICE_ERROR;
                  *fw->at<u32>(w) = width;
                  *fw->at<u32>(h) = height;
                  *fw->at<u32>(d) = 24; // a depth the description must not use
                  *fw->at<u32>(r) = 60;
                  return EFI_SUCCESS;
              }},
             {"UGA.SetMode", unexpected("UGA.SetMode")},
             {"UGA.Blt", unexpected("UGA.Blt")}});
        u64 h = fw->new_handle();
        fw->install_protocol(h, EFI_UGA_DRAW_PROTOCOL_GUID, uga);
        if (with_pci_io)
            fw->install_protocol(h, EFI_PCI_IO_PROTOCOL_GUID, 0x2000);
    }
    // Runs the display step, optionally after parsing a request into the global video_request.
    // With no request text that global is left as it stands. Each run also checks that no pool
    // remains, so success, error and fallback paths are all tested for leaks.
    void setup(const char *request = nullptr)
    {
        if (request)
            efi_parse_efifb_options(request);
        run([&] { efi_setup_graphics(&bp); });
        EXPECT_EQ(pool_left(), 0u) << "handle buffers and mode information are freed";
    }
    const screen_info &si() const { return bp.screen_info; }
    // Renders the colour layout as size@position for red, green, blue and reserved, so one string
    // compares all eight fields. Blue in the lowest byte gives "8@16 8@8 8@0 8@24".
    std::string colours() const
    {
        char t[64];
        snprintf(t, sizeof(t), "%u@%u %u@%u %u@%u %u@%u", si().red_size, si().red_pos, si().green_size,
                 si().green_pos, si().blue_size, si().blue_pos, si().rsvd_size, si().rsvd_pos);
        return t;
    }

    // The protocol handlers capture each FakeGop's address, so the objects are held by pointer and
    // do not move as the vector grows. They also refer to the firmware they were built with, so a
    // test that replaces fw clears this too.
    std::vector<std::unique_ptr<FakeGop>> gops_;
};

// Kinds in the table: 0 is no request, 1 a mode number, 2 a resolution, 3 auto and 4 list. The
// second value is compared with the mode field in every case, and holds the mode number for kind 1
// but the width for kind 2.
TEST(EfifbOptions, RequestsAsParsed)
{
    struct Case {
        const char *text;
        efi_video_request want;
    };
    const efi_video_request none{};
    // Numbers follow C prefixes, so "010" is octal 8. A depth of 280 becomes 280 - 256 = 24.
    // Within a list the last valid entry wins and replaces the whole request: "mode=5,auto" leaves
    // kind 3 with mode 0. Entries that do not parse are passed over, which is why
    // "foo,mode=4,1024x" still yields mode 4.
    const Case cases[] = {
        {"mode=0x2", {1, 2, 0, 0, 0}},
        {"mode=02", {1, 2, 0, 0, 0}},
        {"mode=010", {1, 8, 0, 0, 0}},
        {"mode=5x", none},
        {"mode=", none},
        {"1024x768", {2, 1024, 768, -1, 0}},
        {"1024x768-bgr", {2, 1024, 768, 1, 0}},
        {"1024x768-rgb", {2, 1024, 768, 0, 0}},
        {"1024x768-24", {2, 1024, 768, -1, 24}},
        {"800x600-280", {2, 800, 600, -1, 24}}, // only the low 8 bits of the depth
        {"1024x768-rgb-24", none},
        {"1024x768-abc", none},
        {"1024x", none},
        {"mode=5,auto", {3, 0, 0, 0, 0}},
        {"auto,foo", {3, 0, 0, 0, 0}},
        {"list", {4, 0, 0, 0, 0}},
        {"autox,listy", none},
        {"foo,mode=4,1024x", {1, 4, 0, 0, 0}},
        {"", none},
    };
    for (const Case &c : cases) {
        // The parser leaves the request alone when nothing in the text is valid, so without this
        // reset the cases expecting none would see the previous result.
        video_request = {};
        efi_parse_efifb_options(c.text);
        const efi_video_request &r = video_request;
        EXPECT_EQ(r.kind, c.want.kind) << c.text;
        EXPECT_EQ(r.mode, c.want.mode) << c.text;
        EXPECT_EQ(r.height, c.want.height) << c.text;
        // The pixel format has meaning only for a resolution request. For the other kinds the
        // value is compared with itself and so is left unchecked.
        EXPECT_EQ(r.pixel_format, c.want.kind == 2 ? c.want.pixel_format : r.pixel_format) << c.text;
        EXPECT_EQ(r.depth, c.want.depth) << c.text;
    }
}

// Three calls without a reset in between: neither the empty text nor the unknown word may clear
// the mode 3 set by the first.
TEST(EfifbOptions, AnEmptyListKeepsAnEarlierRequest)
{
    video_request = {};
    efi_parse_efifb_options("mode=3");
    efi_parse_efifb_options("");
    efi_parse_efifb_options("bogus");
    EXPECT_EQ(video_request.kind, 1u);
    EXPECT_EQ(video_request.mode, 3u);
}

// A mask's position is its lowest set bit and its size the length of the run from there: 0x07E0
// covers bits 5 to 10, hence position 5 and size 6.
TEST(PixelArithmetic, MaskPositionsAndDepths)
{
    struct Case {
        u32 mask;
        u8 pos, size;
    };
    const Case cases[] = {{0xF800, 11, 5}, {0x07E0, 5, 6}, {0x001F, 0, 5}, {0, 0, 0},
                          {0xFF000000, 24, 8}, {0x00FF0000, 16, 8}, {0x0000FF00, 8, 8}};
    for (const Case &c : cases) {
        // Starting at 99 shows that a zero mask has both outputs written as 0 and not merely left
        // alone.
        u8 pos = 99, size = 99;
        gop_mask_position(c.mask, &pos, &size);
        EXPECT_EQ(pos, c.pos) << std::hex << c.mask;
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
    }
    EXPECT_EQ(gop_pixel_depth(kMask, 0xF800, 0x07E0, 0x001F, 0), 16);
    EXPECT_EQ(gop_pixel_depth(kMask, 0xFF0000, 0xFF00, 0xFF, 0), 24);
    EXPECT_EQ(gop_pixel_depth(kMask, 0xFF0000, 0xFF00, 0, 0), 16); // the span, not the bit count
    EXPECT_EQ(gop_pixel_depth(kMask, 0, 0, 0, 0), 0);
    // The two 8-bit-per-colour formats are 32 bits deep whatever the masks hold, as the stray
    // 0xF800 on the next line shows.
    EXPECT_EQ(gop_pixel_depth(kBgr, 0, 0, 0, 0), 32);
    EXPECT_EQ(gop_pixel_depth(kRgb, 0xF800, 0, 0, 0), 32);
}

TEST_P(GraphicsTest, DescribesTheCurrentModeOfTheOnlyInstance)
{
    // Filled with junk first, so that the zero checks at the end prove the step clears the
    // structure.
    memset(&bp.screen_info, 0x5a, sizeof(bp.screen_info));
    // Mode 1 is current, so describing mode 0 would show up. Its stride exceeds its width, which
    // separates the two: a line takes 4 * 1032 = 4128 bytes, not 4 * 1024 = 4096.
    FakeGop &gop = add_gop({{800, 600, kRgb}, {1024, 768, kBgr, {}, 1032}}, 1, 0x80000000);
    setup();
    EXPECT_TRUE(gop.set_calls.empty());
    EXPECT_EQ(si().orig_video_isVGA, 0x70);
    EXPECT_EQ(si().lfb_width, 1024);
    EXPECT_EQ(si().lfb_height, 768);
    EXPECT_EQ(si().lfb_depth, 32);
    EXPECT_EQ(si().lfb_linelength, 4 * 1032);
    EXPECT_EQ(si().lfb_base, 0x80000000u);
    EXPECT_EQ(si().ext_lfb_base, 0u);
    EXPECT_EQ(si().lfb_size, 4u * 1032 * 768);
    EXPECT_EQ(si().pages, 1);
    EXPECT_EQ(si().capabilities, 0x1u);
    EXPECT_EQ(colours(), "8@16 8@8 8@0 8@24");
    // Everything else was cleared.
    EXPECT_EQ(si().orig_x, 0);
    EXPECT_EQ(si().cl_magic, 0);
    EXPECT_EQ(si().vesa_attributes, 0);
}

// The base is split into halves: 0x12345678000 gives 0x45678000 for the low 32 bits and 0x123 for
// the rest. Capabilities then gain bit 1, making 0x3 where a base below 4 GiB gives 0x1.
TEST_P(GraphicsTest, RedGreenBlueAndAFrameBufferAbove4GiB)
{
    add_gop({{640, 480, kRgb}}, 0, 0x12345678000ull);
    setup();
    EXPECT_EQ(colours(), "8@0 8@8 8@16 8@24");
    EXPECT_EQ(si().lfb_base, 0x45678000u);
    EXPECT_EQ(si().ext_lfb_base, 0x123u);
    EXPECT_EQ(si().capabilities, 0x3u);
}

// For mask formats the depth comes from the masks, and the line length from stride and depth: 800
// * 16 / 8 = 1600 bytes, and 800 * 24 / 8 = 2400.
TEST_P(GraphicsTest, BitMaskModes)
{
    struct Case {
        Mode mode;
        const char *colours;
        u16 depth, linelength;
    };
    const Case cases[] = {
        {masked(800, 600, 0xF800, 0x07E0, 0x001F, 0), "5@11 6@5 5@0 0@0", 16, 1600},
        {masked(800, 600, 0xFF0000, 0xFF00, 0xFF, 0), "8@16 8@8 8@0 0@0", 24, 2400},
        {masked(800, 600, 0xFF, 0xFF00, 0xFF0000, 0xFF000000), "8@0 8@8 8@16 8@24", 32, 3200},
    };
    for (const Case &c : cases) {
        // A new firmware for each case, since an instance installed for the previous one would
        // otherwise still be found.
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        gops_.clear();
        add_gop({c.mode}, 0);
        setup();
        EXPECT_EQ(colours(), c.colours);
        EXPECT_EQ(si().lfb_depth, c.depth);
        EXPECT_EQ(si().lfb_linelength, c.linelength);
        EXPECT_EQ(si().lfb_size, u32(c.linelength) * 600);
    }
}

// Indices are mode numbers, and the request table depends on them. Mode 4 has the largest area but
// cannot be queried, and mode 3 cannot be described, so neither may be chosen. Modes 1, 2 and 5
// share a size and differ only in format or depth.
std::vector<Mode> selection_modes()
{
    Mode failing{1280, 1024, kBgr};
    failing.query_fails = true;
    return {{800, 600, kBgr},
            {1024, 768, kRgb},
            masked(1024, 768, 0xFF0000, 0xFF00, 0xFF, 0),
            {640, 480, kBlt},
            failing,
            {1024, 768, kBgr}};
}

TEST_P(GraphicsTest, RequestsChooseTheTargetMode)
{
    struct Case {
        const char *request;
        u32 current;
        int set_to; // -1: no SetMode
        const char *error;
    };
    // A resolution takes the first mode that satisfies all that was asked: "1024x768-24" skips
    // 32-bit mode 1 and reaches mode 2, while "-bgr" goes on to mode 5. Mode 6 is one past the
    // end. "640x480" matches only the blt-only mode 3 and so counts as not found. When the target
    // is already current, SetMode is not called.
    const Case cases[] = {
        {"mode=1", 0, 1, nullptr},
        {"mode=0", 0, -1, nullptr},
        {"mode=6", 0, -1, "ERROR: Requested mode is invalid\n"},
        {"mode=3", 0, -1, "ERROR: Invalid PixelFormat\n"},
        {"mode=4", 0, -1, "ERROR: Couldn't get mode information\n"},
        {"1024x768", 0, 1, nullptr},
        {"1024x768-24", 0, 2, nullptr},
        {"1024x768-32", 0, 1, nullptr},
        {"1024x768-bgr", 0, 5, nullptr},
        {"1024x768-bgr", 5, -1, nullptr},
        {"640x480", 0, -1, "ERROR: Couldn't find requested mode\n"},
        {"800x600", 0, -1, nullptr},
        {"auto", 0, 1, nullptr}, // the first of the largest area with the greatest depth
        {"auto", 2, 1, nullptr}, // more depth beats the 24-bit current mode
        {"auto", 5, -1, nullptr}, // equal area and depth: the current mode stays
        {"", 0, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " from mode " + std::to_string(c.current));
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        gops_.clear();
        // Needed for the last case above all: empty text sets nothing, so an earlier request would
        // still apply.
        video_request = {};
        FakeGop &gop = add_gop(selection_modes(), c.current);
        setup(c.request);
        if (c.set_to < 0)
            EXPECT_TRUE(gop.set_calls.empty());
        else
            EXPECT_EQ(gop.set_calls, std::vector<u32>{u32(c.set_to)});
        // A rejected request is not fatal. The error is printed and the mode that was current is
        // described as usual.
        u32 in_force = c.set_to < 0 ? c.current : u32(c.set_to);
        EXPECT_EQ(si().lfb_width, selection_modes()[in_force].width);
        EXPECT_EQ(si().lfb_height, selection_modes()[in_force].height);
        if (c.error)
            EXPECT_EQ(console(), std::string("EFI stub: ") + c.error);
        else
            EXPECT_EQ(console(), "");
    }
}

// Modes 1 and 2 tie in area and depth and both beat the current mode. Pixel format does not break
// the tie; the lower number does.
TEST_P(GraphicsTest, AutoWithEqualCandidatesTakesTheLowestNumber)
{
    FakeGop &gop = add_gop({{640, 480, kBgr}, {1024, 768, kRgb}, {1024, 768, kBgr}}, 0);
    setup("auto");
    EXPECT_EQ(gop.set_calls, std::vector<u32>{1});
}

// One attempt, one message, and then mode 0 is still described with a valid video type.
TEST_P(GraphicsTest, AFailedSetModeLeavesTheCurrentModeDescribed)
{
    FakeGop &gop = add_gop({{800, 600, kBgr}, {1024, 768, kBgr}}, 0);
    gop.set_mode_fails = true;
    setup("mode=1");
    EXPECT_EQ(gop.set_calls, std::vector<u32>{1});
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\n");
    EXPECT_EQ(si().lfb_width, 800);
    EXPECT_EQ(si().orig_video_isVGA, 0x70);
}

// The console-out instance is added second, so taking simply the first would give width 800. In
// the second half the console-out instance is blt-only, and the choice falls to the first of the
// two others.
TEST_P(GraphicsTest, TheConsoleOutInstanceIsPreferredAndBltOnlyIsPassedOver)
{
    add_gop({{800, 600, kBgr}}, 0, 0x80000000, false);
    add_gop({{1024, 768, kBgr}}, 0, 0x90000000, true);
    setup();
    EXPECT_EQ(si().lfb_width, 1024);
    EXPECT_EQ(si().lfb_base, 0x90000000u);

    fw = std::make_unique<fake_uefi::Firmware>(GetParam());
    gops_.clear();
    add_gop({{1024, 768, kBlt}}, 0, 0x90000000, true);
    add_gop({{800, 600, kBgr}}, 0, 0x80000000, false);
    add_gop({{640, 480, kBgr}}, 0, 0x70000000, false);
    setup();
    EXPECT_EQ(si().lfb_width, 800) << "the first usable instance, as none on console-out is usable";
}

// The 800x600 instance answers first but has no PCI I/O, so a later one that has it replaces it.
// The walk stops there and 1280x1024 is never taken.
TEST_P(GraphicsTest, NoUsableInstanceFallsBackToUga)
{
    add_gop({{1024, 768, kBlt}}, 0);
    add_uga(800, 600, false);
    add_uga(1024, 768, true);
    add_uga(1280, 1024, true);
    setup();
    EXPECT_EQ(si().lfb_width, 1024) << "the first with PCI I/O ends the walk";
    EXPECT_EQ(si().lfb_height, 768);
    const u8 *p = reinterpret_cast<const u8 *>(&bp.screen_info);
    // Compares the raw bytes from red_size to rsvd_pos, as size and position pairs, so the order
    // of the fields is checked along with their values.
    EXPECT_EQ(std::vector<u8>(p + offsetof(screen_info, red_size), p + offsetof(screen_info, rsvd_pos) + 1),
              (std::vector<u8>{0x08, 0x10, 0x08, 0x08, 0x08, 0x00, 0x08, 0x18}));
    EXPECT_EQ(si().orig_video_isVGA, 0x70);
    // The fake reports a depth of 24, so 32 shows that the description uses its own value. UGA's
    // GetMode gives no frame buffer address, hence the zeros that follow.
    EXPECT_EQ(si().lfb_depth, 32);
    EXPECT_EQ(si().lfb_base, 0u);
    EXPECT_EQ(si().lfb_size, 0u);
    EXPECT_EQ(si().lfb_linelength, 0);
    EXPECT_EQ(si().pages, 0);
    EXPECT_EQ(si().capabilities, 0u);
}

// The failing instance is passed over. Of the two that answer, neither with PCI I/O, the later
// does not replace the earlier.
TEST_P(GraphicsTest, UgaWithoutPciIoTakesTheFirstThatAnswers)
{
    add_uga(640, 480, false, true);
    add_uga(800, 600, false);
    add_uga(1024, 768, false);
    setup();
    EXPECT_EQ(si().lfb_width, 800);
    EXPECT_EQ(si().lfb_height, 600);
}

// With no usable display the structure must still be cleared in full, not left with the 0x5a bytes
// set here.
TEST_P(GraphicsTest, NoDisplayLeavesScreenInfoZero)
{
    memset(&bp.screen_info, 0x5a, sizeof(bp.screen_info));
    add_uga(800, 600, false, true);
    setup();
    const u8 *p = reinterpret_cast<const u8 *>(&bp.screen_info);
    EXPECT_EQ(std::vector<u8>(p, p + sizeof(screen_info)), std::vector<u8>(sizeof(screen_info), 0));
}

// The graphics-output mode is the larger one, so width 800 and a zero base can only come from the
// UGA instance.
TEST_P(GraphicsTest, AFailedHandleBufferFallsBackWithScreenInfoUntouchedByTheGop)
{
    add_gop({{1024, 768, kBgr}}, 0);
    add_uga(800, 600, true);
    fw->fail(fake_uefi::Service::AllocatePool, EFI_OUT_OF_RESOURCES);
    setup();
    EXPECT_EQ(si().lfb_width, 800);
    EXPECT_EQ(si().lfb_base, 0u);
}

// One mode for each way a line can end: bgr, blt, a mask depth, rgb and an unknown format. Mode 2
// cannot be queried and so gets no line at all.
std::vector<Mode> list_modes()
{
    Mode failing{1280, 1024, kBgr};
    failing.query_fails = true;
    return {{1024, 768, kBgr}, {640, 480, kBlt}, failing,
            masked(800, 600, 0xFF0000, 0xFF00, 0xFF, 0), {800, 600, kRgb}, {320, 200, 7}};
}

// The range still says 0-5 although mode 2 is missing below, because it comes from the mode count.
// Mask modes show their depth (24) in place of a colour order.
const char kListing[] = "Available graphics modes are 0-5\n"
                        "  * = current mode\n"
                        "  - = unusable mode\n"
                        "Mode   0 * : Resolution 1024x768-bgr\n"
                        "Mode   1  -: Resolution 640x480-blt\n"
                        "Mode   3   : Resolution 800x600-24\n"
                        "Mode   4   : Resolution 800x600-rgb\n"
                        "Mode   5  -: Resolution 320x200-xxx\n"
                        "\nPress any key to continue (or wait 10 seconds)\n";

// The key is ready at time 0, so no time may pass. Listing alone changes no mode, and the current
// one is then described.
TEST_P(GraphicsTest, ListShowsTheModesAndAKeyGoesOn)
{
    FakeGop &gop = add_gop(list_modes(), 0);
    fw->press_key(0, 'y');
    setup("list");
    EXPECT_EQ(console(), kListing);
    EXPECT_TRUE(gop.set_calls.empty());
    EXPECT_EQ(si().lfb_width, 1024);
    EXPECT_EQ(fw->elapsed_100ns(), 0u);
}

// Time is counted in units of 100 ns: 100000000 of them make 10 seconds.
TEST_P(GraphicsTest, ListWithoutAKeyWaitsTenSeconds)
{
    add_gop(list_modes(), 0);
    setup("list");
    EXPECT_EQ(console(), kListing);
    EXPECT_EQ(fw->elapsed_100ns(), 100000000u);
}

// Without console input there is nothing to wait on, so the step reports it and makes one Stall
// call that lasts the same 10 seconds.
TEST_P(GraphicsTest, ListWithAnUnreadableKeyboardStallsTenSeconds)
{
    add_gop(list_modes(), 0);
    fw->remove_con_in();
    setup("list");
    EXPECT_EQ(console(), std::string(kListing) + "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n");
    EXPECT_EQ(fw->calls(fake_uefi::Service::Stall), 1u);
    EXPECT_EQ(fw->elapsed_100ns(), 100000000u);
}

EFI_BOTH_WIDTHS(GraphicsTest);

} // namespace
} // namespace efi_test
