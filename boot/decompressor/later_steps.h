// Steps of the decompressor's main flow that other pieces of the boot path provide: the TDX port
// operations, the ACPI root pointer, address randomisation, memory acceptance and the retirement
// of the boot exception handling.
#pragma once
#include <kavon/ktl/types.h>

extern "C" {
// Installs the TDX port operations in a TDX guest; changes nothing elsewhere.
void detect_tdx_guest();
// Physical address of the ACPI root pointer, 0 when none was found.
u64 find_rsdp_address();
// Chooses the physical output (in/out) and virtual base (out; untouched under "nokaslr").
void choose_load_addresses(u64 input, u64 input_size, u64 *output, u64 image_size, u64 *virt_addr);
// True when firmware left an unaccepted-memory table; then unaccepted_range_accept accepts
// what is still unaccepted in [start, start + size).
bool find_unaccepted_memory_table();
void unaccepted_range_accept(u64 start, u64 size);
// Releases the SEV communication page and leaves an empty interrupt table.
void retire_boot_exceptions();
// NMIs the boot NMI handler counted since the decompressor started.
extern u32 early_nmi_tally;
}
