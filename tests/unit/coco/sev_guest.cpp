/*
 * Stages the fake machine a SEV test runs on. boot() comes first, because it wipes the simulator
 * and the staged blob and table. add_entry(), secrets() and direct writes to blob or table then
 * change the staged copies, and hand_over_blob() copies these to fake memory, so a later change
 * does not reach the guest. started() skips detection by setting its results, and map_ghcb_page()
 * builds on the encryption mask set there.
 */
#include "coco/sev_guest.h"

#include <gtest/gtest.h>

#include "bootlib/cpu_ops_fake.h"
#include "boot_env.h"
#include "paging/ident_map.h"
#include "phys_mem.h"

namespace sev_test {

void machine::boot(u64 status, bool sev_leaf, u32 leaf_sev_eax_extra)
{
    sim::reset();
    bp = boot_params{};
    current_boot_params = &bp;
    fake::mem.adopt(&bp, sizeof bp);
    fake::mem.adopt(calling_area, sizeof calling_area);
    fake::mem.add_ram(blob_at, 4096);
    fake::mem.add_ram(cpuid_at, 8192);
    fake::mem.add_ram(secrets_at, 4096);
    fake::mem.add_ram(setup_data_at, 4096);
    // Without the leaf the highest extended leaf is 0x8000001e, one short of 0x8000001f, so a
    // range check stops before the leaf primed below.
    cpu_ops_fake::prime_cpuid(0x80000000, 0, {sev_leaf ? 0x8000001fu : 0x8000001eu, 0, 0, 0});
    cpu_ops_fake::prime_cpuid(0x8000001f, 0, {(sev_leaf ? 0x2u : 0u) | leaf_sev_eax_extra, cbit, 0, 0});
    sim::hv.sev_status = status;
    blob = cc_blob_sev_info{};
    table = snp_cpuid_table{};
}

void machine::add_entry(u32 eax_in, u32 ecx_in, u32 eax, u32 ebx, u32 ecx, u32 edx, u64 xcr0_in, u64 xss_in)
{
    snp_cpuid_fn &e = table.fn[table.count++];
    e = snp_cpuid_fn{eax_in, ecx_in, xcr0_in, xss_in, eax, ebx, ecx, edx, 0};
}

void machine::hand_over_blob()
{
    if (blob.magic == 0)
        blob.magic = 0x45444d41;
    // Defaults fill in when both fields are zero, so a test can pass a zero address by setting
    // just the length.
    if (blob.cpuid_phys == 0 && blob.cpuid_len == 0) {
        blob.cpuid_phys = cpuid_at;
        blob.cpuid_len = 4096;
    }
    fake::mem.put(blob_at, blob);
    fake::mem.put(cpuid_at, table);
    cc_setup_data rec{};
    rec.header.type = SD_TYPE_CC_INFO;
    rec.header.len = 4;
    rec.cc_blob_address = blob_at;
    fake::mem.put(setup_data_at, rec);
    bp.hdr.setup_data = setup_data_at;
}

void machine::secrets(u8 vmpl, u64 svsm_size)
{
    blob.secrets_phys = secrets_at;
    blob.secrets_len = 4096;
    fake::mem.put<u64>(secrets_at + 0x148, svsm_size);
    fake::mem.put<u64>(secrets_at + 0x150, calling_area_phys());
    fake::mem.put<u8>(secrets_at + 0x15c, vmpl);
}

void machine::started(u64 status)
{
    sim::hv.sev_status = status;
    sev_status_copy = status;
    ghcb_protocol_version = 2;
    encryption_mask = 1ull << cbit;
}

u64 machine::leaf_entry(u64 address)
{
    // A walk of its own (four levels), so that the check does not echo the code under test.
    constexpr u64 addr_mask = 0x0007fffffffff000ull; // below the C-bit
    u64 table = ident_top_table;
    for (int shift : {39, 30, 21, 12}) {
        u64 e = phys_read64((table & addr_mask) + ((address >> shift) & 511) * 8);
        // Bit 7 marks a large page above the last level, so a 2 MiB mapping ends the walk at shift
        // 21; at shift 12 the entry is the leaf whatever its bits.
        if (shift == 12 || (e & 0x80))
            return e;
        if (!(e & 1))
            return 0;
        table = e;
    }
    return 0;
}

void machine::map_ghcb_page()
{
    constexpr u64 top = 0x100000, pool = 0x200000, pool_pages = 16;
    physical_address_mask &= ~encryption_mask;
    fake::mem.add_ram(top, 4096);
    fake::mem.add_ram(pool, pool_pages * 4096);
    fake::mem.adopt(&ghcb_scratch_page, sizeof ghcb_scratch_page);
    page_table_pool = {pool, pool_pages * 4096, 0};
    ident_map_info = {};
    ident_map_info.alloc_pgt_page = alloc_table_page;
    ident_map_info.context = &page_table_pool;
    ident_map_info.page_flag = encryption_mask | 0x1e3;
    ident_map_info.kernpg_flag = encryption_mask | 0x63;
    ident_top_table = top;
    fake::processor.cr3 = top;
    u64 page = reinterpret_cast<u64>(&ghcb_scratch_page);
    // Rounding down to 2 MiB gives the one region that holds the page; for example 0x7f1234567000
    // gives 0x7f1234400000.
    u64 region = page & ~0x1fffffull;
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, top, region, region + 0x200000), 0);
    sim::hv.page_mapped_decrypted = [](u64 gpa) {
        u64 e = leaf_entry(gpa);
        return (e & 1) && !(e & (1ull << cbit));
    };
}

} // namespace sev_test
