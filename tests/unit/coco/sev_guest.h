// The machine the SEV tests boot on: a processor with the SEV leaf, a boot parameter block, a
// confidential-computing blob with its CPUID table and secrets page in fake physical memory, and
// the simulated hypervisor behind them.
#pragma once
#include <kavon/boot_params.h>
#include <kavon/setup_data.h>

#include "coco/sim_hv.h"
#include "head/fakes.h"
#include "coco/sev.h"

namespace sev_test {

inline constexpr u64 status_sev = 1, status_es = 2, status_snp = 4;
inline constexpr u64 status_snp_guest = status_sev | status_es | status_snp;
inline constexpr u32 cbit = 51;

inline constexpr u64 blob_at = 0x10000;
inline constexpr u64 cpuid_at = 0x20000;
inline constexpr u64 secrets_at = 0x30000;
inline constexpr u64 caa_at_default = 0; // the calling area is a host page (see machine)
inline constexpr u64 setup_data_at = 0x40000;

struct machine {
    alignas(4096) boot_params bp{};
    alignas(4096) u8 calling_area[4096]{};
    cc_blob_sev_info blob{};
    snp_cpuid_table table{};

    // Resets everything; a processor with the SEV leaf (C-bit 51) and the given status MSR.
    void boot(u64 status, bool sev_leaf = true, u32 leaf_sev_eax_extra = 0);
    // A blob naming the table and the secrets page, with the table's entries; written to memory
    // and announced by a type-7 setup_data record.
    void hand_over_blob();
    // Adds one CPUID table entry.
    void add_entry(u32 eax_in, u32 ecx_in, u32 eax, u32 ebx = 0, u32 ecx = 0, u32 edx = 0, u64 xcr0_in = 0,
                   u64 xss_in = 0);
    // A secrets page naming an SVSM at the host calling area, the guest at the given VMPL.
    void secrets(u8 vmpl, u64 svsm_size = 0x100000);
    u64 calling_area_phys() const { return reinterpret_cast<u64>(calling_area); }
    // The decompressor's identity map over a host page-table pool, covering the boot GHCB page,
    // with the C-bit in force and the hypervisor checking the page's mapping on every exit.
    void map_ghcb_page();
    // The leaf entry mapping address in the identity map (0 when none).
    static u64 leaf_entry(u64 address);
    // An SEV-ES/SNP guest past start-up: status, negotiated version 2 and the C-bit.
    void started(u64 status);
    // The MSR value of the termination request (set, reason).
    static u64 termination_msr(u64 set, u64 reason) { return 0x100 | set << 12 | reason << 16; }
};

} // namespace sev_test
