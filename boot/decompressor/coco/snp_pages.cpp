// SNP page states: asking the hypervisor to make a page private or shared, and validating or
// invalidating it, by PVALIDATE at VMPL 0 or through the SVSM below it.
#include "coco/sev.h"

#include "boot_env.h"
#include "phys_mem.h"
#include "coco/sev_cpu.h"

#include <kavon/bootlib/cpu_flags.h>

namespace {

constexpr u64 page_size = 4096;

// Page-state change in the MSR form. The GHCB MSR may hold the registered GHCB's address, which
// must survive the exchange.
void page_state_change(u64 address, u64 op)
{
    u64 saved = sev_cpu::read_msr(sev_msr::ghcb);
    u64 resp = ghcb_msr_exchange((address & ghcb_msr::psc_pfn_mask) | op << ghcb_msr::psc_op_shift | ghcb_msr::psc_req);
    sev_cpu::write_msr(sev_msr::ghcb, saved);
    if ((resp & ghcb_msr::code_mask) != ghcb_msr::psc_resp || (resp >> 32) != 0)
        sev_es_terminate(sev_term::set_boot, sev_term::psc_failed);
}

[[noreturn]] void validation_failed() { sev_es_terminate(sev_term::set_boot, sev_term::pvalidate_failed); }

svsm_ca *calling_area() { return reinterpret_cast<svsm_ca *>(svsm_calling_area); }

// One exit of the SVSM call over the GHCB page; returns the SVSM's result.
u64 svsm_call_over_ghcb(ghcb *g, u64 rcx)
{
    ghcb_invalidate(g);
    g->ghcb_usage = ghcb_usage_standard;
    g->protocol_version = ghcb_protocol_version;
    g->save.sw_exit_code = sev_exit::snp_run_vmpl;
    g->save.sw_exit_info_1 = 0;
    g->save.sw_exit_info_2 = 0;
    ghcb_mark_valid(g, GHCB_FIELD_BIT(sw_exit_code));
    ghcb_mark_valid(g, GHCB_FIELD_BIT(sw_exit_info_1));
    ghcb_mark_valid(g, GHCB_FIELD_BIT(sw_exit_info_2));
    sev_cpu::write_msr(sev_msr::ghcb, reinterpret_cast<u64>(g));
    return sev_cpu::svsm_vmgexit(svsm::core_pvalidate, rcx, 0, 0, 0);
}

void check_ghcb_transport(const ghcb *g)
{
    u32 status = static_cast<u32>(g->save.sw_exit_info_1);
    if (status == 0)
        return;
    if (status == 1 && ghcb_event_is_guest_exception(g->save.sw_exit_info_2))
        boot_fatal_printf("SNP: Hypervisor requested exception\n");
    validation_failed();
}

u64 svsm_call_over_msr(u64 rcx)
{
    u64 saved = sev_cpu::read_msr(sev_msr::ghcb);
    sev_cpu::write_msr(sev_msr::ghcb, ghcb_msr::run_vmpl_req);
    u64 result = sev_cpu::svsm_vmgexit(svsm::core_pvalidate, rcx, 0, 0, 0);
    u64 resp = sev_cpu::read_msr(sev_msr::ghcb);
    sev_cpu::write_msr(sev_msr::ghcb, saved);
    if ((resp & ghcb_msr::code_mask) != ghcb_msr::run_vmpl_resp || (resp >> 32) != 0)
        validation_failed();
    return result;
}

void svsm_pvalidate(u64 paddr, bool validate)
{
    u64 flags = sev_cpu::save_flags_disable_interrupts();
    svsm_ca *ca = calling_area();
    auto *call = reinterpret_cast<volatile svsm_pvalidate_call *>(ca->svsm_buffer);
    call->num_entries = 1;
    call->cur_index = 0;
    call->entry[0] = (paddr & ~(page_size - 1)) | u64{validate} << svsm::entry_validate_shift;
    u64 call_phys = svsm_calling_area_phys + offsetof(svsm_ca, svsm_buffer);

    for (;;) {
        __atomic_store_n(&ca->call_pending, 1, __ATOMIC_SEQ_CST);
        ghcb *g = active_ghcb;
        u64 result = g ? svsm_call_over_ghcb(g, call_phys) : svsm_call_over_msr(call_phys);
        // The SVSM clears the byte when it took the call up; it writes the same byte, hence the
        // exchange.
        if (__atomic_exchange_n(&ca->call_pending, 0, __ATOMIC_SEQ_CST) != 0)
            validation_failed();
        if (g)
            check_ghcb_transport(g);
        if (result == svsm::result_ok)
            break;
        if (result != svsm::result_incomplete && result != svsm::result_busy)
            validation_failed();
    }
    sev_cpu::restore_interrupts(flags);
}

} // namespace

void pvalidate_4k_page(u64 vaddr, u64 paddr, bool validate)
{
    if (svsm_vmpl == 0) {
        sev_cpu::pvalidate_result r = sev_cpu::pvalidate_4k(vaddr, validate);
        if (r.rax != 0 || r.carry)
            validation_failed();
    } else {
        svsm_pvalidate(paddr, validate);
    }
    // A read of each end of a freshly validated page, unless the processor says (leaf
    // 0x8000001f EBX bit 31) that it needs none.
    if (validate && !test_cpu_feature_bit(cpu_feature_sev_ebx31)) {
        (void)phys_read8(vaddr);
        (void)phys_read8(vaddr + page_size - 1);
    }
}

bool snp_active() { return (sev_status_copy & sev_status_bit::snp) != 0; }

void snp_convert_page_private(u64 address)
{
    if (!snp_active())
        return;
    page_state_change(address, ghcb_msr::psc_private);
    pvalidate_4k_page(address, address, true);
}

void snp_convert_page_shared(u64 address)
{
    if (!snp_active())
        return;
    pvalidate_4k_page(address, address, false);
    page_state_change(address, ghcb_msr::psc_shared);
}

void snp_accept_memory(u64 start, u64 end)
{
    for (u64 page = start; page < end; page += page_size) {
        page_state_change(page, ghcb_msr::psc_private);
        pvalidate_4k_page(page, page, true);
    }
}
