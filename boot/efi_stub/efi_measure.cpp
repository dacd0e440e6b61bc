// Tagged events into PCR 9: through the TCG2 protocol, or on a confidential-computing guest
// without a TPM through the measurement protocol that maps the PCR to one of its registers.
#include "efi_console.h"
#include "efi_measure.h"

#include <kavon/efi/tcg.h>

namespace {

// One event of the stub, as the log shows it: the text is the tagged event's data, NUL included.
struct KAVON_PACKED stub_event {
    u32 pcr;
    u32 tag_id;
    u32 data_len;
    char text[52];
};
static_assert(sizeof(stub_event) == 64);
static_assert(offsetof(stub_event, text) == 12);

constexpr stub_event stub_event_table[] = {
    {9, 0x8F3B22EC, sizeof("Kavon initrd"), "Kavon initrd"},
    {9, 0x8F3B22ED, sizeof("LOADED_IMAGE::LoadOptions"), "LOADED_IMAGE::LoadOptions"},
};
static_assert(stub_event_table[EFI_MEASURE_INITRD].data_len == 13);
static_assert(stub_event_table[EFI_MEASURE_LOAD_OPTIONS].data_len == 26);

efi_status_t warn(int event, efi_status_t status)
{
    efi_log_printf(EFI_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event,
                   (unsigned long)status);
    return status;
}

} // namespace

extern "C" efi_status_t efi_measure_into_pcr(u64 address, u64 size, int event)
{
    if (event < 0 || unsigned(event) >= sizeof(stub_event_table) / sizeof(stub_event_table[0]))
        return EFI_INVALID_PARAMETER;
    const stub_event &entry = stub_event_table[event];

    u64 protocol = 0;
    u32 index = entry.pcr;
    bool tcg2 = efi_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &protocol) == EFI_SUCCESS && protocol;
    if (!tcg2) {
        if (efi_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol) != EFI_SUCCESS || !protocol)
            return EFI_UNSUPPORTED;
        efi_status_t status = efi_proto_call(efi_cc_measurement_protocol, protocol, map_pcr_to_mr_index,
                                             protocol, entry.pcr, &index);
        if (status != EFI_SUCCESS)
            return warn(event, status);
    }

    u64 bytes = sizeof(efi_tcg2_tagged_event) + entry.data_len;
    u64 record_address = 0;
    efi_status_t status = efi_bs_call(allocate_pool, EfiLoaderData, bytes, efi::out(&record_address));
    if (status != EFI_SUCCESS)
        return warn(event, status);
    auto *record = reinterpret_cast<efi_tcg2_tagged_event *>(uintptr_t(record_address));
    record->size = u32(bytes);
    record->header_size = EFI_TCG2_EVENT_HEADER_SIZE;
    record->header_version = EFI_TCG2_EVENT_HEADER_VERSION;
    record->pcr_index = index;
    record->event_type = EV_EVENT_TAG;
    record->tagged_event_id = entry.tag_id;
    record->tagged_event_data_size = entry.data_len;
    __builtin_memcpy(record->tagged_event_data, entry.text, entry.data_len);

    // Both protocols place HashLogExtendEvent in the same slot and take the same arguments.
    static_assert(offsetof(efi_tcg2_protocol<u64>, hash_log_extend_event) ==
                  offsetof(efi_cc_measurement_protocol<u64>, hash_log_extend_event));
    static_assert(offsetof(efi_tcg2_protocol<u32>, hash_log_extend_event) ==
                  offsetof(efi_cc_measurement_protocol<u32>, hash_log_extend_event));
    status = efi_proto_call(efi_tcg2_protocol, protocol, hash_log_extend_event, protocol,
                            efi::u64_arg{0}, efi::u64_arg{address}, efi::u64_arg{size}, record_address);
    efi_bs_call(free_pool, record_address);
    if (status != EFI_SUCCESS)
        return warn(event, status);
    return EFI_SUCCESS;
}
