// The decompressor's identity map. Every table is reached through the physical-memory seam, so
// the same code runs on fake memory in host tests.
#include "paging/ident_map.h"

#include "boot_env.h"
#include "head/image_layout.h"
#include "paging/paging_cpu.h"
#include "phys_mem.h"
#include "coco/sev_hooks.h"

#include <kavon/ktl/utility.h>
#include <kavon/setup_data_walk.h>

// Written by the head before it moves the image (paging level, masks): initialised data, so the
// clearing of the moved copy's zero-initialised memory keeps them.
#define KAVON_INIT_DATA __attribute__((section(".data")))

u64 physical_address_mask KAVON_INIT_DATA = 0x000fffffffffffffull;
u64 encryption_mask KAVON_INIT_DATA = 0;
u32 five_level_paging KAVON_INIT_DATA = 0;
u32 top_level_shift KAVON_INIT_DATA = 39;
u32 p4d_entry_count KAVON_INIT_DATA = 1;

u64 ident_top_table;
x86_mapping_info ident_map_info;
table_page_pool page_table_pool;

namespace {

constexpr u64 entries_per_table = 512;
constexpr u64 p4d_shift = 39;
constexpr u64 pud_shift = 30;
constexpr u64 pmd_shift = 21;
constexpr u64 pte_shift = 12;
constexpr u64 cmdline_map_size = 2048;
constexpr u64 cache_line_size = 64;
constexpr const char *mapping_failed = "Error: kernel_ident_mapping_init() failed\n";

u64 entry_addr(u64 table, u64 index) { return table + index * 8; }
u64 index_at(u64 addr, u64 shift) { return (addr >> shift) & (entries_per_table - 1); }

// The end of the step of the given size that starts at addr, clipped to end. A step that would
// pass the top of the address space ends at end too.
u64 step_end(u64 addr, u64 size, u64 end)
{
    u64 next = ktl::align_down(addr, size) + size;
    return next - 1 < end - 1 ? next : end;
}

// Maps [start, end) rounded out to 2 MiB; fatal on an exhausted pool.
void map_or_die(u64 start, u64 end)
{
    u64 first = ktl::align_down(start, page_size_2m);
    u64 last = ktl::align_up(end, page_size_2m);
    if (last <= first)
        return;
    if (kernel_ident_mapping_init(&ident_map_info, ident_top_table, first, last) != 0)
        boot_error(mapping_failed);
}

void map_setup_data_chain(u64 bp)
{
    // The walk is bounded and visits each record once, even when the chain loops.
    setup_data_for_each(phys_read64(bp + bp_offset::setup_data), phys_mem_reader{},
                        [](const setup_data_record &rec) {
                            map_or_die(rec.addr, rec.end());
                            return true;
                        });
}

void free_tables_below(x86_mapping_info *info, u64 table, int levels_below)
{
    if (levels_below > 0) {
        for (u64 i = 0; i < entries_per_table; i++) {
            u64 e = phys_read64(entry_addr(table, i));
            if ((e & pte::present) && !(e & pte::page_size))
                free_tables_below(info, table_address(e), levels_below - 1);
        }
    }
    info->free_pgt_page(table, info->context);
}

} // namespace

u64 table_address(u64 entry) { return entry & physical_address_mask & ~(page_size_4k - 1); }

u64 alloc_table_page(void *context)
{
    auto *pool = static_cast<table_page_pool *>(context);
    if (pool->used >= pool->size)
        return 0;
    u64 page = pool->base + pool->used;
    pool->used += page_size_4k;
    return page;
}

void ident_pmd_init(x86_mapping_info *info, u64 pmd_table, u64 addr, u64 end)
{
    addr = ktl::align_down(addr, page_size_2m);
    for (; addr < end; addr = step_end(addr, page_size_2m, end)) {
        u64 slot = entry_addr(pmd_table, index_at(addr, pmd_shift));
        // An existing mapping is never replaced: the head's map keeps its own flags.
        if (phys_read64(slot) & (pte::present | pte::page_size | pte::global))
            continue;
        phys_write64(slot, (addr - info->offset) | info->page_flag);
    }
}

int ident_pud_init(x86_mapping_info *info, u64 pud_table, u64 addr, u64 end)
{
    for (u64 next; addr < end; addr = next) {
        next = step_end(addr, page_size_1g, end);
        u64 slot = entry_addr(pud_table, index_at(addr, pud_shift));
        u64 e = phys_read64(slot);
        if (e & pte::page_size)
            continue;
        if (info->direct_gbpages && ktl::is_aligned(addr, page_size_1g) &&
            ktl::is_aligned(next, page_size_1g) && !(e & pte::present)) {
            phys_write64(slot, (addr - info->offset) | info->page_flag);
            continue;
        }
        if (e & pte::present) {
            ident_pmd_init(info, table_address(e), addr, next);
            continue;
        }
        u64 pmd = info->alloc_pgt_page(info->context);
        if (!pmd)
            return -12;
        ident_pmd_init(info, pmd, addr, next);
        phys_write64(slot, pmd | info->kernpg_flag);
    }
    return 0;
}

int ident_p4d_init(x86_mapping_info *info, u64 p4d_table, u64 addr, u64 end)
{
    for (u64 next; addr < end; addr = next) {
        next = step_end(addr, 1ull << p4d_shift, end);
        u64 slot = entry_addr(p4d_table, (addr >> p4d_shift) & (p4d_entry_count - 1));
        u64 e = phys_read64(slot);
        if (e & pte::present) {
            if (ident_pud_init(info, table_address(e), addr, next) != 0)
                return -12;
            continue;
        }
        u64 pud = info->alloc_pgt_page(info->context);
        if (!pud)
            return -12;
        if (ident_pud_init(info, pud, addr, next) != 0)
            return -12;
        phys_write64(slot, pud | info->kernpg_flag | pte::software58);
    }
    return 0;
}

int kernel_ident_mapping_init(x86_mapping_info *info, u64 top, u64 pstart, u64 pend)
{
    u64 addr = pstart + info->offset;
    u64 end = pend + info->offset;
    if (info->kernpg_flag == 0)
        info->kernpg_flag = encryption_mask | table_flags;

    for (u64 next; addr < end; addr = next) {
        next = step_end(addr, 1ull << top_level_shift, end);
        u64 slot = entry_addr(top, index_at(addr, top_level_shift));
        if (!five_level_paging) {
            // With four levels the top entry is the P4D entry.
            if (ident_p4d_init(info, slot, addr, next) != 0)
                return -12;
            continue;
        }
        u64 e = phys_read64(slot);
        if (e & pte::present) {
            if (ident_p4d_init(info, table_address(e), addr, next) != 0)
                return -12;
            continue;
        }
        u64 p4d = info->alloc_pgt_page(info->context);
        if (!p4d)
            return -12;
        if (ident_p4d_init(info, p4d, addr, next) != 0)
            return -12;
        phys_write64(slot, p4d | info->kernpg_flag | pte::software58);
    }
    return 0;
}

void kernel_ident_mapping_free(x86_mapping_info *info, u64 top)
{
    if (!info->free_pgt_page)
        return;
    // Below the top: P4D (five levels only), PUD, PMD, then PTE pages.
    int levels_below = five_level_paging ? 4 : 3;
    free_tables_below(info, top, levels_below);
}

namespace {

// Where a walk down the map stopped: the slot read last, its entry, and its level (5 top of five
// levels, 4 P4D, 3 PUD, 2 PMD, 1 PTE).
struct table_walk {
    u64 slot;
    u64 entry;
    int level;
};

// Walks the map under top towards address, down to stop_level at the deepest; stops early at an
// entry that is not present or is a leaf. The one walker of the lookups below.
table_walk walk_tables(u64 top, u64 address, int stop_level)
{
    // The top entry is indexed by the paging level's own shift; with four levels it is the P4D
    // entry. Only PUD and PMD entries can be leaves.
    int level = five_level_paging ? 5 : 4;
    u64 shift = top_level_shift;
    u64 table = top;
    for (;;) {
        u64 slot = entry_addr(table, index_at(address, shift));
        u64 e = phys_read64(slot);
        bool leaf = (level == 3 || level == 2) && (e & pte::page_size);
        if (level <= stop_level || !(e & pte::present) || leaf)
            return {slot, e, level};
        table = table_address(e);
        level--;
        shift = pte_shift + u64(level - 1) * 9;
    }
}

} // namespace

bool ident_map_covers(u64 top, u64 address)
{
    if (!top)
        return false;
    return (walk_tables(top, address, 1).entry & pte::present) != 0;
}

void map_identity_range(u64 start, u64 end) { map_or_die(start, end); }

void setup_identity_maps(boot_params *bp)
{
    const image_layout image = running_image_layout();

    ident_map_info = x86_mapping_info{
        .alloc_pgt_page = alloc_table_page,
        .free_pgt_page = nullptr,
        .context = &page_table_pool,
        .page_flag = encryption_mask | leaf_flags_2m,
        .offset = 0,
        .direct_gbpages = false,
        .kernpg_flag = encryption_mask | table_flags,
    };
    page_table_pool.used = 0;
    physical_address_mask &= ~encryption_mask;

    u64 running = table_address(paging_cpu::read_cr3());
    ident_top_table = running;

    // After a switch to five levels the head's top table hangs below the switch's new one.
    u64 head_table_candidate = five_level_paging ? table_address(phys_read64(running)) : running;
    if (head_table_candidate == image.pgtable_area) {
        page_table_pool.base = image.pgtable_area + head_ident_map_size;
        page_table_pool.size = image.pgtable_area_size - head_ident_map_size;
        phys_zero(page_table_pool.base, page_table_pool.size);
    } else {
        page_table_pool.base = image.pgtable_area;
        page_table_pool.size = image.pgtable_area_size;
        phys_zero(page_table_pool.base, page_table_pool.size);
        ident_top_table = alloc_table_page(&page_table_pool);
    }

    // The image holds the code, the stack, the interrupt table and the pool itself. With it
    // mapped the new table can go live at once, so that every later fault (on the block, the
    // command line, a setup_data record) is mended in the table the processor walks.
    map_or_die(image.head, image.image_end);
    paging_cpu::write_cr3(ident_top_table);

    u64 block = reinterpret_cast<u64>(bp);
    current_boot_params = bp;
    map_or_die(block, block + 4096);
    u64 cmdline = get_cmdline_address();
    map_or_die(cmdline, cmdline + cmdline_map_size);
    map_setup_data_chain(block);

    map_cc_blob_for_sev(ident_top_table);
    paging_cpu::write_cr3(ident_top_table);
    halt_on_unsupported_snp_features();
}

int change_page_flags(u64 address, u64 set, u64 clear)
{
    // Touch the address first: a missing 2 MiB mapping is then made by the page-fault handler.
    (void)phys_read64(address);

    // The touch above guarantees the upper levels; a 1 GiB leaf is never built here, and a walk
    // through a missing entry would write to page 0.
    table_walk pmd = walk_tables(ident_top_table, address, 2);
    if (pmd.level != 2 || !(pmd.entry & pte::present))
        return -22;
    u64 pmd_slot = pmd.slot;
    u64 pmd_e = pmd.entry;

    if (pmd_e & pte::page_size) {
        u64 pte_page = ident_map_info.alloc_pgt_page(ident_map_info.context);
        if (!pte_page)
            return -12;
        u64 region = ktl::align_down(address, page_size_2m);
        u64 flags = ident_map_info.page_flag & ~pte::page_size;
        for (u64 i = 0; i < entries_per_table; i++)
            phys_write64(entry_addr(pte_page, i), (region + i * page_size_4k) | flags);
        phys_write64(pmd_slot, pte_page | ident_map_info.kernpg_flag);
        paging_cpu::write_cr3(ident_top_table);
        pmd_e = phys_read64(pmd_slot);
    }

    u64 pte_slot = entry_addr(table_address(pmd_e), index_at(address, pte_shift));
    u64 page = ktl::align_down(address, page_size_4k);
    bool encryption_changes = ((set | clear) & encryption_mask) != 0;
    if (encryption_changes) {
        // Lines cached under the old encryption state must not be written back over the new.
        paging_cpu::memory_fence();
        for (u64 line = 0; line < page_size_4k; line += cache_line_size)
            paging_cpu::flush_cache_line(page + line);
        if (clear != 0)
            snp_convert_page_shared(page);
    }

    phys_write64(pte_slot, (phys_read64(pte_slot) | set) & ~clear);

    if (set & encryption_mask)
        snp_convert_page_private(page);

    paging_cpu::write_cr3(ident_top_table);
    return 0;
}

int mark_page_decrypted(u64 address) { return change_page_flags(address, 0, encryption_mask); }
int mark_page_encrypted(u64 address) { return change_page_flags(address, encryption_mask, 0); }
int mark_page_not_present(u64 address) { return change_page_flags(address, 0, pte::present); }
