// Finding out whether the boot path runs in an SEV, SEV-ES or SEV-SNP guest; where the C-bit,
// the SNP CPUID table and the SVSM calling area are; which GHCB protocol version and SNP features
// apply; and the checks that new page tables map memory with the right encryption bit.
#include "coco/sev.h"

#include "boot_env.h"
#include "paging/ident_map.h"
#include "paging/paging_cpu.h"
#include "phys_mem.h"
#include "coco/sev_cpu.h"

#include <kavon/boot_params.h>
#include <kavon/cpu_ops.h>
#include <kavon/setup_data_walk.h>

#include <stddef.h>

// Written by the 64-bit head before the image moves (and by the 32-bit head before that):
// initialised data, so the moved copy keeps them.
#define KAVON_INIT_DATA __attribute__((section(".data")))

u64 sev_status_copy KAVON_INIT_DATA = 0;
u64 cbit_check_value KAVON_INIT_DATA = 0;
u16 ghcb_protocol_version KAVON_INIT_DATA = 0;
snp_cpuid_table snp_cpuid_copy KAVON_INIT_DATA = {};
u32 snp_cpuid_max_std_leaf KAVON_INIT_DATA = 0;
u32 snp_cpuid_max_hyp_leaf KAVON_INIT_DATA = 0;
u32 snp_cpuid_max_ext_leaf KAVON_INIT_DATA = 0;
u64 svsm_calling_area_phys KAVON_INIT_DATA = 0;
u64 svsm_calling_area KAVON_INIT_DATA = 0;
u8 svsm_vmpl KAVON_INIT_DATA = 0;
u8 snp_guest_detected;

namespace {

constexpr u32 leaf_ext_max = 0x80000000;
constexpr u32 leaf_sev = 0x8000001f;
constexpr u32 leaf_hyp_max = 0x40000000;
constexpr u32 sev_leaf_sev = 1u << 1;
constexpr u32 sev_leaf_svsm_caa_msr = 1u << 28;
constexpr u32 cbit_position_mask = 0x3f;

u32 cbit_position() { return cpu_ops::cpuid(leaf_sev, 0).ebx & cbit_position_mask; }

// The blob a type-7 setup_data record names; the first such record decides, and an address of 0
// there means there is none.
u64 cc_blob_from_setup_data(u64 bp)
{
    u64 blob = 0;
    setup_data_for_each(phys_read64(bp + bp_offset::setup_data), phys_mem_reader{},
                        [&](const setup_data_record &rec) {
                            if (rec.type != SD_TYPE_CC_INFO)
                                return true;
                            if (rec.len >= sizeof(u32))
                                blob = phys_read32(rec.data_addr());
                            return false;
                        });
    return blob;
}

u64 find_cc_blob(boot_params *bp)
{
    if (u64 blob = cc_blob_from_efi_tables(bp))
        return blob;
    return cc_blob_from_setup_data(reinterpret_cast<u64>(bp));
}

// The blob's CPUID table into the boot path's copy, and the highest leaves it holds.
void copy_cpuid_table(u64 cpuid_phys)
{
    phys_read_bytes(cpuid_phys, &snp_cpuid_copy, sizeof(snp_cpuid_copy));
    for (u32 i = 0; i < snp_cpuid_copy.count; i++) {
        const snp_cpuid_fn &fn = snp_cpuid_copy.fn[i];
        if (fn.eax_in == 0)
            snp_cpuid_max_std_leaf = fn.eax;
        else if (fn.eax_in == leaf_hyp_max)
            snp_cpuid_max_hyp_leaf = fn.eax;
        else if (fn.eax_in == leaf_ext_max)
            snp_cpuid_max_ext_leaf = fn.eax;
    }
}

bool at_vmpl0()
{
    return sev_cpu::rmpadjust_vmpl1(reinterpret_cast<u64>(&ghcb_scratch_page)) == 0;
}

// Below VMPL 0 an SVSM validates pages for the guest: the secrets page says where it listens.
void take_svsm_from_secrets(u64 secrets_phys, u32 secrets_len)
{
    if (secrets_phys == 0 || secrets_len != snp_secrets_len)
        sev_es_terminate(sev_term::set_boot, sev_term::secrets_page);
    if (phys_read64(secrets_phys + snp_secrets::svsm_size) == 0)
        sev_es_terminate(sev_term::set_boot, sev_term::no_svsm);
    u8 vmpl = phys_read8(secrets_phys + snp_secrets::svsm_guest_vmpl);
    if (vmpl == 0)
        sev_es_terminate(sev_term::set_boot, sev_term::svsm_vmpl0);
    svsm_vmpl = vmpl;
    u64 caa = phys_read64(secrets_phys + snp_secrets::svsm_caa);
    if (caa & 0xfff)
        sev_es_terminate(sev_term::set_boot, sev_term::svsm_caa);
    svsm_calling_area_phys = caa;
    svsm_calling_area = caa;
    // The bit detect_snp_guest and later readers of the table test for a calling area.
    for (u32 i = 0; i < snp_cpuid_copy.count; i++)
        if (snp_cpuid_copy.fn[i].eax_in == leaf_sev)
            snp_cpuid_copy.fn[i].eax |= sev_leaf_svsm_caa_msr;
}

// The checks of an SNP guest's blob; returns the blob's address when one was found.
u64 take_cc_blob(boot_params *bp)
{
    u64 blob = find_cc_blob(bp);
    if (blob == 0)
        return 0;
    cc_blob_sev_info info;
    phys_read_bytes(blob, &info, sizeof(info));
    if (info.magic != cc_blob_sev_magic)
        sev_es_terminate(sev_term::set_general, sev_term::snp_features);
    if (info.cpuid_phys == 0 || info.cpuid_len < cc_blob_min_cpuid_len)
        sev_es_terminate(sev_term::set_boot, sev_term::cpuid_table);
    u32 count = phys_read32(info.cpuid_phys + offsetof(snp_cpuid_table, count));
    if (count == 0 || count > snp_cpuid_count_max)
        sev_es_terminate(sev_term::set_boot, sev_term::cpuid_table);
    copy_cpuid_table(info.cpuid_phys);

    // RMPADJUST exists only in an SNP guest: a blob handed to any other guest is reported
    // below, not answered with an invalid-opcode exception here.
    if ((sev_cpu::read_msr(sev_msr::status) & sev_status_bit::snp) && !at_vmpl0())
        take_svsm_from_secrets(info.secrets_phys, info.secrets_len);
    return blob;
}

void negotiate_ghcb_protocol()
{
    u64 resp = ghcb_msr_exchange(ghcb_msr::sev_info_req);
    if ((resp & ghcb_msr::code_mask) != ghcb_msr::sev_info_resp)
        sev_es_terminate(sev_term::set_general, sev_term::protocol);
    u16 highest = static_cast<u16>(resp >> 48);
    u16 lowest = static_cast<u16>(resp >> 32);
    if (highest < ghcb_protocol_min || lowest > ghcb_protocol_max)
        sev_es_terminate(sev_term::set_general, sev_term::protocol);
    ghcb_protocol_version = highest < ghcb_protocol_max ? highest : ghcb_protocol_max;
}

void check_snp_requirements()
{
    if (ghcb_protocol_version < 2)
        sev_es_terminate(sev_term::set_general, sev_term::snp_features);
    u64 resp = ghcb_msr_exchange(ghcb_msr::hv_features_req);
    if ((resp & ghcb_msr::code_mask) != ghcb_msr::hv_features_resp)
        sev_es_terminate(sev_term::set_general, sev_term::snp_features);
    u64 features = resp >> 12;
    if (!(features & ghcb_msr::hv_feature_snp))
        sev_es_terminate(sev_term::set_general, sev_term::snp_features);
    if (!at_vmpl0() && (svsm_vmpl == 0 || !(features & ghcb_msr::hv_feature_snp_multi_vmpl)))
        sev_es_terminate(sev_term::set_boot, sev_term::not_vmpl0);
}

} // namespace

bool sev_cpuid_supported()
{
    if (cpu_ops::cpuid(leaf_ext_max, 0).eax <= 0x8000001e)
        return false;
    return (cpu_ops::cpuid(leaf_sev, 0).eax & sev_leaf_sev) != 0;
}

u64 read_sev_status() { return sev_cpuid_supported() ? sev_cpu::read_msr(sev_msr::status) : 0; }

u64 snp_unhandled_feature_bits(u64 status)
{
    if (!(status & sev_status_bit::snp))
        return 0;
    return status & snp_unsupported_features;
}

void detect_and_enable_sev(boot_params *bp)
{
    bool snp_required = false;
    if (bp) {
        bp->cc_blob_address = 0;
        if (!sev_cpuid_supported())
            return;
        if (u64 blob = take_cc_blob(bp)) {
            bp->cc_blob_address = static_cast<u32>(blob);
            if (!sev_cpuid_supported())
                boot_error("SEV-SNP support indicated by CC blob, but not CPUID.");
            snp_required = true;
        } else if (!sev_cpuid_supported()) {
            return;
        }
    } else if (!sev_cpuid_supported()) {
        return;
    }

    u32 position = cbit_position();
    sev_status_copy = sev_cpu::read_msr(sev_msr::status);
    if (!(sev_status_copy & sev_status_bit::sev))
        return;
    if (sev_status_copy & sev_status_bit::es)
        negotiate_ghcb_protocol();
    if (sev_status_copy & sev_status_bit::snp)
        check_snp_requirements();
    else if (snp_required)
        boot_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    encryption_mask = 1ull << position;
}

void halt_on_unsupported_snp_features()
{
    if (!(sev_status_copy & sev_status_bit::snp))
        return;
    u64 unsupported = sev_status_copy & snp_unsupported_features;
    if (unsupported == 0)
        return;
    if (ghcb_protocol_version <= 1)
        sev_es_terminate(sev_term::set_general, sev_term::snp_features);
    if (!active_ghcb && !bring_up_boot_ghcb())
        sev_es_terminate(sev_term::set_general, sev_term::snp_features);

    // The hypervisor learns which features stopped the guest: the GHCB form of termination.
    ghcb *g = active_ghcb;
    ghcb_invalidate(g);
    g->ghcb_usage = ghcb_usage_standard;
    g->protocol_version = ghcb_protocol_version;
    g->save.sw_exit_code = sev_exit::terminate;
    g->save.sw_exit_info_1 = u64{sev_term::snp_features} << 4 | sev_term::set_general;
    g->save.sw_exit_info_2 = unsupported;
    ghcb_mark_valid(g, GHCB_FIELD_BIT(sw_exit_code));
    ghcb_mark_valid(g, GHCB_FIELD_BIT(sw_exit_info_1));
    ghcb_mark_valid(g, GHCB_FIELD_BIT(sw_exit_info_2));
    sev_cpu::write_msr(sev_msr::ghcb, reinterpret_cast<u64>(g));
    sev_cpu::vmgexit();
    sev_cpu::halt_forever();
}

u64 map_cc_blob_for_sev(u64 top_table)
{
    if (sev_status_copy & sev_status_bit::snp) {
        // Without a blob there is nothing to map: address 0 is no blob.
        u64 blob = current_boot_params ? current_boot_params->cc_blob_address : 0;
        if (blob) {
            map_identity_range(blob, blob + sizeof(cc_blob_sev_info));
            u64 cpuid_phys = phys_read64(blob + offsetof(cc_blob_sev_info, cpuid_phys));
            u32 cpuid_len = phys_read32(blob + offsetof(cc_blob_sev_info, cpuid_len));
            map_identity_range(cpuid_phys, cpuid_phys + cpuid_len);
        }
    }
    return sev_verify_cbit(top_table);
}

u64 sev_verify_cbit(u64 top_table)
{
    if (encryption_mask == 0 || sev_status_copy == 0)
        return top_table;
    u64 cr4 = paging_cpu::read_cr4();
    paging_cpu::write_cr4(cr4 & ~sev_cpu::cr4_pge);
    u64 drawn;
    while (!sev_cpu::rdrand64(&drawn)) {
    }
    volatile u64 *check = &cbit_check_value;
    *check = drawn;
    // Read back through the new tables: a C-bit in the wrong place shows up as ciphertext.
    u64 cr3 = paging_cpu::read_cr3();
    paging_cpu::write_cr3(top_table);
    u64 seen = *check;
    paging_cpu::write_cr3(cr3);
    paging_cpu::write_cr4(cr4);
    if (seen != drawn)
        sev_cpu::halt_forever_without_stack();
    return top_table;
}

bool detect_snp_guest()
{
    if (snp_guest_detected)
        return true;
    if (!sev_cpuid_supported() || !(sev_cpu::read_msr(sev_msr::status) & sev_status_bit::snp))
        return false;
    snp_guest_detected = 1;
    if (svsm_vmpl == 0 && (cpu_ops::cpuid(leaf_sev, 0).eax & sev_leaf_svsm_caa_msr)) {
        svsm_calling_area_phys = sev_cpu::read_msr(sev_msr::svsm_caa);
        svsm_calling_area = svsm_calling_area_phys;
        svsm_vmpl = 0xff;
    }
    return true;
}
