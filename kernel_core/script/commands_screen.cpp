// fbfill: paints a rectangle into the frame buffer that screen_info describes, so that a test can
// see on the emulator's screen that the description is right (base, line length, pixel layout).
#include "boot/bootdata.h"
#include "lib/klib.h"
#include "mm/direct_map.h"
#include "script/script.h"

#include <kavon/error_numbers.h>

namespace {

// One colour channel of 8 bits placed as screen_info says (its top bits when the field is
// narrower).
u32 channel(u32 value8, u8 size, u8 pos)
{
    // A field wider than 8 bits or one starting past bit 31 gives 0, so neither shift below gets a
    // negative or too large count.
    if (size == 0 || size > 8 || pos >= 32)
        return 0;
    // Keeps the top bits: 0xff with size 5 and pos 11 becomes 0x1f << 11 = 0xf800.
    return (value8 >> (8 - size)) << pos;
}

bool parse_number(const char *text, unsigned base, u64 &out)
{
    char *end = nullptr;
    out = simple_strtoull(text, &end, base);
    // An empty word fails because nothing was consumed, and "12x" because text is left over. out
    // is written either way.
    return end != text && *end == 0;
}

int cmd_fbfill(script_context &ctx, int argc, char **argv)
{
    const screen_info &si = boot_params_copy.screen_info;
    u64 v[5];
    if (argc != 6 || !parse_number(argv[1], 10, v[0]) || !parse_number(argv[2], 10, v[1]) ||
        !parse_number(argv[3], 10, v[2]) || !parse_number(argv[4], 10, v[3]) ||
        !parse_number(argv[5], 16, v[4])) {
        ctx.printf("fbfill: usage: fbfill X Y WIDTH HEIGHT RRGGBB\n");
        return -kavon::err::inval;
    }
    u64 x = v[0], y = v[1], w = v[2], h = v[3];
    // Rounds up to whole bytes, so a depth of 15 takes 2 bytes just as 16 does.
    unsigned bytes = (si.lfb_depth + 7u) / 8u;
    if (!si.orig_video_isVGA || !si.lfb_linelength || (bytes != 2 && bytes != 3 && bytes != 4)) {
        ctx.printf("fbfill: no linear frame buffer described\n");
        return -kavon::err::nodev;
    }
    if (x + w > si.lfb_width || y + h > si.lfb_height || w > si.lfb_width || h > si.lfb_height) {
        ctx.printf("fbfill: rectangle outside the %ux%u screen\n", si.lfb_width, si.lfb_height);
        return -kavon::err::inval;
    }
    u64 base = si.lfb_base | u64{si.ext_lfb_base} << 32;
    // Lines are lfb_linelength bytes apart, which may be more than the visible pixels need. The
    // whole buffer has to be mapped, not just the rectangle.
    u64 span = u64{si.lfb_linelength} * si.lfb_height;
    if (!direct_map_covers(base, span)) {
        ctx.printf("fbfill: frame buffer 0x%lx+0x%lx outside the direct map\n", base, span);
        return -kavon::err::range;
    }
    u32 rgb = u32(v[4]);
    // With 5-6-5 fields at bits 11, 5 and 0, ff8000 gives 0xf800 | 0x0400 | 0 = 0xfc00.
    u32 pixel = channel(rgb >> 16 & 0xff, si.red_size, si.red_pos) |
                channel(rgb >> 8 & 0xff, si.green_size, si.green_pos) |
                channel(rgb & 0xff, si.blue_size, si.blue_pos);
    auto *fb = static_cast<volatile u8 *>(phys_to_virt(base));
    for (u64 row = y; row < y + h; row++)
        for (u64 col = x; col < x + w; col++) {
            volatile u8 *p = fb + row * si.lfb_linelength + col * bytes;
            // Lowest byte first and one at a time, so a 3-byte pixel leaves its neighbour alone,
            // which a 32-bit store would not.
            for (unsigned i = 0; i < bytes; i++)
                p[i] = u8(pixel >> (8 * i));
        }
    ctx.printf("fbfill: painted %lux%lu at %lu,%lu with 0x%08x\n", w, h, x, y, pixel);
    return 0;
}

} // namespace

SCRIPT_COMMAND(script_cmd_fbfill, "fbfill", "X Y WIDTH HEIGHT RRGGBB", cmd_fbfill);
