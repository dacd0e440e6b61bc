// The command-line pass of the placement choice. It works on a private copy of the line, because
// the word splitter writes NULs into what it splits.
#include <kavon/bootlib/cmdline.h>
#include <kavon/bootlib/string.h>

#include "unpack/boot_heap.h"
#include "console/console.h"
#include "placement/kaslr.h"

namespace {

// The ceiling only moves down, so of several limits the smallest wins in any order.
// choose_load_addresses must set the starting ceiling first, since no size is below 0.
void lower_ceiling(u64 size)
{
    if (size < kaslr_memory_ceiling)
        kaslr_memory_ceiling = size;
}

bool is_memmap_avoid_mark(char c) { return c == '#' || c == '$' || c == '!'; }

// One "memmap" value: a comma-separated list of size[#$!]start, size@start or bare sizes.
void parse_memmap_list(char *list)
{
    char *entry = list;
    while (entry) {
        char *next = strchr(entry, ',');
        if (next)
            *next++ = 0;

        char *after;
        u64 size = memparse(entry, &after);
        // "exactmap", or an entry with no leading number, abandons the rest of the list, not just
        // that entry.
        if (strncmp(entry, "exactmap", 8) == 0 || after == entry) {
            if (memmap_region_count == kaslr_memmap_region_limit)
                memmap_too_many = 1;
            return;
        }
        // "64M$1G" stores start 0x40000000 and size 0x4000000. A size@start entry neither reserves
        // a range nor lowers the ceiling.
        if (is_memmap_avoid_mark(*after)) {
            u64 start = memparse(after + 1, nullptr);
            if (start != 0) {
                // The index stays within 4-7: the caller enters with fewer than four regions
                // stored, and the check below leaves the loop before a fifth.
                kaslr_avoid_regions[kaslr_memmap_avoid_first + memmap_region_count++] = {start, size};
            } else if (size != 0) {
                lower_ceiling(size);
            }
        } else if (*after != '@' && size != 0) {
            // A bare size limits usable memory, like "mem".
            lower_ceiling(size);
        }

        // Entries left over once all four places are taken can't be honoured, so the flag makes
        // choose_physical give up random physical placement altogether.
        if (next && memmap_region_count == kaslr_memmap_region_limit) {
            memmap_too_many = 1;
            return;
        }
        entry = next;
    }
}

} // namespace

void kaslr_parse_options(u64 cmdline)
{
    const char *line = reinterpret_cast<const char *>(static_cast<uintptr_t>(cmdline));
    // Text past 2047 characters is ignored, which bounds the copy at 2048 bytes with its NUL.
    size_t len = strnlen(line, kaslr_cmdline_copy_max);
    char *copy = static_cast<char *>(boot_heap_alloc(static_cast<int>(len + 1)));
    if (!copy)
        boot_error("Failed to allocate space for tmp_cmdline");
    memcpy(copy, line, len);
    copy[len] = 0;

    char *rest = skip_spaces(copy);
    while (*rest) {
        char *param, *val;
        rest = next_arg(rest, &param, &val);
        if (!val) {
            if (strcmp(param, "--") == 0)
                break;
            continue;
        }
        if (strcmp(param, "memmap") == 0) {
            if (memmap_region_count == kaslr_memmap_region_limit)
                memmap_too_many = 1;
            else
                parse_memmap_list(val);
        } else if (strcmp(param, "hugepagesz") == 0) {
            // The page size applies to the counts after it: "hugepagesz=1G hugepages=2" withholds
            // two pages, while a different size in between clears the flag and the count is
            // ignored.
            if (memparse(val, nullptr) == kaslr_gb_page) {
                if (gb_huge_page_size_set)
                    boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
                gb_huge_page_size_set = 1;
            } else {
                gb_huge_page_size_set = 0;
            }
        } else if (strcmp(param, "hugepages") == 0) {
            if (gb_huge_page_size_set)
                gb_huge_pages_to_withhold = simple_strtoull(val, nullptr, 0);
        } else if (strcmp(param, "mem") == 0) {
            // "nopentium" isn't a size; parsed as one it would give 0 and end the pass.
            if (strcmp(val, "nopentium") == 0)
                continue;
            u64 size = memparse(val, nullptr);
            if (size == 0)
                break; // "mem=0" ends the pass, whatever follows
            lower_ceiling(size);
        }
    }
    boot_heap_free(copy);
}
