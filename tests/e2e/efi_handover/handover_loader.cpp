// A tiny EFI application that starts the boot image the way a handover loader does: it reads
// \kavon.img from its own volume, fills a fresh boot_params from the image's setup header, places
// the protected-mode part on an aligned address and calls a handover entry. Built for both firmware
// widths: on x64 firmware it jumps to the 64-bit entry, and the kernel core then reports the
// command line and loader id it was handed; on IA32 firmware it calls the 32-bit entry (handle,
// system table, boot_params on the stack) and reports what that entry returned.
//
// Built with HANDOVER_UNACCEPTED_VERSION, it first installs an unaccepted-memory table of that
// version, as firmware of a confidential guest hands one over: a window above 4 GiB with nothing
// recorded, so that only the stub's handling of the table itself shows.
#include <kavon/boot_params.h>
#include <kavon/efi/uefi.h>
#include <kavon/efi/unaccepted_memory.h>

#include "efi_loader_support.h"

using namespace efi_loader;

namespace {

constexpr u8 LOADER_ID = 0x30;
constexpr uintn IMAGE_BUFFER_SIZE = 64u << 20;

} // namespace

// Called from loader_entry.S on x64 firmware; on IA32 firmware the PE entry itself (cdecl, the
// IA32 convention).
extern "C" uintn handover_loader_main(uintn image_handle, uintn systab)
{
    loaded_image *li = nullptr;
    u8 *image = nullptr;
    uintn size = 0;
    uintn s = start_with_boot_image("handover loader", image_handle, systab, IMAGE_BUFFER_SIZE, &li, &image, &size);
    if (failed(s))
        return s;

    u64 bp_addr;
    s = alloc_below_4g(EfiLoaderData, 2, &bp_addr);
    if (failed(s))
        return fail("boot_params", s);
    auto *bp = reinterpret_cast<boot_params *>(uintn(bp_addr));
    zero(bp, 2 * 4096);
    const u8 *file_bytes = image;
    // The header runs from 0x1f1 to 0x202 plus the byte at 0x201 (its jump's displacement).
    uintn hdr_end = 0x202 + file_bytes[0x201];
    copy(reinterpret_cast<u8 *>(bp) + 0x1f1, file_bytes + 0x1f1, hdr_end - 0x1f1);
    bp->hdr.type_of_loader = LOADER_ID;
    static const char cmdline[] = HANDOVER_CMDLINE;
    char *cl = reinterpret_cast<char *>(uintn(bp_addr) + 4096);
    copy(cl, cmdline, sizeof(cmdline));
    bp->hdr.cmd_line_ptr = static_cast<u32>(bp_addr + 4096);
    bp->ext_cmd_line_ptr = 0;

    uintn setup_sects = bp->hdr.setup_sects ? bp->hdr.setup_sects : 4;
    uintn pm_offset = (setup_sects + 1) * 512;
    uintn pm_size = size - pm_offset;
    uintn align = bp->hdr.kernel_alignment ? bp->hdr.kernel_alignment : 0x200000;
    uintn need = bp->hdr.init_size > pm_size ? bp->hdr.init_size : pm_size;
    uintn pages = (need + align + 4095) / 4096;
    u64 area;
    s = alloc_below_4g(EfiLoaderCode, pages, &area);
    if (failed(s))
        return fail("protected-mode area", s);
    uintn pm_base = (uintn(area) + align - 1) & ~(align - 1);
    copy(reinterpret_cast<void *>(pm_base), file_bytes + pm_offset, pm_size);

#ifdef HANDOVER_UNACCEPTED_VERSION
    uintn table_addr = 0;
    s = call<efi_fn3>(bs->allocate_pool, uintn(EfiACPIReclaimMemory), uintn(sizeof(efi_unaccepted_memory) + 8),
                      addr(&table_addr));
    if (failed(s))
        return fail("unaccepted-memory table", s);
    auto *table = reinterpret_cast<efi_unaccepted_memory *>(table_addr);
    table->version = HANDOVER_UNACCEPTED_VERSION;
    table->unit_size = EFI_UNACCEPTED_UNIT_SIZE;
    table->phys_base = 1ull << 32;
    table->size = 8;
    table->bitmap[0] = 0;
    efi_guid table_guid = KAVON_UNACCEPTED_TABLE_GUID;
    s = call<efi_fn2>(bs->install_configuration_table, addr(&table_guid), table_addr);
    if (failed(s))
        return fail("installing the unaccepted-memory table", s);
    print(HANDOVER_UNACCEPTED_VERSION == 1
              ? "handover loader: unaccepted-memory table of version 1 installed\n"
              : "handover loader: unaccepted-memory table of version 2 installed\n");
#endif

#if defined(__x86_64__)
    using handover_fn = void(__attribute__((sysv_abi)) *)(u64, u64, u64);
    print("handover loader: calling the 64-bit handover entry\n");
    reinterpret_cast<handover_fn>(pm_base + bp->hdr.handover_offset + 0x200)(image_handle, systab, bp_addr);
    return fail("handover entry returned", EFI_LOAD_ERROR);
#else
    using handover_fn = uintn (*)(uintn, uintn, uintn);
    print("handover loader: calling the 32-bit handover entry\n");
    s = reinterpret_cast<handover_fn>(pm_base + bp->hdr.handover_offset)(image_handle, systab, uintn(bp_addr));
    print("handover loader: the 32-bit handover entry returned ");
    print_hex(s);
    print("\n");
    return s;
#endif
}
