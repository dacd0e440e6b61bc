// bootinfo: what the boot path said about itself. The firmware hand-over record (efi_info), the
// loader's id and the RAM disk with a SHA-256 of its bytes, so a test can tell that the disk the
// kernel reads is byte for byte the file the loader was given.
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

int cmd_bootinfo(script_context &ctx, int, char **)
{
    const boot_params &bp = boot_params_copy;
    print_efi_info(ctx, bp.efi_info);
    ctx.printf("loader: type 0x%02x ext_type 0x%02x ext_ver 0x%02x\n", bp.hdr.type_of_loader,
               bp.hdr.ext_loader_type, bp.hdr.ext_loader_ver);
    print_ramdisk(ctx);
    return 0;
}
} // namespace

SCRIPT_COMMAND(script_cmd_bootinfo, "bootinfo", "", cmd_bootinfo);
