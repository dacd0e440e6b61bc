// The SEV hooks as a machine without SEV answers them. The head, the identity map and the
// exception handlers call these interfaces; SEV support replaces this file.
#include "coco/sev_hooks.h"

#include "paging/paging_cpu.h"

// Written before the image moves when SEV is found: initialised data, travels with the image.
u64 sev_status_copy __attribute__((section(".data"))) = 0;

void detect_and_enable_sev(boot_params *) {}
u64 map_cc_blob_for_sev(u64 top_table) { return top_table; }
void halt_on_unsupported_snp_features() {}
void snp_convert_page_shared(u64) {}
void snp_convert_page_private(u64) {}
bool is_ghcb_page_fault(u64) { return false; }
void release_boot_ghcb() {}
bool detect_snp_guest() { return false; }
// Only an SNP guest is asked to accept memory this way, and this build never finds one.
void snp_accept_memory(u64, u64) { paging_cpu::halt_forever(); }

// A #VC means an SEV-ES guest, which this build cannot serve: stop rather than return to an
// instruction that would raise it again.
void do_vc_no_ghcb(pt_regs *, u64) { paging_cpu::halt_forever(); }
void handle_vc_exception(pt_regs *, u64) { paging_cpu::halt_forever(); }
