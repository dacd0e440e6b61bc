// bootinfo: what the boot path said about itself. The firmware hand-over record (efi_info), the
// loader's id, the display (the video mode, its frame buffer and the monitor's EDID head) and the
// RAM disk with a SHA-256 of its bytes, so a test can tell that the disk the kernel reads is byte
// for byte the file the loader was given.
#include "boot/bootdata.h"
#include "init/kernel.h"
#include "script/script.h"

#include <bearssl_hash.h>

namespace {
// The signature is four characters as they lie in memory ("EL64", "EL32"); anything unprintable
// shows as '.' so a damaged record still prints on one line.
void signature_text(u32 signature, char (&out)[5])
{
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>(signature >> (8 * i));
        out[i] = c >= 0x20 && c < 0x7f ? c : '.';
    }
    out[4] = 0;
}

void print_efi_info(script_context &ctx, const efi_info &ei)
{
    if (!ei.efi_loader_signature) {
        ctx.printf("efi_info: none\n");
        return;
    }
    char sig[5];
    signature_text(ei.efi_loader_signature, sig);
    u64 systab = ei.efi_systab | u64{ei.efi_systab_hi} << 32;
    u64 memmap = ei.efi_memmap | u64{ei.efi_memmap_hi} << 32;
    ctx.printf("efi_info: %s systab 0x%lx memmap 0x%lx size %u desc_size %u version %u\n", sig,
               systab, memmap, ei.efi_memmap_size, ei.efi_memdesc_size, ei.efi_memdesc_version);
}

void print_ramdisk(script_context &ctx)
{
    ktl::span<const u8> rd = kernel_boot.ramdisk;
    if (rd.empty()) {
        ctx.printf("initrd: none\n");
        return;
    }
    ctx.printf("initrd: at 0x%lx size %lu\n", kernel_boot.ramdisk_phys, rd.size());
    u8 digest[br_sha256_SIZE];
    br_sha256_context sha;
    br_sha256_init(&sha);
    br_sha256_update(&sha, rd.data(), rd.size());
    br_sha256_out(&sha, digest);
    static constexpr char hex[] = "0123456789abcdef";
    char text[2 * br_sha256_SIZE + 1];
    for (size_t i = 0; i < br_sha256_SIZE; i++) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0xf];
    }
    text[2 * br_sha256_SIZE] = 0;
    ctx.printf("initrd: sha256 %s\n", text);
}

void print_video(script_context &ctx, const boot_params &bp)
{
    const screen_info &si = bp.screen_info;
    ctx.printf("video: vid_mode 0x%04x mode 0x%02x cols %u lines %u points %u isVGA 0x%02x ega_bx 0x%04x\n",
               bp.hdr.vid_mode, si.orig_video_mode, si.orig_video_cols, si.orig_video_lines,
               si.orig_video_points, si.orig_video_isVGA, si.orig_video_ega_bx);
    ctx.printf("video: lfb %ux%ux%u base 0x%x size 0x%x linelength %u pages %u attributes 0x%04x\n",
               si.lfb_width, si.lfb_height, si.lfb_depth, si.lfb_base, si.lfb_size, si.lfb_linelength,
               si.pages, si.vesa_attributes);
    ctx.printf("video: colours %u/%u %u/%u %u/%u %u/%u pm 0x%04x:0x%04x\n", si.red_size, si.red_pos,
               si.green_size, si.green_pos, si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos,
               si.vesapm_seg, si.vesapm_off);
    // A valid block's bytes add up to 0 (mod 256).
    u8 sum = 0;
    for (u8 b : bp.edid_info)
        sum = static_cast<u8>(sum + b);
    const u8 *e = bp.edid_info;
    ctx.printf("edid: %02x %02x %02x %02x %02x %02x %02x %02x sum 0x%02x\n", e[0], e[1], e[2], e[3],
               e[4], e[5], e[6], e[7], sum);
}

int cmd_bootinfo(script_context &ctx, int, char **)
{
    const boot_params &bp = boot_params_copy;
    print_efi_info(ctx, bp.efi_info);
    ctx.printf("loader: type 0x%02x ext_type 0x%02x ext_ver 0x%02x\n", bp.hdr.type_of_loader,
               bp.hdr.ext_loader_type, bp.hdr.ext_loader_ver);
    print_video(ctx, bp);
    print_ramdisk(ctx);
    return 0;
}
} // namespace

SCRIPT_COMMAND(script_cmd_bootinfo, "bootinfo", "", cmd_bootinfo);
