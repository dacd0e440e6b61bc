// Variables of the decompressor that several of its pieces share (zero-initialised data).
// current_boot_params lives in the boot library, next to the command-line lookups that read it.
#include "port_io.h"

extern "C" {
port_io_ops port_io_hooks;
}
