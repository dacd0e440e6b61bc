// The VESA card: modes offered by the VESA BIOS Extensions (text, or graphics through a linear
// frame buffer), and the monitor's EDID block read through the VBE display-data call.
#include "bios.h"
#include "machine.h"
#include "setup.h"
#include "video.h"

// Fields of the VBE controller and mode information blocks (VESA BIOS Extensions 3.0).
struct KAVON_PACKED vbe_controller_info {
    u32 signature;
    u16 version;
    u32 oem_string;
    u32 capabilities;
    // Real-mode far pointer to the mode list, offset word first; vesa_probe walks it with far
    // reads because the list may lie outside the setup segment.
    u16 mode_list_off;
    u16 mode_list_seg;
    u16 total_memory; // 64 KiB units
    u8 rest[236];
};
// The BIOS fills these blocks by byte offset, so the struct must stay packed: oem_string sits at
// offset 6, where normal alignment would insert two bytes and shift all that follows.
static_assert(sizeof(vbe_controller_info) == 256);
static_assert(__builtin_offsetof(vbe_controller_info, version) == 4);
static_assert(__builtin_offsetof(vbe_controller_info, capabilities) == 0x0A);
static_assert(__builtin_offsetof(vbe_controller_info, mode_list_off) == 0x0E);
static_assert(__builtin_offsetof(vbe_controller_info, total_memory) == 0x12);

struct KAVON_PACKED vbe_mode_info {
    u16 attributes;
    u8 unused_02[14];
    u16 bytes_per_scan_line;
    u16 x_resolution;
    u16 y_resolution;
    u8 unused_16[2];
    u8 planes;
    u8 bits_per_pixel;
    u8 unused_1a;
    u8 memory_model;
    u8 unused_1c;
    u8 image_pages;
    u8 unused_1e;
    u8 red_size, red_pos, green_size, green_pos, blue_size, blue_pos, rsvd_size, rsvd_pos;
    u8 unused_27;
    u32 phys_base;
    u8 rest[212];
};
static_assert(sizeof(vbe_mode_info) == 256);
static_assert(__builtin_offsetof(vbe_mode_info, bytes_per_scan_line) == 0x10);
static_assert(__builtin_offsetof(vbe_mode_info, x_resolution) == 0x12);
static_assert(__builtin_offsetof(vbe_mode_info, y_resolution) == 0x14);
static_assert(__builtin_offsetof(vbe_mode_info, planes) == 0x18);
static_assert(__builtin_offsetof(vbe_mode_info, bits_per_pixel) == 0x19);
static_assert(__builtin_offsetof(vbe_mode_info, memory_model) == 0x1B);
static_assert(__builtin_offsetof(vbe_mode_info, image_pages) == 0x1D);
static_assert(__builtin_offsetof(vbe_mode_info, red_size) == 0x1F);
static_assert(__builtin_offsetof(vbe_mode_info, rsvd_pos) == 0x26);
static_assert(__builtin_offsetof(vbe_mode_info, phys_base) == 0x28);

// Read as a little-endian u32, so the bytes in memory run 0x56 'V', 0x45 'E', 0x53 'S', 0x41 'A'.
constexpr u32 VESA_SIGNATURE = 0x41534556; // "VESA"
constexpr u16 VBE_OK = 0x004F;
constexpr u16 VBE_MODE_LINEAR = 0x4000;
constexpr u8 EDID_FILL = 0x13;

extern "C" {
// Filled by vesa_probe and read again later by vesa_set_mode and vesa_store_edid, so the probe has
// to come first.
u8 vesa_controller_info_buffer[256];
// Holds only the mode queried last; each vesa_query_mode call overwrites it, and references from
// mode_info() see the new contents.
u8 vesa_mode_info_buffer[256];
}

static vbe_controller_info &controller()
{
    return *reinterpret_cast<vbe_controller_info *>(vesa_controller_info_buffer);
}

static vbe_mode_info &mode_info()
{
    return *reinterpret_cast<vbe_mode_info *>(vesa_mode_info_buffer);
}

// Supported, BIOS output, not graphics.
static bool vesa_is_text(const vbe_mode_info &mi) { return (mi.attributes & 0x15) == 0x05; }
// Supported, colour, graphics, linear frame buffer.
static bool vesa_is_usable_graphics(const vbe_mode_info &mi) { return (mi.attributes & 0x99) == 0x99; }

static bool vesa_query_mode(u16 number)
{
    // Clearing first keeps fields the BIOS leaves unwritten from showing the previous mode's
    // values.
    setup::memset(vesa_mode_info_buffer, 0, sizeof vesa_mode_info_buffer);
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ax = 0x4F01;
    in.cx = number;
    in.edi = setup_offset_of(vesa_mode_info_buffer);
    bios_call(0x10, &in, &out);
    return out.ax == VBE_OK;
}

// Takes the resolution from the shared mode block, so it must follow a successful vesa_query_mode
// for the same number; the caller has already checked the heap room.
static void vesa_add_mode(u16 number, u16 depth)
{
    auto *e = static_cast<video_mode_entry *>(setup_pointer(setup_heap_take(sizeof(video_mode_entry))));
    // VESA modes are listed from 0x200 up, e.g. 0x118 becomes 0x318; vesa_set_mode subtracts the
    // same base.
    e->mode = static_cast<u16>(0x200 + number);
    e->x = mode_info().x_resolution;
    e->y = mode_info().y_resolution;
    e->depth = depth;
}

extern "C" int vesa_probe()
{
    video_card &card = video_card_table[VIDEO_CARD_VESA];
    // Rounds the cursor up to an even address, e.g. 0x1235 to 0x1236, before it is recorded as the
    // start of the mode array.
    setup_heap_cursor = (setup_heap_cursor + 1) & ~1u;
    card.modes = static_cast<video_mode_entry *>(setup_pointer(setup_heap_cursor));

    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ax = 0x4F00;
    in.edi = setup_offset_of(vesa_controller_info_buffer);
    bios_call(0x10, &in, &out);
    const vbe_controller_info &ci = controller();
    // The version is major.minor in two bytes, so anything up to 1.1 is turned down and 1.2
    // (0x0102) is the oldest accepted.
    if (out.ax != VBE_OK || ci.signature != VESA_SIGNATURE || ci.version <= 0x0101)
        return 0;

    int count = 0;
    u16 seg = ci.mode_list_seg;
    // The list ends at 0xffff; a list that never says so still ends with its segment.
    for (u32 off = ci.mode_list_off; off <= 0xFFFE; off += 2) {
        u16 number = far_read16(seg, static_cast<u16>(off));
        if (number == 0xFFFF)
            break;
        // A full heap ends the scan but keeps the modes already found.
        if (setup_heap_room() <= 7)
            break;
        if (number > 0x1FF)
            continue;
        if (!vesa_query_mode(number))
            continue;
        const vbe_mode_info &mi = mode_info();
        // Attributes 0x0F masked with 0x15 give 0x05, a text mode; 0x9B masked with 0x99 gives
        // 0x99, usable graphics.
        if (vesa_is_text(mi)) {
            vesa_add_mode(number, 0);
            count++;
        } else if (vesa_is_usable_graphics(mi) && (mi.memory_model & ~2) == 4 && mi.planes == 1) {
            // Clearing bit 1 of the memory model lets both 4 (packed pixel) and 6 (direct colour)
            // through.
            vesa_add_mode(number, mi.bits_per_pixel);
            count++;
        }
    }
    return count;
}

// Expects both info blocks to be current: the mode block for the mode just set, the controller
// block from the probe.
static void vesa_store_frame_buffer()
{
    const vbe_mode_info &mi = mode_info();
    screen_info &si = setup_boot_params.screen_info;
    si.orig_video_isVGA = 0x23; // linear frame buffer
    si.vesa_attributes = mi.attributes;
    si.lfb_linelength = mi.bytes_per_scan_line;
    si.lfb_width = mi.x_resolution;
    si.lfb_height = mi.y_resolution;
    si.lfb_depth = mi.bits_per_pixel;
    si.pages = mi.image_pages;
    si.lfb_base = mi.phys_base;
    si.red_size = mi.red_size;
    si.red_pos = mi.red_pos;
    si.green_size = mi.green_size;
    si.green_pos = mi.green_pos;
    si.blue_size = mi.blue_size;
    si.blue_pos = mi.blue_pos;
    si.rsvd_size = mi.rsvd_size;
    si.rsvd_pos = mi.rsvd_pos;
    // Stays in 64 KiB units, so 256 means 16 MiB.
    si.lfb_size = controller().total_memory;
}

// Palette modes: the DAC's width per primary colour, 8 bits when the BIOS can switch it.
static void vesa_store_dac_width()
{
    u8 width = 6;
    bios_register_set out;
    // Capability bit 0 says the DAC width can be switched. BH = 8 requests 8 bits, and the BIOS
    // returns the width it really set in BH, which is why that is stored rather than a fixed 8.
    if ((controller().capabilities & 1) && video_int10(0x4F08, 0x0800, 0, &out) == VBE_OK)
        width = out.bh;
    screen_info &si = setup_boot_params.screen_info;
    si.red_size = si.green_size = si.blue_size = si.rsvd_size = width;
    si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
}

// On success ES:DI points to the BIOS's protected-mode interface table; otherwise the boot
// parameters keep their earlier values.
static void vesa_store_pm_interface()
{
    bios_register_set out;
    if (video_int10(0x4F0A, 0, 0, &out) == VBE_OK) {
        setup_boot_params.screen_info.vesapm_seg = out.es;
        setup_boot_params.screen_info.vesapm_off = out.di;
    }
}

extern "C" int vesa_set_mode(video_mode_entry *mode)
{
    u16 number = static_cast<u16>(mode->mode - 0x200);
    // Queried afresh because the shared block still describes whichever mode was looked at last.
    if (!vesa_query_mode(number))
        return -1;
    int graphic;
    if (vesa_is_text(mode_info())) {
        graphic = 0;
    } else if (vesa_is_usable_graphics(mode_info())) {
        graphic = 1;
        // Bit 14 asks the BIOS for the linear frame buffer instead of the banked window: 0x118 is
        // set as 0x4118.
        number |= VBE_MODE_LINEAR;
    } else {
        return -1;
    }
    if (video_int10(0x4F02, number, 0, nullptr) != VBE_OK)
        return -1;
    // Changed only once the BIOS has accepted the mode, so a failed attempt leaves the previous
    // value.
    video_graphic_mode = graphic;
    if (!graphic) {
        video_force_cols = mode->x;
        video_force_rows = mode->y;
        video_do_restore = 1;
        return 0;
    }
    vesa_store_frame_buffer();
    // Deeper modes keep the colour sizes and positions just copied from the mode block; for
    // palette modes they are replaced by the DAC width.
    if (mode_info().bits_per_pixel <= 8)
        vesa_store_dac_width();
    vesa_store_pm_interface();
    return 0;
}

extern "C" void vesa_store_edid()
{
    u8 *edid = setup_boot_params.edid_info;
    // Filled before any check, so each early return leaves the recognisable filler instead of
    // stale bytes.
    setup::memset(edid, EDID_FILL, sizeof setup_boot_params.edid_info);
    if (controller().version < 0x0200)
        return;
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ax = 0x4F15;
    // BL = 0 only asks whether display data calls are supported; the read below uses BL = 1, with
    // DX = 0 selecting the first EDID block.
    in.bx = 0;
    in.es = 0;
    in.edi = 0;
    bios_call(0x10, &in, &out);
    if (out.ax != VBE_OK)
        return;
    bios_register_set_init(&in);
    in.ax = 0x4F15;
    in.bx = 1;
    in.cx = 0;
    in.dx = 0;
    in.edi = setup_offset_of(edid);
    bios_call(0x10, &in, nullptr);
}
