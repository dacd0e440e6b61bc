// CPUID answered from the SNP CPUID table the platform handed over, with the few values that
// depend on the running processor's state or the virtual CPU's identity adjusted.
#include "coco/sev.h"

#include "paging/paging_cpu.h"
#include "coco/sev_cpu.h"

namespace {

// Answers a CPUID query in two stages: snp_cpuid fills the caller's leaf from the first usable
// matching table entry, or with zeros, and adjust then replaces the bits a static table cannot
// know. Identity bits come from the hypervisor, OSXSAVE and OSPKE follow CR4, and the XSAVE size
// is worked out from the enabled features and the table's own component entries. An empty table
// gives -95, on which the early #VC handler falls back to the MSR protocol.
constexpr u32 leaf_hyp_base = 0x40000000;
constexpr u32 leaf_ext_base = 0x80000000;
constexpr u32 leaf_xsave = 0xd;
constexpr u32 leaf_ext_apic_id = 0x8000001e;
constexpr u32 xsave_legacy_and_header = 576;
constexpr u32 xsave_first_extended = 2;
constexpr u32 xsave_last_component = 63;

constexpr u32 leaf1_ebx_apic_id = 0xff000000;
constexpr u32 leaf1_edx_apic = 1u << 9;
constexpr u32 leaf1_ecx_osxsave = 1u << 27;
constexpr u32 leaf7_ecx_ospke = 1u << 4;
constexpr u32 xsave1_eax_xsavec = 1u << 1;
constexpr u32 xsave1_eax_xsaves = 1u << 3;

// Entries for XSAVE sub-leaves 0 and 1 are usable only when computed for the x87/SSE baseline
// the table's producer must supply (XCR0 1 or 3, no supervisor state); the size is then
// recomputed for the running XCR0.
bool xsave_entry_usable(const snp_cpuid_fn &e)
{
    if (e.eax_in != leaf_xsave || e.ecx_in > 1)
        return true;
    return (e.xcr0_in == 1 || e.xcr0_in == 3) && e.xss_in == 0;
}

bool lookup(const cpuid_leaf &leaf, snp_cpuid_fn &out)
{
    const snp_cpuid_table &t = snp_cpuid_copy;
    for (u32 i = 0; i < t.count && i < snp_cpuid_count_max; i++) {
        const snp_cpuid_fn &e = t.fn[i];
        if (e.eax_in != leaf.fn)
            continue;
        // ECX is compared only for leaves that have sub-leaves; for others it may hold anything.
        if (cpuid_leaf_takes_subleaf(leaf.fn) && e.ecx_in != leaf.subfn)
            continue;
        // Skipping instead of failing lets a later entry for the same sub-leaf still match.
        if (!xsave_entry_usable(e))
            continue;
        out = e;
        return true;
    }
    return false;
}

// A leaf the table lacks reads as zeros; only a leaf within its range is adjusted.
bool in_table_range(u32 fn)
{
    if (fn <= snp_cpuid_max_std_leaf)
        return true;
    if (fn < leaf_hyp_base)
        return false;
    if (fn <= snp_cpuid_max_hyp_leaf)
        return true;
    if (fn < leaf_ext_base)
        return false;
    return fn <= snp_cpuid_max_ext_leaf;
}

// The XSAVE area's size for the features enabled now; 0 when the table cannot say.
u32 xsave_size(u64 enabled, bool compacted)
{
    const snp_cpuid_table &t = snp_cpuid_copy;
    u64 counted = 0;
    u32 size = xsave_legacy_and_header;
    for (u32 i = 0; i < t.count && i < snp_cpuid_count_max; i++) {
        const snp_cpuid_fn &e = t.fn[i];
        if (e.eax_in != leaf_xsave || e.ecx_in < xsave_first_extended || e.ecx_in > xsave_last_component)
            continue;
        u64 bit = 1ull << e.ecx_in;
        // The counted mask keeps a duplicate entry from being added twice to the compacted size.
        if (!(enabled & bit) || (counted & bit))
            continue;
        counted |= bit;
        // Compacted components are packed together, so their sizes (EAX) add up; in the standard
        // form each has a fixed offset (EBX), so the furthest end decides. A single component of
        // 256 bytes at offset 576 gives 832 either way.
        if (compacted)
            size += e.eax;
        else if (e.eax + e.ebx > size)
            size = e.eax + e.ebx;
    }
    // Bits 0 and 1 (x87, SSE) are masked off because the initial 576 bytes already cover them.
    u64 wanted = enabled & ~u64{(1u << xsave_first_extended) - 1};
    if ((wanted & ~counted) != 0)
        return 0;
    return size;
}

cpuid_leaf ask_hypervisor(ghcb *g, es_em_ctxt *ctxt, u32 fn, u32 subfn)
{
    // A separate leaf keeps the hypervisor's answer apart, so callers merge only chosen bits into
    // the table's values.
    cpuid_leaf hv{fn, subfn, 0, 0, 0, 0};
    cpuid_from_hypervisor(g, ctxt, &hv);
    return hv;
}

int adjust(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf)
{
    u64 cr4 = paging_cpu::read_cr4();
    switch (leaf->fn) {
    case 0x1: {
        cpuid_leaf hv = ask_hypervisor(g, ctxt, leaf->fn, leaf->subfn);
        leaf->ebx = (hv.ebx & leaf1_ebx_apic_id) | (leaf->ebx & ~leaf1_ebx_apic_id);
        leaf->edx = (hv.edx & leaf1_edx_apic) | (leaf->edx & ~leaf1_edx_apic);
        if (cr4 & sev_cpu::cr4_osxsave)
            leaf->ecx |= leaf1_ecx_osxsave;
        break;
    }
    case 0x7:
        leaf->ecx = (leaf->ecx & ~leaf7_ecx_ospke) | ((cr4 & sev_cpu::cr4_pke) ? leaf7_ecx_ospke : 0);
        break;
    case 0xb:
        leaf->edx = ask_hypervisor(g, ctxt, leaf->fn, 0).edx;
        break;
    case leaf_xsave: {
        if (leaf->subfn > 1)
            break;
        // XGETBV faults while CR4.OSXSAVE is clear, so x87 alone is assumed, which gives size 576.
        u64 enabled = (cr4 & sev_cpu::cr4_osxsave) ? sev_cpu::xgetbv(0) : 1;
        bool compacted = false;
        if (leaf->subfn == 1) {
            if (leaf->eax & xsave1_eax_xsaves) {
                enabled |= sev_cpu::read_msr(sev_msr::ia32_xss);
                compacted = true;
            } else if (leaf->eax & xsave1_eax_xsavec) {
                compacted = true;
            } else {
                // Also reached when the table has no usable sub-leaf 1 entry, as EAX is then zero.
                return -22;
            }
        }
        u32 size = xsave_size(enabled, compacted);
        if (size == 0)
            return -22;
        leaf->ebx = size;
        break;
    }
    case leaf_ext_apic_id: {
        cpuid_leaf hv = ask_hypervisor(g, ctxt, leaf->fn, leaf->subfn);
        leaf->eax = hv.eax;
        // Only the low byte is taken from the hypervisor; the upper 24 bits stay the table's.
        leaf->ebx = (leaf->ebx & ~0xffu) | (hv.ebx & 0xff);
        leaf->ecx = (leaf->ecx & ~0xffu) | (hv.ecx & 0xff);
        break;
    }
    default:
        break;
    }
    return 0;
}

} // namespace

int snp_cpuid(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf)
{
    if (snp_cpuid_copy.count == 0)
        return -95;
    snp_cpuid_fn e;
    if (lookup(*leaf, e)) {
        leaf->eax = e.eax;
        leaf->ebx = e.ebx;
        leaf->ecx = e.ecx;
        leaf->edx = e.edx;
    } else {
        leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
        // Returning here leaves the zeros untouched and spares a hypervisor request for an
        // out-of-range leaf.
        if (!in_table_range(leaf->fn))
            return 0;
    }
    // On failure the leaf already holds table values, so callers must check the result before
    // using it.
    return adjust(g, ctxt, leaf);
}
