// FIXME: stand-ins for steps of the EFI boot whose real code comes with later pieces of the boot
// path. Each does the least its step allows; remove one when its real code lands.
#include "efi_later.h"
#include "efi_options.h"

#include <kavon/boot_params.h>
#include <kavon/bootlib/string.h>

extern "C" {

// Secure Boot state: not looked up yet, so the kernel core is told nothing (unset).
u8 efi_secure_boot_state(void) { return efi_secureboot_mode_unset; }

// No random-number protocol is asked yet; the buffer is left as it is.
efi_status_t efi_rng_get_bytes(u64, void *) { return EFI_NOT_FOUND; }
void efi_seed_table_install(void) {}
void efi_request_memory_overwrite(void) {}
void efi_tpm_log_install(void) {}

// The paging level stays the firmware's.
efi_status_t efi_setup_5level_paging(void) { return EFI_SUCCESS; }
void efi_paging_mode_switch(void) {}

// Unaccepted memory is not tracked yet; its ranges still reach the kernel core as RAM.
efi_status_t unaccepted_table_create(u32, efi_memmap_snapshot *) { return EFI_SUCCESS; }
void unaccepted_range_record(u64, u64) {}

}
