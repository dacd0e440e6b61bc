// The display step: the "video=efifb:" request, the choice of a graphics output instance and mode,
// the screen_info description of its frame buffer, and the description of a UGA-only display.
#include "efi_graphics.h"
#include "efi_console.h"
#include "efi_later.h"

#include <kavon/boot_params.h>
#include <kavon/bootlib/ctype.h>
#include <kavon/bootlib/string.h>
#include <kavon/efi/uefi_devices.h>

extern "C" {
// Picks the display mode the kernel will start with and records its frame buffer in boot_params.
// Option text is first reduced to a single request in video_request, which the mode choosers read
// later, so parsing has to come before efi_setup_graphics. That routine clears screen_info, then
// tries the graphics output protocol: pick an instance, pick a mode number, set it if it differs,
// and describe whatever mode is then current. When that path returns an error, a UGA display
// supplies only a resolution and a fixed 32-bit pixel layout.
efi_video_request video_request;
}

namespace {

constexpr u8 kEfiFrameBuffer = 0x70; // orig_video_isVGA of an EFI frame buffer
constexpr u32 kCapability64BitBase = 0x2;
constexpr u32 kCapabilitySkipQuirks = 0x1;
// In microseconds, the unit efi_wait_key_timeout and the Stall service take; 10000000 is the 10
// seconds the messages in list_modes promise.
constexpr u64 kListKeyWaitUs = 10000000;

bool is_digit(char c) { return ctype_is(u8(c), ctype_digit); }
// A value followed by other characters is rejected through this test, so "mode=3x" is not taken as
// mode 3.
bool item_ends(const char *p) { return *p == 0 || *p == ','; }

// Each parser reads one item at p; on success it fills video_request and leaves p at the item's
// end (its ',' or the NUL).
bool parse_mode_item(const char *&p)
{
    if (!str_starts_with(p, "mode="))
        return false;
    const char *digits = p + 5;
    char *end = nullptr;
    // Base 0 lets the prefix choose the radix, so "mode=0x10" and "mode=16" ask for the same mode.
    // An end still equal to digits means no number was there.
    u64 mode = simple_strtoull(digits, &end, 0);
    if (end == digits || !item_ends(end))
        return false;
    // Clearing first drops what an earlier item of the list left behind, such as a height or
    // depth.
    video_request = {};
    video_request.kind = efi_video_mode;
    video_request.mode = u32(mode);
    p = end;
    return true;
}

// Accepts WIDTHxHEIGHT with an optional "-rgb", "-bgr" or "-DEPTH". For "800x600-32" it stores
// width 800, height 600, format -1 and depth 32. Nothing is written to video_request until the
// whole item has proved valid, so a bad item leaves the previous request standing.
bool parse_resolution_item(const char *&p)
{
    if (!is_digit(*p))
        return false;
    char *end = nullptr;
    u32 width = u32(simple_strtoull(p, &end, 10));
    // end[1] is read only after end[0] proved to be 'x', so the check cannot step past the NUL.
    // Requiring a digit there keeps "800x" from being read as height 0.
    if (end[0] != 'x' || !is_digit(end[1]))
        return false;
    u32 height = u32(simple_strtoull(end + 1, &end, 10));
    // Format -1 and depth 0 mean "any" to resolution_matches, so a plain "800x600" constrains the
    // size alone.
    s32 format = -1;
    u8 depth = 0;
    if (*end == '-') {
        const char *suffix = end + 1;
        if (str_starts_with(suffix, "rgb")) {
            format = 0;
            end = const_cast<char *>(suffix + 3);
        } else if (str_starts_with(suffix, "bgr")) {
            format = 1;
            end = const_cast<char *>(suffix + 3);
        } else if (is_digit(*suffix)) {
            depth = u8(simple_strtoull(suffix, &end, 10));
        } else {
            return false;
        }
    }
    if (!item_ends(end))
        return false;
    // The width goes into the member called mode, which resolution_matches compares with a mode's
    // width.
    video_request = {efi_video_resolution, width, height, format, depth};
    p = end;
    return true;
}

// Matches a bare keyword only as a whole item: "auto" and "auto,..." pass, "automatic" does not.
// Looking at p + n is within the string because the prefix has matched by then.
bool parse_word_item(const char *&p, const char *word, efi_video_kind kind)
{
    size_t n = strlen(word);
    if (!str_starts_with(p, word) || !item_ends(p + n))
        return false;
    video_request = {};
    video_request.kind = kind;
    p += n;
    return true;
}

// A mode as QueryMode or the Mode record describe it.
struct mode_view {
    u32 width, height, format, red, green, blue, reserved, stride;
    // Formats past the bit-mask one, starting with blt-only, offer no linear frame buffer that
    // screen_info could describe.
    bool usable() const { return format <= EFI_GOP_BITMASK; }
    u8 depth() const { return gop_pixel_depth(format, red, green, blue, reserved); }
};

// The initializer is positional, so the reads must stay in the order in which mode_view declares
// its members.
mode_view read_mode_info(u64 info)
{
    auto f = [info](u32 offset) { return u32(efi::load(info + offset, 4)); };
    return {f(offsetof(efi_gop_mode_info, horizontal_resolution)),
            f(offsetof(efi_gop_mode_info, vertical_resolution)),
            f(offsetof(efi_gop_mode_info, pixel_format)),
            f(offsetof(efi_gop_mode_info, red_mask)),
            f(offsetof(efi_gop_mode_info, green_mask)),
            f(offsetof(efi_gop_mode_info, blue_mask)),
            f(offsetof(efi_gop_mode_info, reserved_mask)),
            f(offsetof(efi_gop_mode_info, pixels_per_scan_line))};
}

u64 gop_mode_record(u64 gop) { return efi::read_field(gop, EFI_TFIELD(efi_gop, mode)); }
u64 mode_field(u64 mode, efi::field f) { return efi::read_field(mode, f); }
#define EFI_GOP_MODE(name) EFI_TFIELD(efi_gop_mode, name)

// QueryMode(n); the firmware's copy of the information is freed as soon as it is read.
bool query_mode(u64 gop, u32 n, mode_view *out)
{
    u64 size = 0, info = 0;
    if (efi_proto_call(efi_gop, gop, query_mode, gop, n, efi::out(&size), efi::out(&info)) != EFI_SUCCESS ||
        !info)
        return false;
    *out = read_mode_info(info);
    efi_bs_call(free_pool, info);
    return true;
}

// The instance's current mode, or false when it has none to read.
bool current_mode(u64 gop, mode_view *out)
{
    u64 mode = gop ? gop_mode_record(gop) : 0;
    u64 info = mode ? mode_field(mode, EFI_GOP_MODE(info)) : 0;
    if (!info)
        return false;
    *out = read_mode_info(info);
    return true;
}

// A GOP instance on one of the handles: the console-out device's first, else the first usable.
u64 choose_instance(const efi_guid *gop_guid, u64 handles, u64 count)
{
    u64 chosen = 0;
    for (u64 i = 0; i < count; i++) {
        u64 handle = efi_handle_at(handles, i);
        u64 gop = 0;
        mode_view m;
        if (efi_handle_protocol(handle, gop_guid, &gop) != EFI_SUCCESS || !current_mode(gop, &m) ||
            !m.usable())
            continue;
        u64 console = 0;
        if (efi_handle_protocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS)
            return gop;
        if (!chosen)
            chosen = gop;
    }
    return chosen;
}

// Tests one mode against a resolution request. The usable() test comes first, so a blt-only mode
// of the right size is never picked.
bool resolution_matches(const mode_view &m)
{
    const efi_video_request &r = video_request;
    return m.usable() && m.width == r.mode && m.height == r.height &&
           (r.pixel_format == -1 || m.format == u32(r.pixel_format)) &&
           (r.depth == 0 || m.depth() == r.depth);
}

// Every refusal returns the current mode, which makes the caller skip SetMode and keep the display
// as it is. The range test stands before QueryMode, so the firmware is not asked about a number it
// does not have.
u32 mode_by_number(u64 gop, u32 current, u32 max_mode)
{
    u32 n = video_request.mode;
    if (n == current)
        return current;
    mode_view m;
    if (n >= max_mode)
        efi_log_printf(EFI_ERROR "ERROR: Requested mode is invalid\n");
    else if (!query_mode(gop, n, &m))
        efi_log_printf(EFI_ERROR "ERROR: Couldn't get mode information\n");
    else if (!m.usable())
        efi_log_printf(EFI_ERROR "ERROR: Invalid PixelFormat\n");
    else
        return n;
    return current;
}

// The mode in force is tried first, which avoids a mode switch when it already fits. Otherwise the
// lowest matching number is taken, even if a later one would match with a greater depth.
u32 mode_by_resolution(u64 gop, u32 current, u32 max_mode, const mode_view &now)
{
    if (resolution_matches(now))
        return current;
    for (u32 n = 0; n < max_mode; n++) {
        mode_view m;
        if (n != current && query_mode(gop, n, &m) && resolution_matches(m))
            return n;
    }
    efi_log_printf(EFI_ERROR "ERROR: Couldn't find requested mode\n");
    return current;
}

// The largest area, then the greatest depth; a tie keeps the earlier candidate, so the current
// mode and then the lowest number win.
u32 best_mode(u64 gop, u32 current, u32 max_mode, const mode_view &now)
{
    u32 best = current;
    // The starting values come from a mode choose_instance has already found usable, so the
    // current mode is a valid candidate to beat. For example, 1280x1024 gives 1310720 and loses to
    // 1600x1200 with 1920000, whatever their depths.
    u32 best_area = now.width * now.height;
    u8 best_depth = now.depth();
    for (u32 n = 0; n < max_mode; n++) {
        mode_view m;
        if (n == current || !query_mode(gop, n, &m) || !m.usable())
            continue;
        u32 area = m.width * m.height;
        u8 depth = m.depth();
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = n;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

const char *format_name(u32 format)
{
    switch (format) {
    case EFI_GOP_RGB8:
        return "rgb";
    case EFI_GOP_BGR8:
        return "bgr";
    case EFI_GOP_BITMASK:
        return "";
    case EFI_GOP_BLT_ONLY:
        return "blt";
    default:
        return "xxx";
    }
}

// Only informs: the list request leaves the target at the current mode, and booting goes on after
// a key or the timeout.
void list_modes(u64 gop, u32 current, u32 max_mode)
{
    efi_log_printf("Available graphics modes are 0-%u\n", max_mode - 1);
    efi_out_utf8("  * = current mode\n  - = unusable mode\n");
    for (u32 n = 0; n < max_mode; n++) {
        mode_view m;
        if (!query_mode(gop, n, &m))
            continue;
        // A depth is shown only for bit-mask modes; "%.0hhu" prints 0 as nothing.
        unsigned depth = m.format == EFI_GOP_BITMASK ? m.depth() : 0;
        efi_log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n, n == current ? '*' : ' ',
                       m.usable() ? ' ' : '-', m.width, m.height, format_name(m.format), depth);
    }
    efi_out_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key key;
    efi_status_t status = efi_wait_key_timeout(kListKeyWaitUs, &key);
    // A timeout is a normal end of the wait. Any other failure, such as a missing ConIn, may
    // return at once, so the stall gives the user the same 10 seconds to read the list.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        efi_log_printf(EFI_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        efi_bs_call(stall, kListKeyWaitUs);
    }
}

// Fills in the frame buffer description; it relies on efi_setup_graphics having zeroed the
// structure, since the capabilities are only OR-ed in.
void describe_gop_mode(screen_info &si, const mode_view &m, u64 frame_buffer)
{
    si.orig_video_isVGA = kEfiFrameBuffer;
    si.lfb_width = u16(m.width);
    si.lfb_height = u16(m.height);
    si.lfb_base = u32(frame_buffer);
    // The base is split into two 32-bit halves, and the capability bit below is set only for a
    // frame buffer at or above 4 GiB, where the low half alone would give a wrong address.
    si.ext_lfb_base = u32(frame_buffer >> 32);
    if (si.ext_lfb_base)
        si.capabilities |= kCapability64BitBase;
    si.pages = 1;
    if (m.format == EFI_GOP_BITMASK) {
        gop_mask_position(m.red, &si.red_pos, &si.red_size);
        gop_mask_position(m.green, &si.green_pos, &si.green_size);
        gop_mask_position(m.blue, &si.blue_pos, &si.blue_size);
        gop_mask_position(m.reserved, &si.rsvd_pos, &si.rsvd_size);
        si.lfb_depth = u16(si.red_size + si.green_size + si.blue_size + si.rsvd_size);
        // The stride counts pixels, the line length bytes: a 16-bit mode with a stride of 1024
        // gives 16 * 1024 / 8 = 2048.
        si.lfb_linelength = u16(u32(si.lfb_depth) * m.stride / 8);
    } else {
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = 8;
        si.green_pos = 8;
        si.rsvd_pos = 24;
        // Both fixed formats keep green at bit 8 and the reserved byte at bit 24; only red and
        // blue trade places between bits 0 and 16.
        si.red_pos = m.format == EFI_GOP_RGB8 ? 0 : 16;
        si.blue_pos = m.format == EFI_GOP_RGB8 ? 16 : 0;
        si.lfb_depth = 32;
        si.lfb_linelength = u16(4 * m.stride);
    }
    // Uses the line length rather than the visible width, so padding at the end of scan lines is
    // counted: a stride of 1920 at 1080 lines gives 7680 * 1080 = 8294400 bytes.
    si.lfb_size = u32(si.lfb_linelength) * si.lfb_height;
    si.capabilities |= kCapabilitySkipQuirks;
}

// Firmware with only the UGA draw protocol: the resolution of the PCI display when there is one,
// else of the first display that answers.
void describe_uga_display(screen_info &si)
{
    u64 bytes = 0;
    // With no buffer supplied, "too small" is the answer that means handles exist and bytes holds
    // their size; any other status ends the step.
    if (efi_locate_handle_size(&EFI_UGA_DRAW_PROTOCOL_GUID, &bytes) != EFI_BUFFER_TOO_SMALL)
        return;
    u64 handles = 0;
    efi_handle_fetch_failure failed;
    if (efi_fetch_handles(&EFI_UGA_DRAW_PROTOCOL_GUID, bytes, &handles, &failed) != EFI_SUCCESS)
        return;
    u32 width = 0, height = 0;
    bool chosen = false;
    // Handles have the firmware's word size, so 48 bytes are 6 handles on 64-bit firmware and 12
    // on 32-bit.
    u64 count = bytes / (efi::fw64() ? 8 : 4);
    for (u64 i = 0; i < count; i++) {
        u64 handle = efi_handle_at(handles, i);
        u64 uga = 0, pci = 0;
        if (efi_handle_protocol(handle, &EFI_UGA_DRAW_PROTOCOL_GUID, &uga) != EFI_SUCCESS || !uga)
            continue;
        bool on_pci = efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci) == EFI_SUCCESS;
        u32 w = 0, h = 0, depth = 0, refresh = 0;
        if (efi_proto_call(efi_uga_draw, uga, get_mode, uga, &w, &h, &depth, &refresh) != EFI_SUCCESS)
            continue;
        // The first display that answers is kept provisionally; a later one on PCI replaces it and
        // ends the search, while later ones off PCI are ignored.
        if (!chosen || on_pci) {
            width = w;
            height = h;
            if (on_pci)
                break;
            chosen = true;
        }
    }
    // Both stay 0 when no display answered, and screen_info then remains all zero, without the EFI
    // frame buffer type.
    if (width || height) {
        si.orig_video_isVGA = kEfiFrameBuffer;
        si.lfb_width = u16(width);
        si.lfb_height = u16(height);
        si.lfb_depth = 32;
        si.red_size = 8;
        si.red_pos = 16;
        si.green_size = 8;
        si.green_pos = 8;
        si.blue_size = 8;
        si.blue_pos = 0;
        si.rsvd_size = 8;
        si.rsvd_pos = 24;
    }
    efi_bs_call(free_pool, handles);
}

} // namespace

// The comparison stops at the NUL of s, so a text shorter than the prefix simply does not match
// and nothing beyond it is read.
extern "C" bool str_starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Reads a comma-separated list in which the last valid item wins: "auto,800x600" ends as a
// resolution request. The parsers leave p untouched when they refuse an item, so each one starts
// at the same place.
extern "C" void efi_parse_efifb_options(const char *list)
{
    const char *p = list;
    while (*p) {
        if (!parse_mode_item(p) && !parse_resolution_item(p) &&
            !parse_word_item(p, "auto", efi_video_auto) && !parse_word_item(p, "list", efi_video_list)) {
            // An unknown item is skipped up to its comma. Together with the step over the comma
            // below, this makes every round advance, even on an empty item as in ",,auto".
            while (*p && *p != ',')
                p++;
        }
        if (*p == ',')
            p++;
    }
}

// For bit masks the depth is the span from the lowest to the highest bit used by any channel:
// masks 0xf800, 0x7e0 and 0x1f combine to 0xffff, giving 16 - 0 = 16. Gaps between channels count
// too.
extern "C" u8 gop_pixel_depth(u32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved)
{
    if (pixel_format != EFI_GOP_BITMASK)
        return 32;
    u32 m = red | green | blue | reserved;
    // The clz and ctz builtins are undefined for 0, so empty masks have to leave here.
    if (!m)
        return 0;
    return u8((32 - __builtin_clz(m)) - __builtin_ctz(m));
}

// Turns a channel mask into its lowest bit and its width: 0xff00 gives position 8 and size 16 - 8
// = 8. A zero mask gives 0 for both and must not reach the builtins.
extern "C" void gop_mask_position(u32 mask, u8 *position, u8 *size)
{
    if (!mask) {
        *position = *size = 0;
        return;
    }
    *position = u8(__builtin_ctz(mask));
    *size = u8(32 - __builtin_clz(mask) - *position);
}

extern "C" efi_status_t efi_choose_gop_mode(screen_info *si, const efi_guid *gop_guid, u64 handle_bytes)
{
    u64 handles = 0;
    efi_handle_fetch_failure failed;
    efi_status_t status = efi_fetch_handles(gop_guid, handle_bytes, &handles, &failed);
    if (status != EFI_SUCCESS)
        return status;
    u64 gop = choose_instance(gop_guid, handles, handle_bytes / (efi::fw64() ? 8 : 4));
    // The error return sends efi_setup_graphics on to the UGA path, with screen_info still
    // untouched.
    if (!gop) {
        efi_bs_call(free_pool, handles);
        return EFI_NOT_FOUND;
    }

    u64 mode = gop_mode_record(gop);
    u32 current = u32(mode_field(mode, EFI_GOP_MODE(mode)));
    u32 max_mode = u32(mode_field(mode, EFI_GOP_MODE(max_mode)));
    mode_view now;
    // The result needs no check here, since choose_instance returns only instances whose current
    // mode could be read.
    current_mode(gop, &now);
    u32 target = current;
    switch (video_request.kind) {
    case efi_video_mode:
        target = mode_by_number(gop, current, max_mode);
        break;
    case efi_video_resolution:
        target = mode_by_resolution(gop, current, max_mode, now);
        break;
    case efi_video_auto:
        target = best_mode(gop, current, max_mode, now);
        break;
    case efi_video_list:
        list_modes(gop, current, max_mode);
        break;
    default:
        break;
    }
    // A failed SetMode is reported but not returned as an error; the boot continues with the mode
    // the firmware is left in.
    if (target != current && efi_proto_call(efi_gop, gop, set_mode, gop, target) != EFI_SUCCESS)
        efi_log_printf(EFI_ERROR "ERROR: Failed to set requested mode\n");

    // Whatever mode is in force now, after a SetMode that worked or not.
    mode = gop_mode_record(gop);
    if (current_mode(gop, &now))
        describe_gop_mode(*si, now, mode_field(mode, EFI_GOP_MODE(frame_buffer_base)));
    efi_bs_call(free_pool, handles);
    return EFI_SUCCESS;
}

// UGA is tried when there are no graphics output handles or when efi_choose_gop_mode fails. A
// refused mode request is not such a failure, so it does not lead there.
extern "C" void efi_setup_graphics(boot_params *bp)
{
    screen_info &si = bp->screen_info;
    // Fields that neither path sets must read as zero; the UGA description, for one, never writes
    // a frame buffer base or line length.
    memset(&si, 0, sizeof(si));
    u64 bytes = 0;
    if (efi_locate_handle_size(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &bytes) == EFI_BUFFER_TOO_SMALL &&
        efi_choose_gop_mode(&si, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, bytes) == EFI_SUCCESS)
        return;
    describe_uga_display(si);
}
