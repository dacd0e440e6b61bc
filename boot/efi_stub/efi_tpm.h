// The firmware's TPM or confidential-computing event log handed to the kernel core, and the
// memory-overwrite request.
#pragma once
#include "efi_call.h"

extern "C" {
// Bytes of the crypto-agile event at event, sized with the digest sizes of the spec-ID event
// that first_event (the log's first event) carries; 0 when it cannot be sized.
u32 tcg2_event_size(u64 event, u64 first_event);
// Copies the log into a KAVON_EVENT_LOG_TABLE_GUID table. Never fails the boot.
void efi_tpm_log_install(void);
// Sets "MemoryOverwriteRequestControl" to 1 where the firmware has that variable.
void efi_request_memory_overwrite(void);
}
