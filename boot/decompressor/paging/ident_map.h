// The decompressor's identity map: a builder of 2 MiB mappings over a fixed pool of table
// pages, the set-up that runs before decompression, and the 4 KiB attribute changer.
#pragma once
#include <kavon/ktl/types.h>

struct boot_params;

extern "C" {

// Drives the builder. Table pages are physical addresses (0 = none left).
struct x86_mapping_info {
    u64 (*alloc_pgt_page)(void *context); // hands out one zeroed 4 KiB table page, or 0
    void (*free_pgt_page)(u64 page, void *context); // never set by the boot path; may be null
    void *context;                        // passed to both callbacks
    u64 page_flag;                        // flags of 2 MiB (or 1 GiB) leaf entries
    u64 offset;                           // virtual = physical + offset
    bool direct_gbpages;                  // 1 GiB leaves allowed
    u64 kernpg_flag;                      // flags of entries that point to a lower table
};

struct table_page_pool {
    u64 base; // first page
    u64 size; // bytes
    u64 used; // bytes handed out
};

// Shared by all page-table code of the boot image. The head writes them before it moves the
// image, so they live in initialised data and travel with it.
extern u64 physical_address_mask;
extern u64 encryption_mask;
extern u32 five_level_paging;
extern u32 top_level_shift;
extern u32 p4d_entry_count;

extern u64 ident_top_table;
extern x86_mapping_info ident_map_info;
extern table_page_pool page_table_pool;

void setup_identity_maps(struct boot_params *bp);
void map_identity_range(u64 start, u64 end);
int kernel_ident_mapping_init(x86_mapping_info *info, u64 top, u64 pstart, u64 pend);
int ident_p4d_init(x86_mapping_info *info, u64 p4d_table, u64 addr, u64 end);
int ident_pud_init(x86_mapping_info *info, u64 pud_table, u64 addr, u64 end);
void ident_pmd_init(x86_mapping_info *info, u64 pmd_table, u64 addr, u64 end);
u64 alloc_table_page(void *context);
void kernel_ident_mapping_free(x86_mapping_info *info, u64 top);

int change_page_flags(u64 address, u64 set, u64 clear);
int mark_page_decrypted(u64 address);
int mark_page_encrypted(u64 address);
int mark_page_not_present(u64 address);
}

// Page-table entry bits.
namespace pte {
inline constexpr u64 present = 1ull << 0;
inline constexpr u64 writable = 1ull << 1;
inline constexpr u64 user = 1ull << 2;
inline constexpr u64 accessed = 1ull << 5;
inline constexpr u64 dirty = 1ull << 6;
inline constexpr u64 page_size = 1ull << 7;
inline constexpr u64 global = 1ull << 8;
inline constexpr u64 software58 = 1ull << 58; // ignored by the processor; marks builder tables
} // namespace pte

inline constexpr u64 leaf_flags_2m = 0x1e3;  // present, writable, accessed, dirty, size, global
inline constexpr u64 table_flags = 0x63;     // present, writable, accessed, dirty
inline constexpr u64 page_size_4k = 0x1000;
inline constexpr u64 page_size_2m = 0x200000;
inline constexpr u64 page_size_1g = 0x40000000;

// The address of the table an entry points to.
u64 table_address(u64 entry);

// Whether address is mapped present in the map under top (a 2 MiB or 1 GiB leaf, or a present
// 4 KiB entry below a split). The page-fault handler uses it to tell a missing mapping from a
// fault the map cannot cure.
bool ident_map_covers(u64 top, u64 address);
