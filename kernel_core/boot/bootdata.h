// The kernel core's copy of what the boot path handed over: boot_params and the command line.
#pragma once
#include "boot/boot_records.h"
#include "boot/phys_access.h"

inline constexpr size_t COMMAND_LINE_SIZE = 2048;

extern "C" {
extern boot_params boot_params_copy;
extern char boot_command_line[COMMAND_LINE_SIZE];
}

// Copies the block at `bp` into `out`, applies the sentinel clean-up on the copy and copies the
// command line (exactly COMMAND_LINE_SIZE bytes from its address) into `cmdline`, which keeps its
// built-in contents when the address is 0. The copy always ends with a NUL at its last byte.
// Returns false when the command line could not be read (the built-in one is kept then).
bool copy_bootdata_from(const boot_params &bp, boot_params &out, char (&cmdline)[COMMAND_LINE_SIZE],
                        const phys_access &mem);

