// The initial RAM disk: from a LoadFile2 provider on the fixed vendor media device path, else
// from the files that "initrd=" words of the load options name.
#pragma once
#include "efi_call.h"

#include <kavon/efi/kavon_tables.h>

extern "C" {
// The device-path-from-text protocol, located on first use (0 until then).
extern u64 text_to_path_protocol;

// Loads the RAM disk and installs its kavon_efi_initrd table; *record_out is set only when one
// was loaded. image: the loaded-image protocol, or 0 on the handover paths. Success also when
// there is no RAM disk.
efi_status_t efi_fetch_initrd(u64 image, u64 soft_limit, u64 hard_limit, kavon_efi_initrd **record_out);
// Joins the files named after each occurrence of option (UTF-16, option_bytes long, no NUL) in
// the load options into one run of pages. EFI_NOT_READY when nothing was loaded.
efi_status_t efi_load_cmdline_files(u64 image, const u16 *option, u64 option_bytes, u64 soft_limit,
                                    u64 hard_limit, u64 *load_addr, u64 *load_size);
}
