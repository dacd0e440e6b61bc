// The payload of the running image, from the figures kavon-mkpayload generated. The symbols are
// reached PC-relative, so the moved copy of the image finds its own.
#include "unpack/kernel_payload.h"

extern "C" {
extern const u8 compressed_payload[];
extern const u32 compressed_image_size;
extern const u32 decompressed_image_size;
extern const u32 kernel_core_footprint;
extern const u32 kernel_core_relocation_window;
}

extern "C" kernel_payload kernel_payload_info()
{
    return kernel_payload{compressed_payload, compressed_image_size, decompressed_image_size,
                          kernel_core_footprint, kernel_core_relocation_window};
}
