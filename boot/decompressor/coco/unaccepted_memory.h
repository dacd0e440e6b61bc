// Memory that firmware of a confidential guest handed over without accepting it: the acceptance
// of a range on the platform the boot runs on, and the bookkeeping of the unaccepted-memory table
// on both boot paths.
#pragma once
#include <kavon/efi/unaccepted_memory.h>
#include <kavon/ktl/types.h>

extern "C" {
// The table in use: the firmware's, or the one the EFI stub created; null when there is none.
extern efi_unaccepted_memory *unaccepted_bitmap_table;

// Returns only when [start, end) is accepted: TDX or SEV-SNP acceptance, and a stop on any
// other platform.
void accept_memory_range(u64 start, u64 end);

// Legacy path: true when the boot parameter block names EFI configuration tables holding a
// usable unaccepted-memory table, which then is the one in use. A table of another version (or
// of unit 0) stops the boot.
bool find_unaccepted_memory_table();

// EFI path, for each unaccepted range of the final memory map: whole units inside the table's
// window are recorded as unaccepted; partial units and what lies outside the window are accepted
// at once.
void unaccepted_range_record(u64 start, u64 end);
// Accepts what the table still records as unaccepted in [start, start + size) and clears its
// bits; nothing without a table.
void unaccepted_range_accept(u64 start, u64 size);
}
