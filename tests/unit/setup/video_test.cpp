// Video mode selection against a fake video BIOS: a VGA (or EGA, CGA) BIOS with a VBE extension
// whose mode list lies in low memory, a keyboard with queued keys and a clock that ticks per read.
#include <cstring>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "fake_machine.h"
#include "video.h"

namespace {

// One mode of the fake VBE BIOS. The defaults describe a direct colour mode (model 6) with one
// plane. The masks are size and position pairs for red, green, blue and reserved: 5 bits at 11, 6
// at 5, 5 at 0, none.
struct vbe_mode {
    u16 number;
    u16 attributes;
    u16 x, y;
    u8 bpp;
    u8 model = 6;
    u8 planes = 1;
    u16 linelength = 0;
    u8 masks[8] = {5, 11, 6, 5, 5, 0, 0, 0};
};

constexpr u16 TEXT_ATTR = 0x0007;     // supported, BIOS output, colour, text
constexpr u16 GRAPHICS_ATTR = 0x009B; // supported, BIOS output, colour, graphics, linear
constexpr u32 LIST_AT = 0x90000;      // the VBE mode list, segment 0x9000 offset 0
constexpr u32 TEXT_AT = 0xB8000;

// State shared by a test and the BIOS handlers. The handlers hold a reference to it, so a test can
// change mode or keys after installation and see the effect at the next call. It has to outlive
// the last interrupt made on the machine.
struct fake_video_bios {
    int adapter = 2;   // 0 CGA, 1 EGA, 2 VGA
    u8 mode = 3;       // the BIOS's current mode
    u8 rows = 25;      // what a mode set leaves in the BIOS data area
    u8 font = 16;
    bool vbe = true;
    u16 vbe_version = 0x0300;
    u32 capabilities = 0;
    bool dac_switches = true;
    bool edid = true;
    bool terminate_list = true;
    std::vector<vbe_mode> modes;
    // Setting a number that is not listed here leaves the current mode as it is and reports no
    // error, so a driver finds out by asking for the mode again.
    std::vector<u8> bios_modes = {3, 7};  // BIOS mode numbers a set keeps
    std::vector<u16> vbe_sets;            // BX of every 4F02h
    u8 cursor_x = 5, cursor_y = 24;
    // Typed keys. One shows as waiting only to someone who waits for it (a clock read since the
    // last key), as a person types after the prompt: a flush right after the prompt finds none.
    std::deque<int> keys;
    bool waiting = false;
    u8 clock = 0; // seconds, one tick per read
};

// Fills the BIOS data area fields that describe the text screen: columns at 0x44A, the last row's
// index at 0x484 and the character height at 0x485. 25 rows are stored as 24.
void set_bda(fake_machine &m, const fake_video_bios &b)
{
    m.memory[0x44A] = 80;
    m.memory[0x44B] = 0;
    m.memory[0x484] = static_cast<u8>(b.rows - 1);
    m.memory[0x485] = b.font;
    m.memory[0x486] = 0;
}

// Writes the mode list and the data area once, then hooks the video, keyboard and clock services.
// Set modes, rows, font and terminate_list before calling it: a mode added later would be found by
// number but would be absent from the list in memory.
void install_video_bios(fake_machine &m, fake_video_bios &b)
{
    set_bda(m, b);
    u32 at = LIST_AT;
    for (const vbe_mode &v : b.modes) {
        std::memcpy(&m.memory[at], &v.number, 2);
        at += 2;
    }
    if (b.terminate_list) {
        u16 end = 0xFFFF;
        std::memcpy(&m.memory[at], &end, 2);
    }
    m.interrupt(0x10, [&m, &b](const bios_register_set &in, bios_register_set &out) {
        switch (in.ah) {
        case 0x00: {
            // Bit 7 of the mode number asks the BIOS to keep the screen contents and is no part of
            // the number itself.
            u8 want = in.al & 0x7F;
            bool known = false;
            for (u8 k : b.bios_modes)
                known |= k == want;
            if (!known)
                return;
            b.mode = want;
            b.rows = 25;
            b.font = 16;
            set_bda(m, b);
            // The clear covers the whole 32 KiB window, so text seen after a mode set must have
            // been written back by the code under test.
            for (u32 i = 0; i < 0x8000; i += 2) { // a mode set clears the screen
                m.memory[TEXT_AT + i] = ' ';
                m.memory[TEXT_AT + i + 1] = 7;
            }
            return;
        }
        case 0x02:
            b.cursor_x = in.dl;
            b.cursor_y = in.dh;
            return;
        case 0x03:
            out.dl = b.cursor_x;
            out.dh = b.cursor_y;
            out.cx = 0x0607;
            return;
        case 0x0E:
            m.screen += static_cast<char>(in.al);
            return;
        case 0x0F:
            out.al = b.mode;
            out.ah = 80;
            out.bh = 0;
            return;
        case 0x11: // font load: the row count follows from 400 scan lines
            // AL=12h loads the 8-line font and AL=11h the 14-line one, which give 400 / 8 = 50 and
            // 400 / 14 = 28 rows. With other values the font stays and the rows are worked out
            // from it.
            b.font = in.al == 0x12 ? 8 : in.al == 0x11 ? 14 : b.font;
            b.rows = static_cast<u8>(400 / b.font);
            set_bda(m, b);
            return;
        case 0x12:
            // A CGA leaves BX as the caller passed it, so the 0x10 still in BL tells the caller
            // that no EGA answered.
            if (in.bl == 0x10 && b.adapter >= 1)
                out.bx = 0x0003;
            return;
        case 0x1A:
            // AL=1Ah in the reply is what marks a VGA. An EGA or CGA leaves the registers alone.
            if (b.adapter == 2) {
                out.al = 0x1A;
                out.bl = 0x08;
            }
            return;
        case 0x4F:
            break;
        default:
            return;
        }
        // AX keeps its 4Fxx request value. Success would be 0x004F, so the caller sees that there
        // is no VBE.
        if (!b.vbe)
            return;
        auto find = [&b](u16 number) -> const vbe_mode * {
            for (const vbe_mode &v : b.modes)
                if (v.number == number)
                    return &v;
            return nullptr;
        };
        switch (in.al) {
        case 0x00: {
            EXPECT_EQ(in.es, fake_machine::SEGMENT);
            u8 *p = static_cast<u8 *>(setup_pointer(in.edi));
            std::memcpy(p, "VESA", 4);
            std::memcpy(p + 4, &b.vbe_version, 2);
            std::memcpy(p + 0x0A, &b.capabilities, 4);
            // The list address is a real-mode far pointer, segment above offset: 0x90000 becomes
            // 9000:0000, stored as 0x90000000.
            u32 list = (LIST_AT >> 4) << 16;
            std::memcpy(p + 0x0E, &list, 4);
            // Video memory is counted in 64 KiB blocks, so 0x100 is 16 MiB. The same number comes
            // back as lfb_size.
            u16 memory = 0x100;
            std::memcpy(p + 0x12, &memory, 2);
            out.ax = 0x004F;
            return;
        }
        case 0x01: {
            const vbe_mode *v = find(in.cx);
            if (!v) {
                // AL=4Fh says the function exists, AH=01h that this call failed.
                out.ax = 0x014F;
                return;
            }
            u8 *p = static_cast<u8 *>(setup_pointer(in.edi));
            // The handler fills just some fields of the block. Without the clearing, the rest
            // could still hold what an earlier mode's query left there.
            for (int i = 0; i < 256; i++)
                EXPECT_EQ(p[i], 0) << "the mode block is cleared before the call";
            std::memcpy(p, &v->attributes, 2);
            std::memcpy(p + 0x10, &v->linelength, 2);
            std::memcpy(p + 0x12, &v->x, 2);
            std::memcpy(p + 0x14, &v->y, 2);
            p[0x18] = v->planes;
            p[0x19] = v->bpp;
            p[0x1B] = v->model;
            p[0x1D] = 3;
            std::memcpy(p + 0x1F, v->masks, 8);
            u32 base = 0xFD000000;
            std::memcpy(p + 0x28, &base, 4);
            out.ax = 0x004F;
            return;
        }
        case 0x02:
            b.vbe_sets.push_back(in.bx);
            // The mode number is in the low nine bits. Bit 14 asks for the linear frame buffer, so
            // 0x4117 & 0x1FF finds mode 0x117. BX is recorded even when the set then fails.
            out.ax = find(in.bx & 0x1FF) ? 0x004F : 0x014F;
            return;
        case 0x08:
            // BH carries the wanted bits per colour, here 8. When the DAC refuses, AX stays at the
            // request value and the caller has to keep 6 bits.
            if (b.dac_switches) {
                EXPECT_EQ(in.bx, 0x0800);
                out.bh = 8;
                out.ax = 0x004F;
            }
            return;
        case 0x0A:
            out.es = 0xC000;
            out.di = 0x1234;
            out.ax = 0x004F;
            return;
        case 0x15:
            if (!b.edid)
                return;
            // BL=0 asks whether the display channel is supported, other values read the EDID
            // block. Just the eight header bytes are written, so a test can tell BIOS data from
            // the fill pattern behind it.
            if (in.bl == 0) {
                EXPECT_EQ(in.es, 0);
                EXPECT_EQ(in.di, 0);
                out.ax = 0x004F;
            } else {
                u8 *p = static_cast<u8 *>(setup_pointer(in.edi));
                const u8 head[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
                std::memcpy(p, head, 8);
                out.ax = 0x004F;
            }
            return;
        }
    });
    m.service(0x16, 0x01, [&b](const bios_register_set &, bios_register_set &out) {
        // The BIOS answers through the zero flag: clear means that a key is waiting.
        if (!b.keys.empty() && b.waiting)
            out.eflags &= ~EFLAGS_ZF;
        else
            out.eflags |= EFLAGS_ZF;
    });
    m.service(0x16, 0x00, [&b](const bios_register_set &, bios_register_set &out) {
        // A real BIOS would block here until a key came. The fake reports a test failure and
        // returns 0 instead of hanging.
        EXPECT_FALSE(b.keys.empty()) << "a key read with no key waiting";
        out.al = b.keys.empty() ? 0 : static_cast<u8>(b.keys.front());
        if (!b.keys.empty())
            b.keys.pop_front();
        b.waiting = false;
    });
    m.service(0x1A, 0x02, [&b](const bios_register_set &, bios_register_set &out) {
        // The count does not wrap at 60 and is not BCD, so it suits callers that look for a change
        // of the seconds, not for the time of day.
        out.dh = b.clock++;
        b.waiting = true;
    });
}

// A heap as QEMU's loader leaves it.
void give_heap(fake_machine &m)
{
    setup_heap_cursor = m.setup_end;
    setup_heap_end = 0xFBF0;
}

// Queues the string as key presses. Going through unsigned char keeps codes above 0x7F positive,
// and an embedded zero byte is queued like any other key.
void type(fake_video_bios &b, const std::string &s)
{
    for (char c : s)
        b.keys.push_back(static_cast<unsigned char>(c));
}

// Makes n modes that can be told apart by number and by width: entry 11 is mode 0x11B, 651 pixels
// wide. With n above 240 the numbers would pass 0x1FF, the highest the VESA probe asks about.
std::vector<vbe_mode> graphics_modes(int n)
{
    std::vector<vbe_mode> v;
    for (int i = 0; i < n; i++)
        v.push_back({static_cast<u16>(0x110 + i), GRAPHICS_ATTR, static_cast<u16>(640 + i), 480, 16});
    return v;
}

// Runs the whole selection and expects it to return normally, neither halting nor jumping. Keys
// for a menu must be queued before the call; the screen text is printed if the run stops.
void choose(fake_machine &m, u16 vid_mode)
{
    setup_boot_params.hdr.vid_mode = vid_mode;
    EXPECT_EQ(run_until_stop([] { choose_video_mode(); }), machine_stop::none) << m.screen;
}

const screen_info &si() { return setup_boot_params.screen_info; }

// The teletype's text without the carriage returns that precede each line feed.
std::string text(const fake_machine &m)
{
    std::string t;
    for (char c : m.screen)
        if (c != '\r')
            t += c;
    return t;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// ---- the mode value ----------------------------------------------------------------------------

struct mode_value_case {
    const char *name;
    u16 vid_mode;
    int adapter;
    u16 force_rows;     // what the driver that took it imposed (0: none)
    u16 vbe_set;        // BX of the VBE mode set, 0 for none
    u8 bios_mode;       // the BIOS mode now
    bool bios_mode_set; // whether any INT 10h AH=00h came
};

class ModeValue : public ::testing::TestWithParam<mode_value_case> {};

TEST_P(ModeValue, Resolves)
{
    const mode_value_case &c = GetParam();
    fake_machine m;
    fake_video_bios b;
    b.adapter = c.adapter;
    // The VGA card supplies positions 0 to 6, so these two modes take positions 7 and 8. That is
    // how the value 0x0008 in the table reaches mode 0x117.
    b.modes = {{0x105, GRAPHICS_ATTR, 1024, 768, 8, 4}, {0x117, GRAPHICS_ATTR, 1024, 768, 16}};
    b.bios_modes.push_back(0x54);
    install_video_bios(m, b);
    give_heap(m);
    choose(m, c.vid_mode);
    EXPECT_EQ(text(m).find("Undefined"), std::string::npos) << text(m);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, c.vid_mode) << "the asked value is kept";
    EXPECT_EQ(video_force_rows, c.force_rows);
    EXPECT_EQ(b.vbe_sets, c.vbe_set ? std::vector<u16>{c.vbe_set} : std::vector<u16>{});
    EXPECT_EQ(b.mode, c.bios_mode);
    EXPECT_EQ(!m.calls_to(0x10, 0x00).empty(), c.bios_mode_set);
}

// A value can be a special number, a menu position, rows and columns, or a mode of one card.
// 0x1950 is 0x19 = 25 rows by 0x50 = 80 columns. VBE modes are offset by 0x200, so 0x0317 is mode
// 0x117, set as 0x4117 with the linear bit. BIOS modes are offset by 0x100, so 0x0154 is mode
// 0x54.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeValue,
    ::testing::Values(mode_value_case{"normal", 0xFFFF, 2, 25, 0, 3, true},
                      mode_value_case{"extended", 0xFFFE, 2, 50, 0, 3, true},
                      mode_value_case{"ega_extended", 0xFFFE, 1, 43, 0, 3, true},
                      mode_value_case{"current", 0x0F04, 2, 0, 0, 3, false},
                      mode_value_case{"rows_and_columns", 0x1950, 2, 25, 0, 3, true},
                      mode_value_case{"position_2", 0x0002, 2, 43, 0, 3, true},
                      mode_value_case{"position_after_vga", 0x0008, 2, 0, 0x4117, 3, false},
                      mode_value_case{"vesa_id", 0x0317, 2, 0, 0x4117, 3, false},
                      mode_value_case{"bios_range", 0x0154, 2, 0, 0, 0x54, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Video, CurrentModeSetsNothingButStillReadsEdidAndParameters)
{
    fake_machine m;
    fake_video_bios b;
    install_video_bios(m, b);
    give_heap(m);
    choose(m, VID_MODE_CURRENT);
    EXPECT_TRUE(m.calls_to(0x10, 0x00).empty());
    EXPECT_EQ(video_do_restore, 0);
    EXPECT_EQ(m.calls_to(0x10, 0x0F).size(), 2u);
    // The fill pattern is 0x13, so 0xFF here can only come from the EDID header the BIOS wrote.
    EXPECT_EQ(setup_boot_params.edid_info[1], 0xFF);
    EXPECT_EQ(si().orig_video_isVGA, 1);
    EXPECT_EQ(si().orig_video_lines, 25);
}

TEST(Video, RecalcBitReprogramsTheVerticalEnd)
{
    fake_machine m;
    fake_video_bios b;
    install_video_bios(m, b);
    m.port_in[0x3CC] = [] { return u8{0x01}; }; // colour: CRTC at 0x3d4
    // All ones on every read let the final values show which bits the code cleared.
    m.port_in[0x3D5] = [] { return u8{0xFF}; };
    give_heap(m);
    // Bit 15 asks for the recalculation; the rest, 0x0F01, is the 80x50 VGA mode.
    choose(m, 0x8F01);
    EXPECT_EQ(video_force_rows, 50);
    // 50 rows of the 8-point font: end 399 = 0x18f.
    std::vector<port_access> words;
    // A 16-bit write carries the register index in its low byte and the value in its high byte.
    // Byte-wide accesses, such as selecting an index before a read, are left out.
    for (const port_access &p : m.port_log(0x3D4))
        if (p.width == 2)
            words.push_back(p);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].value, 0x7F11u);                       // write protection off
    EXPECT_EQ(words[1].value, 0x8F12u);                       // low byte of the end
    // Register 7 holds bit 8 of the end in its bit 1 and bit 9 in its bit 6. 0xBD clears both and
    // 0x02 sets the first, as 0x18F has bit 8 but not bit 9: 0xBF07 in all.
    EXPECT_EQ(words[2].value, u32{(0xFF & 0xBD) | 0x02} << 8 | 0x07); // bit 8 in, bit 9 out
}

TEST(Video, DriverFailureCountsAsUndefined)
{
    fake_machine m;
    fake_video_bios b;
    b.modes = {{0x117, GRAPHICS_ATTR, 1024, 768, 16}};
    install_video_bios(m, b);
    give_heap(m);
    // The failed set leads to the prompt, and this space answers it, so the current mode is kept
    // without waiting for the time-out.
    b.keys = {' '};
    choose(m, 0x0155); // in the BIOS range, a mode the BIOS refuses
    EXPECT_NE(text(m).find("Undefined video mode number: 155\n"
                            "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n"),
              std::string::npos)
        << text(m);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, VID_MODE_CURRENT);
}

// ---- the adapters ------------------------------------------------------------------------------

struct adapter_case {
    int adapter;
    const char *name;
    int count;
    u8 is_vga;
    u16 ega_bx;
};

class Adapter : public ::testing::TestWithParam<adapter_case> {};

TEST_P(Adapter, Probe)
{
    const adapter_case &c = GetParam();
    fake_machine m;
    fake_video_bios b;
    b.adapter = c.adapter;
    install_video_bios(m, b);
    EXPECT_EQ(vga_probe(), c.count);
    EXPECT_EQ(video_adapter, c.adapter);
    EXPECT_STREQ(video_card_table[VIDEO_CARD_VGA].card_name, c.name);
    EXPECT_EQ(si().orig_video_isVGA, c.is_vga);
    EXPECT_EQ(si().orig_video_ega_bx, c.ega_bx);
    // The call that identifies a VGA is made once an EGA or better has answered, so a CGA does not
    // see it.
    EXPECT_EQ(m.calls_to(0x10, 0x1A).size(), c.adapter ? 1u : 0u);
}

// The CGA's 0x0010 is the BX of the request itself, which the BIOS left unchanged. The count is
// the number of text modes the VGA card offers on that adapter.
INSTANTIATE_TEST_SUITE_P(Table, Adapter,
                         ::testing::Values(adapter_case{0, "CGA/MDA/HGC", 1, 0, 0x0010},
                                           adapter_case{1, "EGA", 2, 0, 0x0003},
                                           adapter_case{2, "VGA", 7, 1, 0x0003}));

TEST(Video, CgaKeepsTwentyFiveRowsWhateverTheBiosDataSays)
{
    fake_machine m;
    fake_video_bios b;
    b.adapter = 0;
    b.vbe = false;
    install_video_bios(m, b);
    // Read as a row count this would mean 43 rows. It has to come after the installation, which
    // writes 24 to the same byte.
    m.memory[0x484] = 42;
    give_heap(m);
    choose(m, VID_MODE_CURRENT);
    EXPECT_EQ(si().orig_video_lines, 25);
}

TEST(Video, MonochromeVgaStaysInModeSevenAndUsesTheMonoCrtc)
{
    fake_machine m;
    fake_video_bios b;
    b.mode = 7;
    install_video_bios(m, b);
    // Bit 0 of the miscellaneous output register is clear, which puts the CRTC at 0x3B4 instead of
    // 0x3D4.
    m.port_in[0x3CC] = [] { return u8{0x00}; };
    give_heap(m);
    choose(m, 0x0F05);
    auto sets = m.calls_to(0x10, 0x00);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets[0].in.al, 7);
    EXPECT_FALSE(m.port_log(0x3B4).empty());
    EXPECT_TRUE(m.port_log(0x3D4).empty());
    EXPECT_EQ(video_segment, 0xB000);
    // The 480-line mode: seven CRTC registers, the vertical end, then the misc output register.
    std::vector<u32> words;
    for (const port_access &p : m.port_log(0x3B4))
        words.push_back(p.value);
    // 480 lines end at 479 = 0x1DF: 0xDF goes to register 12h, and bit 8 is bit 1 of the 0x3E in
    // register 7. The last two words write that same end again, as a step of its own after the
    // seven registers.
    EXPECT_EQ(words, (std::vector<u32>{0x0C11, 0x0B06, 0x3E07, 0xEA10, 0xDF12, 0xE715, 0x0416, 0x3E07, 0xDF12}));
    // Bit 0 stays clear as it was read, so the CRTC remains at the monochrome address.
    EXPECT_EQ(m.port_log(0x3C2).at(0).value, 0xE2u);
}

// ---- VESA --------------------------------------------------------------------------------------

TEST(Vesa, VersionDecidesWhetherModesAreListed)
{
    for (u16 version : {0x0101, 0x0102}) {
        fake_machine m;
        fake_video_bios b;
        b.vbe_version = version;
        b.modes = graphics_modes(2);
        install_video_bios(m, b);
        give_heap(m);
        EXPECT_EQ(vesa_probe(), version == 0x0101 ? 0 : 2) << std::hex << version;
        vesa_store_edid();
        // EDID only from 2.0: a 1.x BIOS leaves the fill pattern.
        for (u8 byte : setup_boot_params.edid_info)
            EXPECT_EQ(byte, 0x13);
        // One call fetches the controller information and one more is made for each of the two
        // modes if they are listed: 1 call for version 1.1, 3 for 1.2. An EDID request would raise
        // the count.
        EXPECT_TRUE(m.calls_to(0x10, 0x4F).size() == 1 + 2u * (version != 0x0101));
    }
}

TEST(Vesa, ListFiltersModes)
{
    fake_machine m;
    fake_video_bios b;
    // Four entries survive. The text mode needs no linear frame buffer, while graphics modes need
    // attribute bit 7: 0x9B has it, 0x1B does not. Mode 0x101 passes as packed pixels with 8 bits,
    // 0x114 fails for its second plane.
    b.modes = {
        {0x108, 0x000F, 80, 60, 0},           // text
        {0x111, GRAPHICS_ATTR, 640, 480, 16}, // direct colour
        {0x101, GRAPHICS_ATTR, 640, 480, 8, 4},
        {0x112, 0x001B, 640, 480, 24},        // no linear frame buffer
        {0x113, GRAPHICS_ATTR, 800, 600, 4, 3}, // planar model
        {0x114, GRAPHICS_ATTR, 800, 600, 16, 6, 2},
        {0x200, GRAPHICS_ATTR, 1024, 768, 16},  // above 0x1ff
        {0x115, 0x0000, 800, 600, 24},          // not supported
        {0x1FF, GRAPHICS_ATTR, 320, 200, 32},
    };
    install_video_bios(m, b);
    give_heap(m);
    ASSERT_EQ(vesa_probe(), 4);
    const video_mode_entry *e = video_card_table[VIDEO_CARD_VESA].modes;
    // The entries are built of 16-bit fields, so the table must begin at an even heap offset.
    EXPECT_EQ(setup_offset_of(e) % 2, 0u);
    // The stored number is the VBE number plus 0x200: 0x108 becomes 0x308 and the highest one,
    // 0x1FF, becomes 0x3FF. The order of the BIOS list is kept.
    const u16 want[4][4] = {{0x308, 80, 60, 0}, {0x311, 640, 480, 16}, {0x301, 640, 480, 8}, {0x3FF, 320, 200, 32}};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ((std::vector<u16>{e[i].mode, e[i].x, e[i].y, e[i].depth}),
                  (std::vector<u16>(want[i], want[i] + 4)));
    for (const auto &c : m.calls_to(0x10, 0x4F))
        EXPECT_NE(c.in.cx, 0x200) << "numbers above 0x1ff are not asked about";
}

TEST(Vesa, ProbeStopsWhenTheHeapIsFull)
{
    fake_machine m;
    fake_video_bios b;
    b.modes = graphics_modes(6);
    install_video_bios(m, b);
    setup_heap_cursor = m.setup_end;
    // An entry takes 8 bytes, so a fourth would end past the heap. The probe keeps the three it
    // has and does not fail.
    setup_heap_end = m.setup_end + 3 * 8 + 7; // room for three entries, then 7 bytes
    EXPECT_EQ(vesa_probe(), 3);
}

TEST(Vesa, UnterminatedListEndsWithItsSegment)
{
    fake_machine m;
    fake_video_bios b;
    b.terminate_list = false;
    b.modes = graphics_modes(1);
    install_video_bios(m, b);
    // The list's pointer names the last eight bytes of segment 0x9000, each word a mode number;
    // the word after them (the next segment's start) is no part of it.
    vbe_mode v = graphics_modes(1)[0];
    // Four words fit from 0x9FFF8 to the segment's end and all name the same valid mode, so
    // repeats count and the result is 4. Reading on at 0xA0000, or wrapping to the word still at
    // 0x90000, would give a larger count.
    for (u32 at = 0x9FFF8; at < 0xA0000; at += 2)
        std::memcpy(&m.memory[at], &v.number, 2);
    std::memcpy(&m.memory[0xA0000], &v.number, 2);
    // The installed handler is copied into the capture before the new one takes its place; a
    // lookup at call time would find the wrapper and recurse. It runs first because it writes the
    // list pointer that the wrapper then replaces with 9000:FFF8.
    m.interrupt(0x10, [inner = m.services[fake_machine::WHOLE_INTERRUPT | 0x10]](const bios_register_set &in,
                                                                                  bios_register_set &out) {
        inner(in, out);
        if (in.ax == 0x4F00) {
            u32 list = 0x9000u << 16 | 0xFFF8;
            std::memcpy(static_cast<u8 *>(setup_pointer(in.edi)) + 0x0E, &list, 4);
        }
    });
    give_heap(m);
    EXPECT_EQ(vesa_probe(), 4);
}

TEST(Vesa, GraphicsModeFillsTheFrameBufferFields)
{
    fake_machine m;
    fake_video_bios b;
    b.modes = {{0x117, GRAPHICS_ATTR, 1024, 768, 16, 6, 1, 2048}};
    install_video_bios(m, b);
    give_heap(m);
    choose(m, 0x0317);
    EXPECT_EQ(b.vbe_sets, std::vector<u16>{0x4117});
    EXPECT_EQ(video_graphic_mode, 1);
    EXPECT_EQ(video_do_restore, 0);
    EXPECT_EQ(si().orig_video_isVGA, 0x23);
    EXPECT_EQ(si().vesa_attributes, GRAPHICS_ATTR);
    EXPECT_EQ((std::vector<u32>{si().lfb_width, si().lfb_height, si().lfb_depth, si().lfb_linelength,
                                si().lfb_base, si().lfb_size, si().pages}),
              (std::vector<u32>{1024, 768, 16, 2048, 0xFD000000, 0x100, 3}));
    // The block's mask bytes arrive as size and position pairs, so each colour takes two
    // neighbouring bytes: green is 6 bits at position 5.
    EXPECT_EQ((std::vector<u8>{si().red_size, si().red_pos, si().green_size, si().green_pos, si().blue_size,
                               si().blue_pos, si().rsvd_size, si().rsvd_pos}),
              (std::vector<u8>{5, 11, 6, 5, 5, 0, 0, 0}));
    EXPECT_EQ(si().vesapm_seg, 0xC000);
    EXPECT_EQ(si().vesapm_off, 0x1234);
    EXPECT_EQ(si().orig_video_lines, 25) << "the text parameters are not read again";
    // Setting the cursor is part of writing the saved screen back, so the absence of AH=02h calls
    // shows that no restore took place. Later tests rely on the same sign.
    EXPECT_EQ(m.calls_to(0x10, 0x02).size(), 0u) << "no text restore after a graphics mode";
    EXPECT_EQ(setup_boot_params.edid_info[0], 0x00);
    EXPECT_EQ(setup_boot_params.edid_info[1], 0xFF);
    // Byte 8 is the first one behind the header that the fake writes, and it still holds the fill
    // pattern.
    EXPECT_EQ(setup_boot_params.edid_info[8], 0x13);
}

struct palette_case {
    u32 capabilities;
    bool dac_switches;
    u8 width;
};

class Palette : public ::testing::TestWithParam<palette_case> {};

TEST_P(Palette, DacWidth)
{
    const palette_case &c = GetParam();
    fake_machine m;
    fake_video_bios b;
    b.capabilities = c.capabilities;
    b.dac_switches = c.dac_switches;
    b.modes = {{0x105, GRAPHICS_ATTR, 1024, 768, 8, 4}};
    install_video_bios(m, b);
    give_heap(m);
    choose(m, 0x0305);
    // In an 8-bit mode the colours go through the palette, so all four sizes are the DAC's width
    // and the positions are 0. The fake's 5, 6, 5 masks would show here if they were copied as in
    // a direct colour mode.
    EXPECT_EQ((std::vector<u8>{si().red_size, si().green_size, si().blue_size, si().rsvd_size}),
              std::vector<u8>(4, c.width));
    EXPECT_EQ(si().red_pos | si().green_pos | si().blue_pos | si().rsvd_pos, 0);
    // Without the capability bit the switch is not even asked for.
    size_t dac_calls = 0;
    for (const auto &call : m.calls_to(0x10, 0x4F))
        dac_calls += call.in.al == 0x08;
    EXPECT_EQ(dac_calls, c.capabilities & 1 ? 1u : 0u);
}

// Bit 0 of the capabilities says that the DAC can switch to 8 bits. In the last case the BIOS
// claims this but refuses the call, and the width stays 6.
INSTANTIATE_TEST_SUITE_P(Table, Palette,
                         ::testing::Values(palette_case{0, true, 6}, palette_case{1, true, 8},
                                           palette_case{1, false, 6}));

TEST(Vesa, TextModeIsRestoredLikeAVgaMode)
{
    fake_machine m;
    fake_video_bios b;
    b.modes = {{0x108, 0x000F, 80, 60, 0}};
    install_video_bios(m, b);
    give_heap(m);
    choose(m, 0x0308);
    // A text mode is set without bit 14, as it has no linear frame buffer to ask for.
    EXPECT_EQ(b.vbe_sets, std::vector<u16>{0x0108});
    EXPECT_EQ(video_graphic_mode, 0);
    EXPECT_EQ(video_do_restore, 1);
    // The fake's VBE set does not touch the BIOS data area, which still says 25 rows. The 60 comes
    // from the mode's own entry.
    EXPECT_EQ(si().orig_video_lines, 60);
}

// ---- BIOS card ---------------------------------------------------------------------------------

TEST(BiosCard, SetModeRawRestoresOnlyWhatChanged)
{
    fake_machine m;
    fake_video_bios b;
    install_video_bios(m, b);
    // This is the mode that a refused set has to return to.
    setup_boot_params.screen_info.orig_video_mode = 3;
    EXPECT_EQ(bios_set_mode_raw(0x55), -1);
    EXPECT_EQ(m.calls_to(0x10, 0x00).size(), 1u) << "the BIOS still reports mode 3: no second set";
    EXPECT_EQ(video_do_restore, 1);
    // Now the BIOS is in neither the wanted mode nor the recorded one. The second attempt is
    // refused, mode 7 is still reported, and a third AH=00h call goes back to mode 3.
    b.mode = 7;
    EXPECT_EQ(bios_set_mode_raw(0x55), -1);
    auto sets = m.calls_to(0x10, 0x00);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[2].in.al, 3);
}

TEST(BiosCard, ScanAddsTextModesTheBiosKeeps)
{
    fake_machine m;
    fake_video_bios b;
    b.bios_modes = {3, 7, 0x20, 0x21, 0x22};
    install_video_bios(m, b);
    m.port_in[0x3CC] = [] { return u8{0x01}; };
    // Mode 0x21 leaves the graphics controller in graphics mode.
    m.port_in[0x3CF] = [&b] { return u8{b.mode == 0x21 ? u8{1} : u8{0}}; };
    m.port_in[0x3C1] = [] { return u8{0}; };
    m.port_in[0x3D5] = [] { return u8{0}; };
    give_heap(m);
    video_probe_cards(0);
    // The scan switches through real mode sets, so the mode to return to must be recorded before
    // it starts.
    setup_boot_params.screen_info.orig_video_mode = 3;
    video_probe_cards(1);
    const video_card &card = video_card_table[VIDEO_CARD_BIOS];
    ASSERT_EQ(card.mode_count, 2);
    EXPECT_EQ(card.modes[0].mode, 0x120);
    EXPECT_EQ(card.modes[1].mode, 0x122);
    EXPECT_EQ(card.modes[1].x, 80);
    EXPECT_EQ(card.modes[1].y, 25);
    EXPECT_EQ(b.mode, 3) << "the probe ends in the recorded mode";
    // A second scan does not probe again.
    size_t sets = m.calls_to(0x10, 0x00).size();
    video_probe_cards(1);
    EXPECT_EQ(m.calls_to(0x10, 0x00).size(), sets);
}

// ---- the menu ----------------------------------------------------------------------------------

const char *const MENU_PROMPT =
    "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n";
const char *const ENTRY_PROMPT = "Enter a video mode or \"scan\" to scan for additional modes: ";
const std::string HEADER = "Mode: Resolution:  Type: ";

// The seven VGA modes come on top, so the lists hold 19 and 20 entries, the two sides of the limit
// for a single column.
TEST(Menu, TwelveVesaModesGiveOneColumnThirteenGiveThree)
{
    for (int vesa : {12, 13}) {
        fake_machine m;
        fake_video_bios b;
        b.modes = graphics_modes(vesa);
        install_video_bios(m, b);
        give_heap(m);
        // The first Enter opens the list, the second submits an empty entry, which keeps the
        // current mode.
        type(b, "\r\r");
        choose(m, VID_MODE_ASK);
        size_t list = text(m).find(MENU_PROMPT) + std::strlen(MENU_PROMPT);
        std::string listing = text(m).substr(list, text(m).find(ENTRY_PROMPT) - list);
        if (vesa == 12) {
            EXPECT_EQ(listing.substr(0, HEADER.size() + 1), HEADER + "\n");
            EXPECT_EQ(count_of(listing, "\n"), 1u + 19u);
            EXPECT_NE(listing.find("\n0 F00   80x25      VGA   \n1 F01   80x50      VGA   \n"), std::string::npos)
                << listing;
            // Menu characters run 0 to 9 and then from a, so i is position 18. Less the seven VGA
            // modes that is VESA entry 11: 0x110 + 11 = 0x11B, shown as 31B, and 640 + 11 = 651.
            EXPECT_NE(listing.find("\ni 31B  651x480x16  VESA  \n"), std::string::npos) << listing;
        } else {
            EXPECT_EQ(listing.substr(0, 3 * HEADER.size() + 1), HEADER + HEADER + HEADER + "\n");
            // 20 cells: six full lines and one of two, ended by its own line feed.
            EXPECT_EQ(count_of(listing, "\n"), 1u + 7u);
            EXPECT_NE(listing.find("\ni 31B  651x480x16  VESA  j 31C  652x480x16  VESA  \n"), std::string::npos)
                << listing;
            EXPECT_NE(listing.find("\n0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \n"),
                      std::string::npos)
                << listing;
        }
        EXPECT_EQ(setup_boot_params.hdr.vid_mode, VID_MODE_CURRENT) << "an empty entry";
    }
}

// Ten digits and 26 letters name 36 entries. The last three of the 39 are printed with a blank in
// place of the character and can still be chosen by their mode number.
TEST(Menu, MenuCharactersRunOutAfterZ)
{
    fake_machine m;
    fake_video_bios b;
    b.modes = graphics_modes(32); // 39 entries with the VGA's seven
    install_video_bios(m, b);
    give_heap(m);
    type(b, "\rz\r");
    choose(m, VID_MODE_ASK);
    EXPECT_NE(text(m).find("z 32C  668x480x16  VESA  "), std::string::npos) << text(m);
    EXPECT_NE(text(m).find("  32D  669x480x16  VESA  "), std::string::npos);
    EXPECT_NE(text(m).find("  32F  671x480x16  VESA  \n"), std::string::npos);
    // 'z' is position 35 by the digit rule: the 29th VESA entry, 0x12c.
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, 35);
    EXPECT_EQ(b.vbe_sets, std::vector<u16>{0x412C});
}

struct entry_case {
    const char *name;
    std::string keys;  // after the Enter that opens the list
    u16 vid_mode;      // what is kept in the header
    const char *echo;  // the entry line as the screen shows it
};

class MenuEntry : public ::testing::TestWithParam<entry_case> {};

TEST_P(MenuEntry, Reads)
{
    const entry_case &c = GetParam();
    fake_machine m;
    fake_video_bios b;
    b.modes = graphics_modes(2);
    install_video_bios(m, b);
    give_heap(m);
    type(b, "\r" + c.keys);
    choose(m, VID_MODE_ASK);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, c.vid_mode);
    size_t at = text(m).find(ENTRY_PROMPT);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text(m).substr(at + std::strlen(ENTRY_PROMPT), std::strlen(c.echo)), c.echo);
    EXPECT_TRUE(b.keys.empty());
}

// The entry holds four characters and drops further ones. Backspace on an empty entry prints
// nothing; otherwise it steps back, overwrites with a space and steps back again. The literals are
// split after \x08 because the following 9 or f would be taken as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Table, MenuEntry,
    ::testing::Values(entry_case{"digit_selects_third_entry", "2\r", 2, "2\n"},
                      entry_case{"fifth_character_ignored", "03115\r", 0x0311, "0311\n"},
                      entry_case{"backspace", "\x08" "9\x08" "f04\r", VID_MODE_CURRENT, "9\x08 \x08" "f04\n"},
                      entry_case{"other_keys_ignored", "-3!\r", 3, "3\n"},
                      entry_case{"capitals", "F04\r", VID_MODE_CURRENT, "F04\n"},
                      entry_case{"id", "311\r", 0x311, "311\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Menu, FourZsAreUndefinedAndTheMenuStartsAgain)
{
    fake_machine m;
    fake_video_bios b;
    install_video_bios(m, b);
    give_heap(m);
    // A z counts as 35 while each place weighs 16: 35 * 0x1111 = 0x25553, cut to 16 bits gives
    // 0x5553. The final space answers the prompt that appears again.
    type(b, "\rzzzz\r ");
    choose(m, VID_MODE_ASK);
    EXPECT_NE(text(m).find("zzzz\nUndefined video mode number: 5553\n" + std::string(MENU_PROMPT)),
              std::string::npos)
        << text(m);
    EXPECT_EQ(setup_boot_params.hdr.vid_mode, VID_MODE_CURRENT);
}

TEST(Menu, ScanInEitherCaseListsTheBiosCard)
{
    for (const char *word : {"scan", "SCAN"}) {
        fake_machine m;
        fake_video_bios b;
        b.bios_modes = {3, 7, 0x20};
        install_video_bios(m, b);
        m.port_in[0x3CC] = [] { return u8{0x01}; };
        for (u16 p : {0x3C1, 0x3CF, 0x3D5})
            m.port_in[p] = [] { return u8{0}; };
        give_heap(m);
        // With no VESA modes the BIOS card's first entry follows the seven VGA ones, so 7 selects
        // mode 0x20 after the scan. Before the scan that position does not exist.
        type(b, std::string("\r") + word + "\r7\r");
        choose(m, VID_MODE_ASK);
        EXPECT_EQ(count_of(text(m), ENTRY_PROMPT), 2u);
        EXPECT_NE(text(m).find("7 120   80x25      BIOS  \n"), std::string::npos) << text(m);
        EXPECT_EQ(setup_boot_params.hdr.vid_mode, 7);
        EXPECT_EQ(b.mode, 0x20);
    }
}

TEST(Menu, FirstPromptKeys)
{
    // Space, a key without a character code, and the time-out keep the mode; others beep.
    for (const std::string &keys : {std::string(" "), std::string(1, '\0'), std::string("x"), std::string()}) {
        fake_machine m;
        fake_video_bios b;
        install_video_bios(m, b);
        give_heap(m);
        type(b, keys);
        choose(m, VID_MODE_ASK);
        EXPECT_EQ(setup_boot_params.hdr.vid_mode, VID_MODE_CURRENT);
        EXPECT_EQ(text(m).find(HEADER), std::string::npos);
        // After the beep no further key is queued, so the wait for x also runs out and the mode is
        // kept.
        EXPECT_EQ(text(m).find('\x07') != std::string::npos, keys == "x");
        if (keys.empty())
            EXPECT_EQ(b.clock, 31) << "thirty changes of the clock's seconds after the first read";
    }
}

// ---- saving and restoring the screen ------------------------------------------------------------

void fill_text(fake_machine &m, int cols, int rows)
{
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            m.memory[TEXT_AT + (r * cols + c) * 2] = static_cast<u8>('A' + r % 26);
            m.memory[TEXT_AT + (r * cols + c) * 2 + 1] = static_cast<u8>(c);
        }
}

// cols is the line width used to find the cell, not a property of the memory: the same bytes can
// be read as an 80 or a 40 column screen.
u16 cell(fake_machine &m, int cols, int r, int c)
{
    u16 v;
    std::memcpy(&v, &m.memory[TEXT_AT + (r * cols + c) * 2], 2);
    return v;
}

TEST(Restore, TallerModeBlanksTheNewRowsAndKeepsTheCursor)
{
    fake_machine m;
    fake_video_bios b;
    install_video_bios(m, b);
    fill_text(m, 80, 25);
    give_heap(m);
    choose(m, 0x0F01);
    EXPECT_EQ(si().orig_video_lines, 50);
    EXPECT_EQ(cell(m, 80, 0, 0), 'A');
    // The last old cell is kept: row 24 is 'Y', column 79 is 0x4F, together 0x4F59.
    EXPECT_EQ(cell(m, 80, 24, 79), 'A' + 24 | 79 << 8);
    for (int r = 25; r < 50; r++)
        for (int c = 0; c < 80; c += 13)
            EXPECT_EQ(cell(m, 80, r, c), 0x0720);
    EXPECT_EQ((std::vector<u8>{b.cursor_x, b.cursor_y}), (std::vector<u8>{5, 24}));
    EXPECT_EQ((std::vector<u8>{si().orig_x, si().orig_y}), (std::vector<u8>{5, 24}));
}

TEST(Restore, NarrowerModeCutsRowsAndMovesTheCursor)
{
    fake_machine m;
    fake_video_bios b;
    b.cursor_x = 70;
    b.modes = {{0x100, 0x000F, 40, 25, 0}};
    install_video_bios(m, b);
    fill_text(m, 80, 25);
    give_heap(m);
    choose(m, 0x0300);
    EXPECT_EQ(si().orig_video_cols, 40);
    EXPECT_EQ(cell(m, 40, 1, 0), 'B');
    EXPECT_EQ(cell(m, 40, 1, 39), 'B' | 39 << 8);
    EXPECT_EQ(cell(m, 40, 24, 39), 'A' + 24 | 39 << 8);
    // In 80-column terms this cell is at (12 * 80 + 40) * 2 = 2000 bytes, the first one behind a
    // 40x25 screen. VBE sets do not clear memory in the fake, so the old text must still be there.
    EXPECT_EQ(cell(m, 80, 12, 40), 'M' | 40 << 8) << "nothing past the new screen is written";
    // Column 70 does not exist in the new mode, so the cursor goes to the last column, 39.
    EXPECT_EQ(b.cursor_x, 39);
}

// A text screen larger than the 32 KiB window at the text segment is neither copied from it nor
// written back into it: either would run past the window.
TEST(Restore, ScreensLargerThanTheTextWindowAreLeftAlone)
{
    for (bool old_screen_large : {false, true}) {
        fake_machine m;
        fake_video_bios b;
        b.modes = {{0x10C, 0x000F, 132, 132, 0}}; // 34848 bytes of cells
        install_video_bios(m, b);
        give_heap(m);
        if (old_screen_large) {
            // Makes the screen in place before the switch count as 132x132, so saving is refused.
            // In the other pass the 80x25 screen is saved, but the new screen is too large to
            // receive it.
            video_force_cols = video_force_rows = 132;
        }
        // A marker in the first byte behind the window, which a write-back that ran too far would
        // overwrite.
        m.memory[TEXT_AT + 0x8000] = 0x5A;
        choose(m, 0x030C);
        EXPECT_EQ(video_saved_screen.cells != 0, !old_screen_large);
        EXPECT_EQ(si().orig_video_lines, 132);
        EXPECT_EQ(m.memory[TEXT_AT + 0x8000], 0x5A);
        EXPECT_TRUE(m.calls_to(0x10, 0x02).empty());
    }
}

TEST(Restore, TooSmallHeapSavesNothing)
{
    fake_machine m;
    fake_video_bios b;
    install_video_bios(m, b);
    setup_heap_cursor = m.setup_end;
    // Saving asks for the 2000 cells plus 256 spare ones, 4512 bytes in all, and the heap is one
    // byte short of that. The mode is still set; just the old text is lost.
    setup_heap_end = m.setup_end + (80 * 25 + 256) * 2 - 1;
    choose(m, 0x0F01);
    EXPECT_EQ(video_saved_screen.cells, 0u);
    EXPECT_TRUE(m.calls_to(0x10, 0x02).empty());
}

} // namespace
