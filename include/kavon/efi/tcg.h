// Measured-boot records: the TCG EFI Protocol Specification's TCG2 protocol and its event
// record, the confidential-computing measurement protocol of UEFI 2.10 (38.4), which shares that
// record, and the event-log formats of the TCG PC Client Platform Firmware Profile (10.2). All
// little-endian and unaligned as the firmware lays them out.
#pragma once
#include <kavon/efi/uefi.h>

// EFI_TCG2_PROTOCOL.
template <class W> struct KAVON_PACKED efi_tcg2_protocol {
    W get_capability;
    W get_event_log;          // (This, format, *location, *last_entry, *truncated)
    W hash_log_extend_event;  // (This, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length, event)
    W submit_command;
    W get_active_pcr_banks;
    W set_active_pcr_banks;
    W get_result_of_set_active_pcr_banks;
};
static_assert(offsetof(efi_tcg2_protocol<u64>, get_event_log) == 8);
static_assert(offsetof(efi_tcg2_protocol<u64>, hash_log_extend_event) == 16);
static_assert(offsetof(efi_tcg2_protocol<u32>, get_event_log) == 4);
static_assert(offsetof(efi_tcg2_protocol<u32>, hash_log_extend_event) == 8);

// EFI_CC_MEASUREMENT_PROTOCOL.
template <class W> struct KAVON_PACKED efi_cc_measurement_protocol {
    W get_capability;
    W get_event_log;
    W hash_log_extend_event;
    W map_pcr_to_mr_index;    // (This, UINT32 pcr, UINT32 *mr_index)
};
static_assert(offsetof(efi_cc_measurement_protocol<u64>, map_pcr_to_mr_index) == 24);
static_assert(offsetof(efi_cc_measurement_protocol<u32>, map_pcr_to_mr_index) == 12);

inline constexpr efi_guid EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
inline constexpr efi_guid EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
inline constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
// The TCG Platform Reset Attack Mitigation variable "MemoryOverwriteRequestControl".
inline constexpr efi_guid MEMORY_OVERWRITE_REQUEST_CONTROL_GUID = {
    0xe20939be, 0x32d4, 0x41be, {0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29}};

// EFI_TCG2_EVENT_LOG_FORMAT.
inline constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;
// Event types.
inline constexpr u32 EV_NO_ACTION = 3;
inline constexpr u32 EV_EVENT_TAG = 6;

// EFI_TCG2_EVENT with a TCG_PCClientTaggedEvent as its event data: the record handed to
// HashLogExtendEvent.
struct KAVON_PACKED efi_tcg2_tagged_event {
    u32 size;            // the whole record
    u32 header_size;     // EFI_TCG2_EVENT_HEADER
    u16 header_version;
    u32 pcr_index;       // or the measurement register of the confidential-computing protocol
    u32 event_type;
    u32 tagged_event_id;
    u32 tagged_event_data_size;
    u8 tagged_event_data[];
};
static_assert(sizeof(efi_tcg2_tagged_event) == 26);
static_assert(offsetof(efi_tcg2_tagged_event, header_size) == 4);
static_assert(offsetof(efi_tcg2_tagged_event, header_version) == 8);
static_assert(offsetof(efi_tcg2_tagged_event, pcr_index) == 10);
static_assert(offsetof(efi_tcg2_tagged_event, event_type) == 14);
static_assert(offsetof(efi_tcg2_tagged_event, tagged_event_id) == 18);
static_assert(offsetof(efi_tcg2_tagged_event, tagged_event_data_size) == 22);
inline constexpr u32 EFI_TCG2_EVENT_HEADER_SIZE = 14;
inline constexpr u16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

// TCG_PCR_EVENT, the TCG 1.2 event form (also the first event of a crypto-agile log).
struct KAVON_PACKED tcg_pcr_event {
    u32 pcr_idx;
    u32 event_type;
    u8 digest[20];
    u32 event_size;
    u8 event[];
};
static_assert(sizeof(tcg_pcr_event) == 32);
static_assert(offsetof(tcg_pcr_event, event_type) == 4);
static_assert(offsetof(tcg_pcr_event, digest) == 8);
static_assert(offsetof(tcg_pcr_event, event_size) == 28);

// TCG_EfiSpecIDEventStruct, the data of a crypto-agile log's first event; num_algs
// tcg_efi_specid_event_algs follow.
struct KAVON_PACKED tcg_efi_specid_event_head {
    u8 signature[16];
    u32 platform_class;
    u8 spec_version_minor;
    u8 spec_version_major;
    u8 spec_errata;
    u8 uintnsize;
    u32 num_algs;
};
static_assert(sizeof(tcg_efi_specid_event_head) == 28);
static_assert(offsetof(tcg_efi_specid_event_head, platform_class) == 16);
static_assert(offsetof(tcg_efi_specid_event_head, uintnsize) == 23);
static_assert(offsetof(tcg_efi_specid_event_head, num_algs) == 24);
inline constexpr char TCG_SPECID_SIGNATURE[16] = "Spec ID Event03";

struct KAVON_PACKED tcg_efi_specid_event_algs {
    u16 alg_id;
    u16 digest_size;
};
static_assert(sizeof(tcg_efi_specid_event_algs) == 4);

// TCG_PCR_EVENT2 up to its digests: count TPMT_HA {u16 alg_id, digest} follow, then the u32
// event size and the event data.
struct KAVON_PACKED tcg_pcr_event2_head {
    u32 pcr_idx;
    u32 event_type;
    u32 count;
};
static_assert(sizeof(tcg_pcr_event2_head) == 12);

// EFI_TCG2_FINAL_EVENTS_TABLE: nr_events crypto-agile events follow.
struct KAVON_PACKED efi_tcg2_final_events_table {
    u64 version;
    u64 nr_events;
};
static_assert(sizeof(efi_tcg2_final_events_table) == 16);
