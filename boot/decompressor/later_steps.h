// Steps of the decompressor's main flow that other pieces of the boot path provide: the ACPI root
// pointer, address randomisation and the retirement of the boot exception handling.
#pragma once
#include <kavon/ktl/types.h>

extern "C" {
// Physical address of the ACPI root pointer, 0 when none was found.
u64 find_rsdp_address();
// Chooses the physical output (in/out) and virtual base (out; untouched under "nokaslr").
void choose_load_addresses(u64 input, u64 input_size, u64 *output, u64 image_size, u64 *virt_addr);
// Releases the SEV communication page and leaves an empty interrupt table.
void retire_boot_exceptions();
// NMIs the boot NMI handler counted since the decompressor started.
extern u32 early_nmi_tally;
}
