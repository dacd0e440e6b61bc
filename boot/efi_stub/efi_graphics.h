// The display step of the EFI stub: the "video=efifb:" request, the choice of a graphics mode
// and the description of the frame buffer in screen_info.
#pragma once
#include "efi_call.h"

struct screen_info;

extern "C" {
// What a "video=efifb:" word asks for; zero at entry, written only by efi_parse_efifb_options.
struct efi_video_request {
    u32 kind;   // efi_video_kind
    u32 mode;   // a mode number, or the width of a resolution
    u32 height; // of a resolution
    s32 pixel_format; // of a resolution: 0 red-green-blue, 1 blue-green-red, -1 any
    u8 depth;         // of a resolution: bits per pixel, 0 any
};
enum efi_video_kind : u32 {
    efi_video_none = 0,
    efi_video_mode = 1,
    efi_video_resolution = 2,
    efi_video_auto = 3,
    efi_video_list = 4,
};
extern efi_video_request video_request;

bool str_starts_with(const char *s, const char *prefix);
// Bits per pixel of a mode: 32 for the 8-bit-per-channel formats, else the span of bits that the
// masks cover.
u8 gop_pixel_depth(u32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved);
// Position of a mask's lowest set bit and the span up to its highest; both 0 for mask 0.
void gop_mask_position(u32 mask, u8 *position, u8 *size);
// Chooses a GOP instance and mode and describes it in si. handle_bytes is what the size query of
// LocateHandle reported. On failure si is untouched.
efi_status_t efi_choose_gop_mode(screen_info *si, const efi_guid *gop_guid, u64 handle_bytes);
}
