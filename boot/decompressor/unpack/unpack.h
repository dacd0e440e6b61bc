// Unpacking of the kernel core: one zstd frame decoded straight into the output area, the ELF
// segments moved into place, the relocation lists applied for the chosen virtual placement.
#pragma once
#include "unpack/kernel_payload.h"
#include <kavon/ktl/types.h>

#include <stddef.h>

// Receives the message of a failure of the decompression stage (no trailing newline). The legacy
// path passes boot_error, which does not return; the EFI path passes a routine that warns and
// returns.
using decompress_error_fn = void (*)(const char *message);

extern "C" {
// Returns the entry offset (e_entry - 0x1000000), or -1 after a decompression-stage failure that
// was reported through error. Later failures go to boot_error and do not return.
s64 unpack_kernel(u64 output, u64 virt_addr, decompress_error_fn error);

// Maps a zstd error result to its message, reports it through error once, returns -1.
int handle_zstd_error(size_t result, decompress_error_fn error);
}

// unpack_kernel over a given payload (the image's own, or a test's).
s64 unpack_kernel_payload(const kernel_payload &payload, u64 output, u64 virt_addr,
                          decompress_error_fn error);
