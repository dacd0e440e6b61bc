// The image's load options: repair of firmware that passes a whole EFI_LOAD_OPTION, and the
// conversion of the UTF-16 text into the kernel command line.
#pragma once
#include "efi_call.h"

extern "C" {
// Each firmware-bug warning of the repair prints once per boot (zero-initialised data).
extern bool efi_warned_load_option_descriptor;
extern bool efi_warned_load_option_optional_data;

// When the buffer at *options (*size bytes) is a whole EFI_LOAD_OPTION descriptor, replaces both
// by its OptionalData (address 0 when empty); otherwise leaves both unchanged.
void efi_load_option_workaround(u64 *options, u32 *size);
// The NUL-terminated UTF-8 command line of at most 2047 bytes in loader-data pool, or 0 when the
// pool allocation fails.
char *efi_load_options_to_cmdline(u64 loaded_image);
}
