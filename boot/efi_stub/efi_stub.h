// Stub-wide state shared by the services of the EFI stub.
#pragma once
#include "efi_call.h"

extern "C" {
// The loaded-image protocol of the boot image (its address), or 0 on the handover paths.
extern u64 loaded_image;
// The DXE services table, or 0 when absent or its signature is wrong.
extern u64 dxe_services;
// The UEFI memory attribute protocol instance, or 0.
extern u64 memattr_protocol;
}
