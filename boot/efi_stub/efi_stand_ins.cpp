// FIXME: stand-ins for steps of the EFI boot whose real code comes with later pieces of the boot
// path. Each does the least its step allows; remove one when its real code lands.
#include "efi_later.h"
#include "efi_options.h"

#include <kavon/boot_params.h>
#include <kavon/bootlib/string.h>

extern "C" {

// No display is described yet: screen_info stays cleared.
void efi_setup_graphics(boot_params *bp) { memset(&bp->screen_info, 0, sizeof(bp->screen_info)); }
void efi_parse_efifb_options(const char *) {}

void efi_save_pci_option_roms(boot_params *) {}
efi_status_t efi_pci_busmaster_off(void) { return EFI_SUCCESS; }
void efi_apple_quirks(boot_params *) {}

}
