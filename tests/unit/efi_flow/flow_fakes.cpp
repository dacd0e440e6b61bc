/*
 * Replaces the functions that the EFI boot flow calls with fakes that share one record,
 * neighbours. Most calls append a step name there, so a test can compare the whole order of calls,
 * and those with a result return an answer preset in the same record. A test resets the record
 * first, then sets its answers, runs the flow and reads what was noted. The calls that log no step
 * either keep their arguments in fields of their own or just give a value back.
 */
#include "flow_fakes.h"

#include "efi_entry.h"
#include "efi_later.h"
#include "efi_unaccepted.h"
#include "coco/unaccepted_memory.h"
#include "efi_random.h"
#include "efi_tpm.h"
#include "efi_variables.h"
#include "fake_uefi/fake_uefi.h"
#include "placement/placement.h"
#include "unpack/kernel_payload.h"
#include "unpack/unpack.h"

#include <cstring>

namespace flow {

Neighbours neighbours;

// Restores the default answers as well as clearing the records, so answers must be set after this
// call.
void reset() { neighbours = Neighbours{}; }

} // namespace flow

using flow::neighbours;

extern "C" {

u8 efi_secure_boot_state(void)
{
    neighbours.steps.push_back("secure_boot");
    return neighbours.secure_boot;
}
efi_status_t efi_rng_get_bytes(u64 size, void *buffer)
{
    neighbours.steps.push_back("rng");
    // Copies at most 8 bytes, so the rest of a longer buffer keeps its old content. With a failing
    // status the buffer is not touched at all.
    if (neighbours.rng_status == EFI_SUCCESS)
        memcpy(buffer, &neighbours.rng_value, size < 8 ? size : 8);
    return neighbours.rng_status;
}
void efi_seed_table_install(void) { neighbours.steps.push_back("seed_table"); }
void efi_request_memory_overwrite(void) { neighbours.steps.push_back("memory_overwrite"); }
void efi_tpm_log_install(void) { neighbours.steps.push_back("tpm_log"); }
void efi_setup_graphics(boot_params *bp)
{
    neighbours.steps.push_back("graphics");
    memset(&bp->screen_info, 0, sizeof(bp->screen_info));
}
void efi_save_pci_option_roms(boot_params *) { neighbours.steps.push_back("pci_roms"); }
efi_status_t efi_pci_busmaster_off(void)
{
    neighbours.steps.push_back("busmaster_off");
    return EFI_SUCCESS;
}
void efi_apple_quirks(boot_params *) { neighbours.steps.push_back("apple"); }
efi_status_t efi_setup_5level_paging(void)
{
    neighbours.steps.push_back("5level");
    return neighbours.five_level_status;
}
void efi_paging_mode_switch(void) { neighbours.steps.push_back("paging_switch"); }
efi_status_t unaccepted_table_create(u32 count, efi_memmap_snapshot *)
{
    neighbours.steps.push_back("unaccepted_table");
    neighbours.unaccepted_count = count;
    return neighbours.unaccepted_status;
}
void unaccepted_range_record(u64 start, u64 end) { neighbours.unaccepted.push_back({start, end}); }
u64 read_sev_status(void) { return 0; }
u64 snp_unhandled_feature_bits(u64) { return neighbours.snp_bits; }
void detect_and_enable_sev(boot_params *) { neighbours.steps.push_back("sev"); }
unsigned long kaslr_get_random_long(const char *purpose)
{
    // The purpose becomes part of the step name, so it must not be null.
    neighbours.steps.push_back(std::string("random:") + purpose);
    return neighbours.random_long;
}

kernel_payload kernel_payload_info()
{
    return kernel_payload{nullptr, 0, flow::kDecompressedSize, flow::kFootprint, 0x300000};
}

s64 unpack_kernel(u64 output, u64 virt_addr, decompress_error_fn error)
{
    neighbours.steps.push_back("unpack");
    neighbours.unpacked = true;
    neighbours.unpack_output = output;
    neighbours.unpack_virt = virt_addr;
    // The request is recorded before this check, so a test can see the chosen addresses on the
    // warning path too.
    if (neighbours.unpack_warning) {
        error(neighbours.unpack_warning);
        return -1;
    }
    return neighbours.unpack_result;
}

void efi_enter_kernel(u64 address, boot_params *bp)
{
    // The arguments are noted before the halt, so they survive even though control does not come
    // back to the caller.
    neighbours.entered = true;
    neighbours.entered_address = address;
    neighbours.entered_bp = bp;
    fake_uefi::fake_halt();
}
}
