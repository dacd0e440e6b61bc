// The two ways of talking to the hypervisor: the GHCB MSR protocol and the GHCB page, the boot
// GHCB page's life (brought up on first need, released before the kernel core runs), the
// termination request every fatal SEV failure ends in, and CPUID through the hypervisor.
#include "coco/sev.h"

#include "boot_env.h"
#include "paging/ident_map.h"
#include "paging/paging_cpu.h"
#include "coco/sev_cpu.h"

#include <kavon/bootlib/cpu_flags.h>

ghcb ghcb_scratch_page __attribute__((aligned(4096)));
ghcb *active_ghcb;

namespace {

constexpr u32 leaf_max_with_subleaf_mask = 0x24;
// Bit n set: leaf n takes a sub-leaf (0x4, 0x7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14, 0x17, 0x18,
// 0x1d, 0x1e, 0x1f, 0x24).
constexpr u64 subleaf_leaves = 0x10e195a890ull;
constexpr u32 leaf_ext_cache_topology = 0x8000001d;

u64 page_address(const ghcb *g) { return reinterpret_cast<u64>(g); }

void zero_page(ghcb *g)
{
    // Byte-wise through a volatile pointer: no library call, and the stores are not dropped.
    auto *p = reinterpret_cast<volatile u8 *>(g);
    for (u64 i = 0; i < sizeof(ghcb); i++)
        p[i] = 0;
}

} // namespace

bool ghcb_event_is_guest_exception(u64 info2)
{
    // The valid bit, bit 31, read as an unsigned number: an event with bit 31 clear is no event
    // whatever bits 32-63 hold.
    if (!(info2 & sev_event::valid))
        return false;
    u64 vector = info2 & sev_event::vector_mask;
    u64 type = (info2 >> sev_event::type_shift) & sev_event::type_mask;
    return type == sev_event::type_exception && (vector == sev_event::vector_gp || vector == sev_event::vector_ud);
}

void ghcb_mark_valid(ghcb *g, unsigned bit) { g->save.valid_bitmap[bit / 8] |= static_cast<u8>(1u << (bit % 8)); }

bool ghcb_is_valid(const ghcb *g, unsigned bit) { return (g->save.valid_bitmap[bit / 8] >> (bit % 8)) & 1; }

u64 ghcb_msr_exchange(u64 request)
{
    sev_cpu::write_msr(sev_msr::ghcb, request);
    sev_cpu::vmgexit();
    return sev_cpu::read_msr(sev_msr::ghcb);
}

void sev_es_terminate(u32 set, u32 reason)
{
    sev_cpu::write_msr(sev_msr::ghcb, ghcb_msr::terminate(set, reason));
    sev_cpu::vmgexit();
    sev_cpu::halt_forever();
}

void ghcb_invalidate(ghcb *g)
{
    g->save.sw_exit_code = 0;
    for (u8 &b : g->save.valid_bitmap)
        b = 0;
}

bool bring_up_boot_ghcb()
{
    ghcb *g = &ghcb_scratch_page;
    if (mark_page_decrypted(page_address(g)) != 0)
        return false;
    zero_page(g);
    // The #VC handler decodes from here on.
    decoder_tables_init();
    active_ghcb = g;
    if (sev_status_copy & sev_status_bit::snp) {
        u64 pfn_bits = page_address(g) & ~ghcb_msr::code_mask;
        u64 resp = ghcb_msr_exchange(pfn_bits | ghcb_msr::register_req);
        if ((resp & ghcb_msr::code_mask) != ghcb_msr::register_resp || (resp & ~ghcb_msr::code_mask) != pfn_bits)
            sev_es_terminate(sev_term::set_boot, sev_term::register_refused);
    }
    return true;
}

es_result sev_es_ghcb_hv_call(ghcb *g, es_em_ctxt *ctxt, u64 exit_code, u64 exit_info_1, u64 exit_info_2)
{
    g->ghcb_usage = ghcb_usage_standard;
    g->protocol_version = ghcb_protocol_version;
    g->save.sw_exit_code = exit_code;
    g->save.sw_exit_info_1 = exit_info_1;
    g->save.sw_exit_info_2 = exit_info_2;
    ghcb_mark_valid(g, GHCB_FIELD_BIT(sw_exit_code));
    ghcb_mark_valid(g, GHCB_FIELD_BIT(sw_exit_info_1));
    ghcb_mark_valid(g, GHCB_FIELD_BIT(sw_exit_info_2));
    // Identity-mapped: the pointer is the page's physical address.
    sev_cpu::write_msr(sev_msr::ghcb, page_address(g));
    sev_cpu::vmgexit();

    u32 status = static_cast<u32>(g->save.sw_exit_info_1);
    if (status == 0)
        return ES_OK;
    if (status == 1) {
        u64 info2 = g->save.sw_exit_info_2;
        if (ghcb_event_is_guest_exception(info2)) {
            if (ctxt) {
                ctxt->fi.vector = info2 & sev_event::vector_mask;
                ctxt->fi.error_code = (info2 & sev_event::error_code_valid) ? info2 >> 32 : 0;
            }
            return ES_EXCEPTION;
        }
    }
    return ES_VMM_ERROR;
}

bool cpuid_leaf_takes_subleaf(u32 fn)
{
    if (fn <= leaf_max_with_subleaf_mask)
        return (subleaf_leaves >> fn) & 1;
    return fn == leaf_ext_cache_topology;
}

u64 cpuid_xcr0_value() { return (paging_cpu::read_cr4() & sev_cpu::cr4_osxsave) ? sev_cpu::xgetbv(0) : 1; }

int __sev_cpuid_hv_msr(cpuid_leaf *leaf)
{
    // The MSR protocol carries no sub-leaf.
    if (cpuid_leaf_takes_subleaf(leaf->fn) && leaf->subfn != 0)
        return -22;
    u32 *regs[4] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
    for (u64 reg = 0; reg < 4; reg++) {
        u64 resp = ghcb_msr_exchange(u64{leaf->fn} << 32 | reg << ghcb_msr::cpuid_reg_shift | ghcb_msr::cpuid_req);
        if ((resp & ghcb_msr::code_mask) != ghcb_msr::cpuid_resp)
            return -5;
        *regs[reg] = static_cast<u32>(resp >> 32);
    }
    return 0;
}

void cpuid_from_hypervisor(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf)
{
    if (!g) {
        if (__sev_cpuid_hv_msr(leaf) != 0)
            sev_es_terminate(sev_term::set_boot, sev_term::cpuid_hv);
        return;
    }
    g->save.rax = leaf->fn;
    g->save.rcx = leaf->subfn;
    g->save.xcr0 = cpuid_xcr0_value();
    ghcb_mark_valid(g, GHCB_FIELD_BIT(rax));
    ghcb_mark_valid(g, GHCB_FIELD_BIT(rcx));
    ghcb_mark_valid(g, GHCB_FIELD_BIT(xcr0));
    if (sev_es_ghcb_hv_call(g, ctxt, sev_exit::cpuid, 0, 0) != ES_OK)
        sev_es_terminate(sev_term::set_boot, sev_term::cpuid_hv);
    if (!ghcb_is_valid(g, GHCB_FIELD_BIT(rax)) || !ghcb_is_valid(g, GHCB_FIELD_BIT(rbx)) ||
        !ghcb_is_valid(g, GHCB_FIELD_BIT(rcx)) || !ghcb_is_valid(g, GHCB_FIELD_BIT(rdx)))
        sev_es_terminate(sev_term::set_boot, sev_term::cpuid_hv);
    leaf->eax = static_cast<u32>(g->save.rax);
    leaf->ebx = static_cast<u32>(g->save.rbx);
    leaf->ecx = static_cast<u32>(g->save.rcx);
    leaf->edx = static_cast<u32>(g->save.rdx);
}

void release_boot_ghcb()
{
    if (!active_ghcb)
        return;
    if (!test_cpu_feature_bit(cpu_feature_rdrand))
        boot_error("RDRAND instruction not supported - no trusted source of randomness available\n");
    active_ghcb = nullptr;
    if (mark_page_encrypted(page_address(&ghcb_scratch_page)) != 0)
        boot_error("Can't map GHCB page encrypted");
    if (mark_page_not_present(page_address(&ghcb_scratch_page)) != 0)
        boot_error("Can't unmap GHCB page");
}

bool is_ghcb_page_fault(u64 address) { return (address & ~u64{0xfff}) == page_address(&ghcb_scratch_page); }
