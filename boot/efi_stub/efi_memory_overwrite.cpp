// Asks the firmware to clear memory on the next reset: the platform only honours the request
// where it defines the variable, so nothing is created where it does not.
#include "efi_tpm.h"
#include "efi_variables.h"

#include <kavon/efi/tcg.h>

extern "C" void efi_request_memory_overwrite(void)
{
    static constexpr char16_t name[] = u"MemoryOverwriteRequestControl";
    u64 size = 0;
    if (efi_variable_read(name, &MEMORY_OVERWRITE_REQUEST_CONTROL_GUID, nullptr, &size, nullptr) ==
        EFI_NOT_FOUND)
        return;
    const u8 clear_memory = 1;
    efi_variable_write(name, &MEMORY_OVERWRITE_REQUEST_CONTROL_GUID,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                       1, &clear_memory);
}
