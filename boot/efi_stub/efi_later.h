// Interfaces of the EFI stub's steps that other pieces of the boot path provide: graphics, PCI
// option ROMs and bus mastering, Apple quirks, the paging-level switch, SEV. The entropy source is
// the decompressor's own (placement/placement.h).
#pragma once
#include "efi_call.h"

#include <kavon/efi/kavon_tables.h>

struct boot_params;

extern "C" {
// Clears screen_info and describes the display there when there is a usable one.
void efi_setup_graphics(boot_params *bp);
void efi_save_pci_option_roms(boot_params *bp);
efi_status_t efi_pci_busmaster_off(void);
void efi_apple_quirks(boot_params *bp);
efi_status_t efi_setup_5level_paging(void);
void efi_paging_mode_switch(void);

// SEV: the status MSR (0 without SEV), the SNP features this build cannot serve, and the
// start-up after boot services are gone.
u64 read_sev_status(void);
u64 snp_unhandled_feature_bits(u64 status);
void detect_and_enable_sev(boot_params *bp);

}
