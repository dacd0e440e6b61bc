// Measurement of what the stub takes in from outside into PCR 9 (TCG2 or the confidential-
// computing measurement protocol).
#pragma once
#include "efi_call.h"

// Events of the stub's event table.
enum efi_measure_event : int {
    EFI_MEASURE_INITRD = 0,       // the initial RAM disk
    EFI_MEASURE_LOAD_OPTIONS = 1, // the image's load options
};

extern "C" {
// Measures size bytes at address as the given event. EFI_UNSUPPORTED (silently) when neither
// protocol exists.
efi_status_t efi_measure_into_pcr(u64 address, u64 size, int event);
}
