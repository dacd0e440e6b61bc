// Measurement without a measuring protocol: what the stub sees on a machine with neither TPM nor
// confidential-computing measurement. FIXME: the TCG2 and confidential-computing protocols.
#include "efi_measure.h"

extern "C" efi_status_t efi_measure_into_pcr(u64, u64, int) { return EFI_UNSUPPORTED; }
