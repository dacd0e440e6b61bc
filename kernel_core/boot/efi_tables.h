// What the EFI boot stub left for the kernel core in the firmware's configuration tables (the
// random seed, the TPM event log) and the Secure Boot state it recorded in boot_params.
#pragma once
#include "boot/boot_records.h"
#include "boot/phys_access.h"

#include <kavon/efi/kavon_tables.h>

// "unset", "unknown", "disabled", "enabled", or "invalid" for any other byte.
const char *secure_boot_state_name(u8 state);

// Physical address of the configuration table with this vendor GUID, in the system table that
// efi_info names (its 64-bit or 32-bit layout by the loader signature); 0 when there is none or
// the tables cannot be read.
u64 efi_config_table_lookup(const efi_info &ei, const efi_guid &guid, const phys_access &mem);

// A seed table larger than this is not taken for one.
inline constexpr u32 KAVON_SEED_CONSUME_MAX = 1u << 20;

enum class seed_status : u8 { none, unreadable, consumed };
struct seed_result {
    seed_status status;
    u32 size; // seed bytes, when consumed
};

// Hands the seed table's bytes to sink, then zeroes them where they lie, so that nothing later
// (a crash dump, a second reader) finds the seed. The size field stays.
seed_result efi_seed_consume(u64 table, const phys_access &mem,
                             void (*sink)(void *ctx, const u8 *bits, u32 size), void *ctx);
