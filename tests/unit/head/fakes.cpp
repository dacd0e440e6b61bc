/*
 * Stands in for the processor, console, command line and SEV code that the head's paging code
 * calls. Tests prime inputs in fake::processor and fake::boot, run the code, then read back what
 * the fakes recorded there, such as CR3 writes, flushed lines and SEV calls. Optional callbacks
 * run in the middle of a call, so a test can inspect state at that moment. reset() has to come
 * before a test's own set-up, because it discards the primed values and the fake memory alike.
 */
#include "fakes.h"

#include "bootlib/cpu_ops_fake.h"

#include <gtest/gtest.h>

#include <cstring>

#include "boot_env.h"
#include "paging/ident_map.h"
#include "paging/paging_switch.h"
#include "phys_mem.h"
#include "coco/sev_hooks.h"

namespace fake {

cpu processor;
env boot;

void reset()
{
    // Frees the blocks made by add_ram, so host pointers taken from span or byte before a reset
    // must not be used after it.
    mem = memory{};
    processor = cpu{};
    // Also clears on_fatal, so a reset inside a FAKE_EXPECT_FATAL body would lose the jump target.
    boot = env{};
    physical_address_mask = 0x000fffffffffffffull;
    encryption_mask = 0;
    five_level_paging = 0;
    top_level_shift = 39;
    p4d_entry_count = 1;
    ident_top_table = 0;
    ident_map_info = {};
    page_table_pool = {};
    early_nmi_tally = 0;
    cpu_ops_fake::reset();
    sev_status_copy = 0;
    current_boot_params = nullptr;
    std::memset(boot_interrupt_table, 0, sizeof(gate_struct) * boot_idt_entries);
    boot_interrupt_table_descriptor.address = 0;
    boot_interrupt_table_descriptor.size = 0x1ff;
}

} // namespace fake

// Processor seam.
namespace paging_cpu {
u64 read_cr2() { return fake::processor.cr2; }
u64 read_cr3() { return fake::processor.cr3; }
void write_cr3(u64 value)
{
    fake::processor.cr3 = value;
    // The history keeps the order of writes, which the final register value alone can't show.
    fake::processor.cr3_writes.push_back(value);
}
u64 read_cr4() { return fake::processor.cr4; }
void memory_fence() { fake::processor.fences++; }
void flush_cache_line(u64 addr) { fake::processor.flushed_lines.push_back(addr); }
void load_idt(const desc_ptr &descriptor)
{
    fake::processor.idt_loaded = true;
    fake::processor.idt = descriptor;
}
void halt_forever()
{
    fake::boot.fatal = "<halt>";
    // Jumps back into FAKE_EXPECT_FATAL, since the caller counts on this function not returning.
    // With no jump target, aborting is the only way left to keep that promise.
    if (fake::boot.on_fatal)
        std::longjmp(*fake::boot.on_fatal, 1);
    ADD_FAILURE() << "halt outside FAKE_EXPECT_FATAL";
    std::abort();
}
void call_trampoline(u64 code, u64 top_table)
{
    if (!fake::processor.trampoline) {
        ADD_FAILURE() << "unexpected trampoline call";
        return;
    }
    fake::processor.trampoline(code, top_table);
}
} // namespace paging_cpu

image_layout running_image_layout() { return fake::boot.layout; }

// The rest of the decompressor.
boot_params *current_boot_params;

void boot_error(const char *msg)
{
    fake::boot.fatal = msg;
    if (fake::boot.on_fatal)
        std::longjmp(*fake::boot.on_fatal, 1);
    ADD_FAILURE() << "boot_error outside FAKE_EXPECT_FATAL: " << msg;
    std::abort();
}
void console_putstr(const char *s) { fake::boot.console += s; }
void console_puthex(u64 value)
{
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
    fake::boot.console += buf;
}
u64 get_cmdline_address()
{
    if (fake::boot.on_cmdline_lookup)
        fake::boot.on_cmdline_lookup();
    return fake::boot.cmdline_address;
}
int boot_cmdline_find_option_bool(const char *option)
{
    auto it = fake::boot.option_bool.find(option);
    // An option has to be primed even when its answer is 0, so a lookup the test didn't expect
    // shows up as a failure instead of passing for an unset option.
    if (it == fake::boot.option_bool.end()) {
        ADD_FAILURE() << "unprimed option lookup " << option;
        return 0;
    }
    return it->second;
}

// SEV hooks: a machine without SEV, recording what was asked.
u64 sev_status_copy;
void detect_and_enable_sev(boot_params *) { fake::boot.sev_calls.push_back("detect"); }
u64 map_cc_blob_for_sev(u64 top)
{
    fake::boot.sev_calls.push_back("map_cc_blob");
    return top;
}
void halt_on_unsupported_snp_features() { fake::boot.sev_calls.push_back("snp_features"); }
namespace {
void record_sev(const char *what, u64 address)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %llx", what, static_cast<unsigned long long>(address));
    // Recorded before the callback runs, so the callback finds this call already in the list. It
    // runs inside the hook, while the page tables are as the caller left them, which is how a test
    // checks whether an entry changed before or after the conversion.
    fake::boot.sev_calls.push_back(buf);
    if (fake::boot.on_sev_call)
        fake::boot.on_sev_call(buf);
}
} // namespace
void snp_convert_page_shared(u64 address) { record_sev("shared", address); }
void snp_convert_page_private(u64 address) { record_sev("private", address); }
// The default ghcb_page of ~0 has its low bits set, so no page-aligned address equals it and the
// answer is false until a test sets a page.
bool is_ghcb_page_fault(u64 address) { return (address & ~0xfffull) == fake::boot.ghcb_page; }
void release_boot_ghcb() { fake::boot.sev_calls.push_back("release_ghcb"); }
void do_vc_no_ghcb(pt_regs *, u64) { fake::boot.sev_calls.push_back("vc_early"); }
void handle_vc_exception(pt_regs *, u64) { fake::boot.sev_calls.push_back("vc"); }

// Entry stubs: only their addresses matter to the table code.
void page_fault_entry_stub() {}
void nmi_entry_stub() {}
void vc_early_entry_stub() {}
void vc_entry_stub() {}

// A stand-in for the trampoline's bytes: a recognisable pattern with the jump field at 0x4e.
extern const u16 trampoline_jump_offset = 0x4e;
extern const u8 paging_mode_trampoline[160] = {
#define B8(x) x, x + 1, x + 2, x + 3, x + 4, x + 5, x + 6, x + 7
    B8(0x10), B8(0x18), B8(0x20), B8(0x28), B8(0x30), B8(0x38), B8(0x40), B8(0x48), B8(0x50),
    0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x54, 0, 0, 0, // field at 0x4e holds 0x54
#undef B8
};
