// The boot exception handlers: the page-fault handler that maps missing memory on demand, the
// NMI counter and the report of a fault nothing can mend.
#include "boot_env.h"
#include "traps/idt.h"
#include "paging/ident_map.h"
#include "head/image_layout.h"
#include "paging/paging_cpu.h"
#include "coco/sev_hooks.h"

#include <kavon/ktl/utility.h>

namespace {
// Protection violation on a present page, user mode, reserved bit set.
constexpr u64 unmappable_fault_bits = 0xd;
} // namespace

void report_page_fault(const char *message, u64 error_code, u64 address, u64 ip)
{
    console_putstr(message);
    console_putstr("\nError Code: ");
    console_puthex(error_code);
    console_putstr("\nCR2: 0x");
    console_puthex(address);
    console_putstr("\nRIP relative to _head: 0x");
    console_puthex(ip - running_image_layout().head);
    console_putstr("\n");
    boot_error("Stopping.\n");
}

void handle_boot_page_fault(pt_regs *regs, u64 error_code)
{
    u64 address = paging_cpu::read_cr2();
    bool on_ghcb = is_ghcb_page_fault(address);

    if (error_code & unmappable_fault_bits)
        report_page_fault("Unexpected page-fault:", error_code, address, regs->ip);
    if (on_ghcb)
        report_page_fault("Page-fault on GHCB page:", error_code, address, regs->ip);

    // A fault on an address the live map already covers would come back at once after the
    // return: mapping cannot cure it, so it is reported rather than retried for ever. The same
    // holds before the map exists, and for a region whose mapping adds nothing (a 4 KiB page
    // that was made not present).
    if (ident_top_table == 0 || ident_map_covers(ident_top_table, address))
        report_page_fault("Unexpected page-fault:", error_code, address, regs->ip);

    u64 region = ktl::align_down(address, page_size_2m);
    if (kernel_ident_mapping_init(&ident_map_info, ident_top_table, region, region + page_size_2m) != 0)
        boot_error("Error: kernel_ident_mapping_init() failed\n");
    if (!ident_map_covers(ident_top_table, address))
        report_page_fault("Unexpected page-fault:", error_code, address, regs->ip);
}

void count_spurious_nmi(pt_regs *, u64) { early_nmi_tally++; }
