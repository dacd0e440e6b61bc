// The event log copy: the firmware's log, from its first byte to the end of its last event, in a
// table that outlives boot services (the protocols that describe the log do not).
#include "efi_console.h"
#include "efi_tpm.h"

#include <kavon/bootlib/string.h>
#include <kavon/efi/kavon_tables.h>
#include <kavon/efi/tcg.h>

namespace {

u32 load32(u64 address) { return u32(efi::load(address, 4)); }
u16 load16(u64 address) { return u16(efi::load(address, 2)); }

// The spec-ID event's algorithm list: where it lies and how many entries it has, or count 0 when
// first_event carries none. The entries are taken only as far as the event's own data reaches.
struct spec_id_algorithms {
    u64 entries;
    u32 count;
};

spec_id_algorithms spec_id_of(u64 first_event)
{
    if (load32(first_event + offsetof(tcg_pcr_event, pcr_idx)) != 0 ||
        load32(first_event + offsetof(tcg_pcr_event, event_type)) != EV_NO_ACTION)
        return {};
    for (unsigned i = 0; i < sizeof(tcg_pcr_event::digest); i++)
        if (efi::load(first_event + offsetof(tcg_pcr_event, digest) + i, 1) != 0)
            return {};
    u64 data = first_event + sizeof(tcg_pcr_event);
    if (memcmp(reinterpret_cast<const void *>(uintptr_t(data)), TCG_SPECID_SIGNATURE,
               sizeof(TCG_SPECID_SIGNATURE)) != 0)
        return {};
    u32 num_algs = load32(data + offsetof(tcg_efi_specid_event_head, num_algs));
    u32 data_size = load32(first_event + offsetof(tcg_pcr_event, event_size));
    // A count whose entries would lie beyond the event's data describes no algorithms we can read.
    if (num_algs == 0 || data_size < sizeof(tcg_efi_specid_event_head) ||
        num_algs > (data_size - sizeof(tcg_efi_specid_event_head)) / sizeof(tcg_efi_specid_event_algs))
        return {};
    return {data + sizeof(tcg_efi_specid_event_head), num_algs};
}

// Digest size of an algorithm, the first match in the list; 0 when it is not listed.
u32 digest_size_of(const spec_id_algorithms &algs, u16 alg_id)
{
    for (u32 i = 0; i < algs.count; i++) {
        u64 entry = algs.entries + u64(i) * sizeof(tcg_efi_specid_event_algs);
        if (load16(entry + offsetof(tcg_efi_specid_event_algs, alg_id)) == alg_id)
            return load16(entry + offsetof(tcg_efi_specid_event_algs, digest_size));
    }
    return 0;
}

struct event_log {
    u64 location = 0;
    u64 last_entry = 0;
    u8 version = 0;
    u64 final_events = 0;
};

efi_status_t get_event_log(u64 protocol, u32 format, event_log *log)
{
    // Both protocols have GetEventLog in the same slot with the same arguments.
    static_assert(offsetof(efi_tcg2_protocol<u64>, get_event_log) ==
                  offsetof(efi_cc_measurement_protocol<u64>, get_event_log));
    static_assert(offsetof(efi_tcg2_protocol<u32>, get_event_log) ==
                  offsetof(efi_cc_measurement_protocol<u32>, get_event_log));
    u8 truncated = 0;
    log->location = log->last_entry = 0;
    return efi_proto_call(efi_tcg2_protocol, protocol, get_event_log, protocol, format, &log->location,
                          &log->last_entry, &truncated);
}

// Which log there is: TCG2's crypto-agile one, else its 1.2 one, else the confidential-computing
// protocol's. False when there is none.
bool find_event_log(event_log *log)
{
    u64 protocol = 0;
    if (efi_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &protocol) == EFI_SUCCESS && protocol) {
        if (get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log) == EFI_SUCCESS && log->location) {
            log->version = KAVON_TPM_LOG_VERSION_2;
            log->final_events = efi_config_table_by_guid(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
            return true;
        }
        if (get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log) != EFI_SUCCESS)
            return false;
        log->version = KAVON_TPM_LOG_VERSION_1_2;
        return true;
    }
    if (efi_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol) != EFI_SUCCESS || !protocol)
        return false;
    if (get_event_log(protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log) != EFI_SUCCESS)
        return false;
    log->version = KAVON_TPM_LOG_VERSION_2;
    log->final_events = efi_config_table_by_guid(EFI_CC_FINAL_EVENTS_TABLE_GUID);
    return true;
}

// Bytes of the events the final-events table held; the walk ends at the first event that
// cannot be sized, since the next one's start is then unknown.
u32 final_events_size(u64 table, u64 first_event)
{
    if (!table)
        return 0;
    s32 count = s32(u32(efi::load(table + offsetof(efi_tcg2_final_events_table, nr_events), 8)));
    u64 event = table + sizeof(efi_tcg2_final_events_table);
    u64 total = 0;
    for (s32 i = 0; i < count; i++) {
        u32 size = tcg2_event_size(event, first_event);
        if (size == 0)
            break;
        total += size;
        event += size;
    }
    return total > 0xffffffffu ? 0xffffffffu : u32(total);
}

} // namespace

extern "C" u32 tcg2_event_size(u64 event, u64 first_event)
{
    spec_id_algorithms algs = spec_id_of(first_event);
    if (algs.count == 0)
        return 0;
    u32 count = load32(event + offsetof(tcg_pcr_event2_head, count));
    if (count != algs.count)
        return 0;
    u64 offset = sizeof(tcg_pcr_event2_head);
    for (u32 i = 0; i < count; i++) {
        u32 digest = digest_size_of(algs, load16(event + offset));
        if (digest == 0)
            return 0;
        offset += 2 + digest;
    }
    u32 event_type = load32(event + offsetof(tcg_pcr_event2_head, event_type));
    u32 event_size = load32(event + offset);
    if (event_type == 0 && event_size == 0)
        return 0;
    u64 total = offset + 4 + u64(event_size);
    return total > 0xffffffffu ? 0 : u32(total);
}

extern "C" void efi_tpm_log_install(void)
{
    event_log log;
    if (!find_event_log(&log) || !log.location)
        return;
    // A last entry in front of the log's start describes no log at all.
    if (log.last_entry && log.last_entry < log.location)
        return;

    u64 size = 0;
    if (log.last_entry) {
        u64 last_size = log.version == KAVON_TPM_LOG_VERSION_2
                            ? tcg2_event_size(log.last_entry, log.location)
                            : sizeof(tcg_pcr_event) + u64(load32(log.last_entry + offsetof(tcg_pcr_event, event_size)));
        size = (log.last_entry - log.location) + last_size;
    }
    // The table records the size in 32 bits.
    if (size > 0xffffffffu - KAVON_TPM_LOG_TABLE_EXTRA)
        return;

    u64 table = 0;
    u64 bytes = size + KAVON_TPM_LOG_TABLE_EXTRA;
    if (efi_bs_call(allocate_pool, EfiACPIReclaimMemory, bytes, efi::out(&table)) != EFI_SUCCESS || !table) {
        efi_log_printf(EFI_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    u32 preboot = final_events_size(log.final_events, log.location);
    auto *copy = reinterpret_cast<kavon_efi_tpm_eventlog *>(uintptr_t(table));
    memset(copy, 0, bytes);
    copy->size = u32(size);
    copy->final_events_preboot_size = preboot;
    copy->version = log.version;
    memcpy(copy->log, reinterpret_cast<const void *>(uintptr_t(log.location)), size);

    if (efi_bs_call(install_configuration_table, &KAVON_EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS)
        efi_bs_call(free_pool, table);
}
