// FIXME: stand-ins for steps of the EFI boot whose real code comes with later pieces of the boot
// path. Each does the least its step allows; remove one when its real code lands.
#include "efi_later.h"

extern "C" {

// The paging level stays the firmware's.
efi_status_t efi_setup_5level_paging(void) { return EFI_SUCCESS; }
void efi_paging_mode_switch(void) {}

}
