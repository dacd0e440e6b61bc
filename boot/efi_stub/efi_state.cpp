// Stub-wide state that the entry points and the main flow set and every service reads.
#include "efi_stub.h"

extern "C" {
// Initialised data: 1 in the image, cleared by the 32-bit entries before any firmware call.
u8 fw_is_64bit = 1;
// Zero-initialised data.
u64 efi_systable_ptr;
u64 loaded_image;
u64 dxe_services;
u64 memattr_protocol;
}
