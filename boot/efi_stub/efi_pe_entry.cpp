// The PE start by 64-bit firmware (and, through the mixed-mode entries, by 32-bit firmware): a
// fresh boot_params page with only what the loader would have told, and the command line from
// the image's load options.
#include "efi_console.h"
#include "efi_entry.h"
#include "efi_load_options.h"
#include "efi_memory.h"
#include "efi_stub.h"

#include <kavon/bootlib/string.h>

namespace {

constexpr u8 kLoaderTypeEfiStub = 0x21;
constexpr u32 kInitrdAddrMax = 0x7fffffff;

} // namespace

extern "C" void efi_pe_image_main(u64 handle, u64 system_table)
{
    efi_systable_ptr = system_table;
    if (efi::load(system_table, 8) != EFI_SYSTEM_TABLE_SIGNATURE)
        efi_exit_image(handle, EFI_INVALID_PARAMETER);

    efi_status_t status = efi_handle_protocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        efi_exit_image(handle, status);
    }

    u64 page = 0;
    status = efi_pages_alloc_below(BOOT_PARAMS_SIZE, &page, ~u64(0));
    if (status != EFI_SUCCESS)
        efi_exit_image(handle, status);

    auto *bp = reinterpret_cast<boot_params *>(uintptr_t(page));
    memset(bp, 0, sizeof(*bp));
    bp->hdr.type_of_loader = kLoaderTypeEfiStub;
    bp->hdr.root_flags = 1;
    bp->hdr.vid_mode = 0xffff;
    bp->hdr.initrd_addr_max = kInitrdAddrMax;

    char *cmdline = efi_load_options_to_cmdline(loaded_image);
    if (!cmdline) {
        efi_pages_free(BOOT_PARAMS_SIZE, page);
        efi_exit_image(handle, EFI_OUT_OF_RESOURCES);
    }
    u64 cmdline_addr = u64(uintptr_t(cmdline));
    bp->hdr.cmd_line_ptr = u32(cmdline_addr);
    bp->ext_cmd_line_ptr = u32(cmdline_addr >> 32);

    efi_stub_entry(handle, system_table, bp);
}
