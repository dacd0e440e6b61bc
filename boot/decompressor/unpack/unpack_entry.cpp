/*
 * Unpacks the running image's own payload, using the figures kernel_payload_info returns.
 */
#include "unpack/unpack.h"

extern "C" s64 unpack_kernel(u64 output, u64 virt_addr, decompress_error_fn error)
{
    return unpack_kernel_payload(kernel_payload_info(), output, virt_addr, error);
}
