// Variables of the decompressor that several of its pieces share (zero-initialised data).
#include "console.h"
#include "port_io.h"

extern "C" {
boot_params *current_boot_params;
port_io_ops port_io_hooks;
}
