// The SEV pieces the head, the identity map and the exception handlers call. Until SEV support
// lands, sev_absent.cpp answers every question as a machine without SEV does.
#pragma once
#include <kavon/ktl/types.h>

struct boot_params;
struct pt_regs;

extern "C" {
// SEV status MSR as detect_and_enable_sev read it; bit 1 SEV-ES, bit 2 SNP.
extern u64 sev_status_copy;

void detect_and_enable_sev(struct boot_params *bp);
u64 map_cc_blob_for_sev(u64 top_table);
void halt_on_unsupported_snp_features();
void snp_convert_page_shared(u64 address);
void snp_convert_page_private(u64 address);
bool is_ghcb_page_fault(u64 address);
void release_boot_ghcb();
void do_vc_no_ghcb(struct pt_regs *regs, u64 exit_code);
void handle_vc_exception(struct pt_regs *regs, u64 exit_code);
// Whether the boot runs in an SEV-SNP guest; may be asked before detect_and_enable_sev ran.
bool detect_snp_guest();
// Page-state change to private and validation of every 4 KiB page of [start, end); the caller
// has made sure it runs in an SNP guest.
void snp_accept_memory(u64 start, u64 end);
}

inline constexpr u64 sev_status_es = 1ull << 1;
