// Acceptance of a physical range with the mechanism of the platform the boot runs on.
#include "coco/sev_hooks.h"
#include "coco/tdx.h"
#include "coco/unaccepted_memory.h"
#include "console/console.h"

extern "C" {

// Zero-initialised: the TDX test is made on the first acceptance only. detect_tdx_guest makes its
// own test for the port operations and leaves these alone.
u8 tdx_guest_detected;
u8 tdx_guest_probed;

void accept_memory_range(u64 start, u64 end)
{
    if (!tdx_guest_probed) {
        tdx_guest_detected = tdx_signature_present();
        tdx_guest_probed = 1;
    }
    if (tdx_guest_detected) {
        if (!tdx_accept_memory(start, end))
            boot_fatal_printf("TDX: Failed to accept memory\n");
        return;
    }
    if (detect_snp_guest()) {
        snp_accept_memory(start, end);
        return;
    }
    boot_error("Cannot accept memory: unknown platform\n");
}

} // extern "C"
