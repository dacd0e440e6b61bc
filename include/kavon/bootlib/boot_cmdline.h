/* The boot parameter block in use on the boot path, and the command-line lookups applied to it.
 * Built into boot_lib_boot64 and the host twin only: the kernel core keeps its own copy of the line. */
#pragma once
#include <kavon/boot_params.h>
#include <kavon/bootlib/cmdline.h>

BOOTLIB_EXTERN_C_BEGIN

/* The block the decompressor or the EFI stub works on; null until one of them stores it. Defined
 * once, here in the boot library, for both (zero-initialised data). */
extern struct boot_params *current_boot_params;

BOOTLIB_EXTERN_C_END
