// SEV-ES and SEV-SNP guest support of the decompressor: start-up detection and checks, the GHCB
// protocol, the #VC handlers, SNP page validation and the SNP CPUID table. The head, the identity
// map and the exception handlers reach it through sev_hooks.h; this header adds what the pieces
// share among themselves and with their tests.
#pragma once
#include <kavon/insn/insn.h>
#include <kavon/ktl/types.h>

#include "coco/sev_hooks.h"
#include "coco/sev_records.h"

struct boot_params;
struct pt_regs;

// The emulation context of one #VC.
struct es_em_ctxt {
    pt_regs *regs;
    struct insn insn; // the decoded instruction
    es_fault_info fi;
};

extern "C" {

// ---- start-up state (initialised data: written before the image moves) -------------------------
extern u64 cbit_check_value;
extern u16 ghcb_protocol_version;
extern snp_cpuid_table snp_cpuid_copy;
extern u32 snp_cpuid_max_std_leaf;
extern u32 snp_cpuid_max_hyp_leaf;
extern u32 snp_cpuid_max_ext_leaf;
extern u64 svsm_calling_area_phys;
extern u64 svsm_calling_area;
extern u8 svsm_vmpl;
extern u8 snp_guest_detected; // zero-initialised

u64 read_sev_status();
u64 snp_unhandled_feature_bits(u64 status);
u64 sev_verify_cbit(u64 top_table);

// ---- GHCB ------------------------------------------------------------------------------------------
extern ghcb ghcb_scratch_page;
extern ghcb *active_ghcb; // null while only the MSR protocol is available

[[noreturn]] void sev_es_terminate(u32 set, u32 reason);
bool bring_up_boot_ghcb();
void ghcb_invalidate(ghcb *g);
es_result sev_es_ghcb_hv_call(ghcb *g, es_em_ctxt *ctxt, u64 exit_code, u64 exit_info_1, u64 exit_info_2);
int __sev_cpuid_hv_msr(cpuid_leaf *leaf);
void cpuid_from_hypervisor(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf);

// ---- SNP CPUID table -------------------------------------------------------------------------------
int snp_cpuid(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf);

// ---- SNP pages -------------------------------------------------------------------------------------
void pvalidate_4k_page(u64 vaddr, u64 paddr, bool validate);
bool snp_active();
}

// CPUID 0x80000000 above 0x8000001e and leaf 0x8000001f's SEV bit.
bool sev_cpuid_supported();

// The confidential-computing blob from the EFI configuration table, 0 when the block names no
// EFI tables or they hold none (sev_cc_blob_efi.cpp).
u64 cc_blob_from_efi_tables(const boot_params *bp);

// The GHCB page's valid bitmap.
void ghcb_mark_valid(ghcb *g, unsigned bit);
bool ghcb_is_valid(const ghcb *g, unsigned bit);

// Whether sw_exit_info_2 describes a #GP or #UD the hypervisor wants the guest to take.
bool ghcb_event_is_guest_exception(u64 info2);

// The GHCB MSR protocol: one request, VMGEXIT, the response.
u64 ghcb_msr_exchange(u64 request);

// Whether a CPUID answer about the SEV leaves could come from an SEV host at all.
bool cpuid_answer_is_plausible(const cpuid_leaf &leaf);

// Leaves whose answer depends on the sub-leaf in ECX.
bool cpuid_leaf_takes_subleaf(u32 fn);
// XCR0 when CR4.OSXSAVE is set, else 1 (x87 only), as the hypervisor must compute CPUID for.
u64 cpuid_xcr0_value();
