// Random bytes from the firmware's random-number protocol, and the seed table handed to the
// kernel core.
#pragma once
#include "efi_call.h"

extern "C" {
// size bytes with the protocol's default algorithm; the status of the lookup or of GetRNG.
efi_status_t efi_rng_get_bytes(u64 size, void *buffer);
// Gathers the protocol's bytes, the "RandomSeed" variable and a boot loader's seed table into one
// KAVON_SEED_TABLE_GUID table. Never fails the boot.
void efi_seed_table_install(void);
}
