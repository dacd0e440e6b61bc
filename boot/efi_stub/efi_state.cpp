// Stub-wide state that the entry points and the main flow set and every service reads.
// fw_is_64bit lives with the 32-bit entries' records in efi_boot_args.S.
#include "efi_stub.h"

extern "C" {
// Zero-initialised data.
u64 efi_systable_ptr;
u64 loaded_image;
u64 dxe_services;
u64 memattr_protocol;
}
