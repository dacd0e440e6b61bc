// Wire records and values of an AMD SEV-ES / SEV-SNP guest, as the GHCB standard (AMD publication
// 56421), the SEV-SNP firmware ABI (56860) and the SVSM calling convention (58019) fix them: the
// hypervisor, the secure processor's firmware and an SVSM read the same bytes.
#pragma once
#include <kavon/ktl/types.h>

#include <stddef.h>

// ---- MSRs --------------------------------------------------------------------------------------
namespace sev_msr {
inline constexpr u32 ghcb = 0xc0010130;          // GHCB MSR protocol and GHCB address
inline constexpr u32 status = 0xc0010131;        // SEV status
inline constexpr u32 svsm_caa = 0xc001f000;      // physical address of the SVSM calling area
inline constexpr u32 ia32_xss = 0xda0;
} // namespace sev_msr

// SEV status MSR bits; the rest are SNP features.
namespace sev_status_bit {
inline constexpr u64 sev = 1ull << 0;
inline constexpr u64 es = 1ull << 1;
inline constexpr u64 snp = 1ull << 2;
} // namespace sev_status_bit
// The SNP features the boot path does not serve: every bit but 0, 1, 2, 7, 8, 9, 14, 17 and 23.
inline constexpr u64 snp_unsupported_features = 0xffffffffff7dbc78ull;

// ---- GHCB MSR protocol (request or response code in bits 0-11) ------------------------------------
namespace ghcb_msr {
inline constexpr u64 code_mask = 0xfff;
inline constexpr u64 sev_info_req = 0x002;
inline constexpr u64 sev_info_resp = 0x001;
inline constexpr u64 cpuid_req = 0x004;
inline constexpr u64 cpuid_resp = 0x005;
inline constexpr u64 register_req = 0x012;
inline constexpr u64 register_resp = 0x013;
inline constexpr u64 psc_req = 0x014;
inline constexpr u64 psc_resp = 0x015;
inline constexpr u64 run_vmpl_req = 0x016;
inline constexpr u64 run_vmpl_resp = 0x017;
inline constexpr u64 hv_features_req = 0x080;
inline constexpr u64 hv_features_resp = 0x081;
inline constexpr u64 terminate_req = 0x100;

inline constexpr unsigned cpuid_reg_shift = 30;  // 0 EAX, 1 EBX, 2 ECX, 3 EDX
inline constexpr unsigned psc_op_shift = 52;
inline constexpr u64 psc_pfn_mask = 0x000ffffffffff000ull;
inline constexpr u64 psc_private = 1;
inline constexpr u64 psc_shared = 2;

inline constexpr u64 hv_feature_snp = 1ull << 0;
inline constexpr u64 hv_feature_snp_multi_vmpl = 1ull << 5;

// The request asking the hypervisor to end the guest.
constexpr u64 terminate(u64 set, u64 reason) { return terminate_req | set << 12 | reason << 16; }
} // namespace ghcb_msr

// Termination reasons: set 0 is the GHCB standard's, set 1 the boot path's own.
namespace sev_term {
inline constexpr u32 set_general = 0;
inline constexpr u32 set_boot = 1;
// set 0
inline constexpr u32 general = 0;
inline constexpr u32 protocol = 1;
inline constexpr u32 snp_features = 2;
// set 1
inline constexpr u32 register_refused = 0;
inline constexpr u32 psc_failed = 1;
inline constexpr u32 pvalidate_failed = 2;
inline constexpr u32 not_vmpl0 = 3;
inline constexpr u32 cpuid_table = 4;
inline constexpr u32 cpuid_hv = 5;
inline constexpr u32 secrets_page = 6;
inline constexpr u32 no_svsm = 7;
inline constexpr u32 svsm_vmpl0 = 8;
inline constexpr u32 svsm_caa = 9;
} // namespace sev_term

// Protocol versions this boot path speaks.
inline constexpr u16 ghcb_protocol_min = 1;
inline constexpr u16 ghcb_protocol_max = 2;

// ---- GHCB page ------------------------------------------------------------------------------------
struct KAVON_PACKED ghcb_save_area {
    u8 reserved_000[0x1f8];
    u64 rax;
    u8 reserved_200[0x108];
    u64 rcx;
    u64 rdx;
    u64 rbx;
    u8 reserved_320[0x70];
    u64 sw_exit_code;
    u64 sw_exit_info_1;
    u64 sw_exit_info_2;
    u64 sw_scratch;
    u8 reserved_3b0[0x38];
    u64 xcr0;
    u8 valid_bitmap[16];
    u8 reserved_400[8];
};
static_assert(sizeof(ghcb_save_area) == 1032);
static_assert(offsetof(ghcb_save_area, rax) == 0x1f8);
static_assert(offsetof(ghcb_save_area, rcx) == 0x308);
static_assert(offsetof(ghcb_save_area, rdx) == 0x310);
static_assert(offsetof(ghcb_save_area, rbx) == 0x318);
static_assert(offsetof(ghcb_save_area, sw_exit_code) == 0x390);
static_assert(offsetof(ghcb_save_area, sw_exit_info_1) == 0x398);
static_assert(offsetof(ghcb_save_area, sw_exit_info_2) == 0x3a0);
static_assert(offsetof(ghcb_save_area, sw_scratch) == 0x3a8);
static_assert(offsetof(ghcb_save_area, xcr0) == 0x3e8);
static_assert(offsetof(ghcb_save_area, valid_bitmap) == 0x3f0);

inline constexpr u32 ghcb_shared_buffer_size = 2032;

struct KAVON_PACKED ghcb {
    ghcb_save_area save;
    u8 reserved_408[0x3f8];
    u8 shared_buffer[ghcb_shared_buffer_size];
    u8 reserved_ff0[10];
    u16 protocol_version;
    u32 ghcb_usage;
};
static_assert(sizeof(ghcb) == 4096);
static_assert(offsetof(ghcb, save) == 0);
static_assert(offsetof(ghcb, shared_buffer) == 0x800);
static_assert(offsetof(ghcb, protocol_version) == 0xffa);
static_assert(offsetof(ghcb, ghcb_usage) == 0xffc);

inline constexpr u32 ghcb_usage_standard = 0;

// Bit n of the valid bitmap marks the save-area field at offset 8 n.
constexpr unsigned ghcb_valid_bit(size_t save_offset) { return static_cast<unsigned>(save_offset / 8); }
#define GHCB_FIELD_BIT(field) ghcb_valid_bit(offsetof(ghcb_save_area, field))
static_assert(GHCB_FIELD_BIT(rax) == 63 && GHCB_FIELD_BIT(rcx) == 97 && GHCB_FIELD_BIT(rdx) == 98 &&
              GHCB_FIELD_BIT(rbx) == 99 && GHCB_FIELD_BIT(sw_exit_code) == 114 &&
              GHCB_FIELD_BIT(sw_exit_info_1) == 115 && GHCB_FIELD_BIT(sw_exit_info_2) == 116 &&
              GHCB_FIELD_BIT(sw_scratch) == 117 && GHCB_FIELD_BIT(xcr0) == 125);

// Exit codes (the processor's intercept codes, and the GHCB standard's own).
namespace sev_exit {
inline constexpr u64 rdtsc = 0x6e;
inline constexpr u64 cpuid = 0x72;
inline constexpr u64 ioio = 0x7b;
inline constexpr u64 rdtscp = 0x87;
inline constexpr u64 exception_first = 0x40; // exception intercepts 0x40-0x5f
inline constexpr u64 exception_last = 0x5f;
inline constexpr u64 snp_run_vmpl = 0x80000018;
inline constexpr u64 terminate = 0x8000fffe;
} // namespace sev_exit

// An event the hypervisor asks the guest to take (sw_exit_info_2, event-injection format).
namespace sev_event {
inline constexpr u64 vector_mask = 0xff;
inline constexpr unsigned type_shift = 8;
inline constexpr u64 type_mask = 0x7;
inline constexpr u64 type_exception = 3;
inline constexpr u64 error_code_valid = 1ull << 11;
inline constexpr u64 valid = 1ull << 31;
inline constexpr u64 vector_gp = 13;
inline constexpr u64 vector_ud = 6;
} // namespace sev_event

// ---- SNP CPUID table ------------------------------------------------------------------------------
struct KAVON_PACKED snp_cpuid_fn {
    u32 eax_in;
    u32 ecx_in;
    u64 xcr0_in;
    u64 xss_in;
    u32 eax, ebx, ecx, edx;
    u64 reserved;
};
static_assert(sizeof(snp_cpuid_fn) == 48);
static_assert(offsetof(snp_cpuid_fn, ecx_in) == 4);
static_assert(offsetof(snp_cpuid_fn, xcr0_in) == 8);
static_assert(offsetof(snp_cpuid_fn, xss_in) == 0x10);
static_assert(offsetof(snp_cpuid_fn, eax) == 0x18);
static_assert(offsetof(snp_cpuid_fn, edx) == 0x24);

inline constexpr u32 snp_cpuid_count_max = 64;

struct KAVON_PACKED snp_cpuid_table {
    u32 count;
    u32 reserved_04;
    u64 reserved_08;
    snp_cpuid_fn fn[snp_cpuid_count_max];
};
static_assert(sizeof(snp_cpuid_table) == 3088);
static_assert(offsetof(snp_cpuid_table, fn) == 0x10);

// ---- confidential-computing blob and SNP secrets page ------------------------------------------
inline constexpr u32 cc_blob_sev_magic = 0x45444d41; // "AMDE"
inline constexpr u32 cc_blob_min_cpuid_len = 4096;
inline constexpr u32 snp_secrets_len = 4096;

namespace snp_secrets {
inline constexpr u64 svsm_size = 0x148;       // u64
inline constexpr u64 svsm_caa = 0x150;        // u64
inline constexpr u64 svsm_guest_vmpl = 0x15c; // u8
} // namespace snp_secrets

// ---- SVSM calling area and the core protocol's validate call ----------------------------------------
struct KAVON_PACKED svsm_ca {
    u8 call_pending;
    u8 mem_available;
    u8 reserved_02[6];
    u8 svsm_buffer[4088];
};
static_assert(sizeof(svsm_ca) == 4096);
static_assert(offsetof(svsm_ca, mem_available) == 1);
static_assert(offsetof(svsm_ca, svsm_buffer) == 8);

struct KAVON_PACKED svsm_pvalidate_call {
    u16 num_entries;
    u16 cur_index;
    u8 reserved_04[4];
    u64 entry[1];
};
static_assert(sizeof(svsm_pvalidate_call) == 16);
static_assert(offsetof(svsm_pvalidate_call, cur_index) == 2);
static_assert(offsetof(svsm_pvalidate_call, entry) == 8);

namespace svsm {
inline constexpr u64 core_pvalidate = 1; // protocol 0, call 1
inline constexpr u64 entry_validate_shift = 2;
inline constexpr u64 result_ok = 0;
// Answers after which the call is made again.
inline constexpr u64 result_incomplete = 0x80000000;
inline constexpr u64 result_busy = 0x80000007;
} // namespace svsm

// ---- #VC emulation --------------------------------------------------------------------------------
struct cpuid_leaf {
    u32 fn, subfn;
    u32 eax, ebx, ecx, edx;
};

enum es_result : int {
    ES_OK = 0,
    ES_UNSUPPORTED = 1,
    ES_VMM_ERROR = 2,
    ES_DECODE_FAILED = 3,
    ES_EXCEPTION = 4,
    ES_RETRY = 5,
};

struct es_fault_info {
    u64 vector;
    u64 error_code;
    u64 cr2;
};
