// The head test loader: builds a boot_params block as its options ask and enters the boot
// image's protected-mode head through entry_32bit or entry_64bit. Options come from its own
// multiboot command line, which it also hands on as the kernel command line:
//   loader.entry=32|64      which entry (default 64)
//   loader.place=HEX        where _head goes (default 0x2000000; above 4 GiB only with entry 64)
//   loader.align=HEX        kernel_alignment in the block (default 0x200000)
//   loader.init=HEX         init_size in the block (default 0x4000000)
//   loader.sentinel         stale bytes in fields the clean-up must clear, and the sentinel set
//   loader.nocmdline        no command line in the block
//   loader.la57             enter with five-level paging when the processor has it
//   loader.cmdline_at=HEX   where the command line goes (default 0x20000; above 4 GiB through
//                           ext_cmd_line_ptr)
//   loader.setup_data=HEX   one setup_data record there, 8 KiB of data, as the whole chain
//   loader.xd_off           switch execute-disable off in IA32_MISC_ENABLE (MSR 0x1a0, bit 34)
//   loader.efi=64|32        say the machine was booted from 64-bit (32-bit) UEFI firmware, with a
//                           system table of that layout whose configuration tables are built here
//   loader.efi_nosystab     ... but name no system table
//   loader.unaccepted=N     list an unaccepted-memory table of version N among them, covering
//                           [0, 4 GiB) in 2 MiB units, every unit recorded as unaccepted
//   loader.unaccepted_clear ... with no unit recorded
// A second multiboot module, when given, is handed over as the RAM disk where QEMU put it.
#include <kavon/boot_params.h>
#include <kavon/efi/unaccepted_memory.h>
#include <kavon/setup_data.h>
#include <kavon/ktl/types.h>

#include "lowmem_pattern.h"

extern "C" {
void loader_main(u32 mbi);
[[noreturn]] void enter_entry64(u64 entry, u64 block);
[[noreturn]] void enter_entry32(u64 entry, u64 block);
}

namespace {

constexpr u64 block_addr = 0x10000;
constexpr u64 cmdline_default = 0x20000;
constexpr u32 setup_data_len = 0x2000;
constexpr u64 cmdline_max = 2047;
// The firmware records of loader.efi, below the command line's default place.
constexpr u64 efi_systab_addr = 0x11000;
constexpr u64 efi_config_addr = 0x12000;
constexpr u64 efi_unaccepted_addr = 0x13000;
constexpr u64 efi_unaccepted_bitmap_bytes = 0x100000000ull / EFI_UNACCEPTED_UNIT_SIZE / 8;
// A configuration table that is not the unaccepted-memory one, listed first.
constexpr efi_guid efi_other_guid = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};

void outb(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
u8 inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void putc(char c)
{
    for (int i = 0; i < 100000 && !(inb(0x3fd) & 0x20); i++) {
    }
    outb(0x3f8, static_cast<u8>(c));
}
void puts(const char *s)
{
    for (; *s; s++) {
        if (*s == '\n')
            putc('\r');
        putc(*s);
    }
}
void puthex(u64 v)
{
    for (int i = 60; i >= 0; i -= 4)
        putc("0123456789abcdef"[(v >> i) & 0xf]);
}
[[noreturn]] void fail(const char *why)
{
    puts("loader: ");
    puts(why);
    puts("\n");
    outb(0xf4, 0x7f);
    for (;;)
        asm volatile("hlt");
}

u8 *at(u64 addr) { return reinterpret_cast<u8 *>(addr); }
void zero(u64 addr, u64 len)
{
    for (u64 i = 0; i < len; i++)
        at(addr)[i] = 0;
}
void move(u64 dst, u64 src, u64 len)
{
    if (dst < src) {
        for (u64 i = 0; i < len; i++)
            at(dst)[i] = at(src)[i];
    } else {
        for (u64 i = len; i-- > 0;)
            at(dst)[i] = at(src)[i];
    }
}

// The value of "name=HEX" in the command line, or fallback.
bool word_at(const char *s, const char *word, const char **rest)
{
    while (*word && *s == *word) {
        s++;
        word++;
    }
    if (*word)
        return false;
    *rest = s;
    return true;
}
const char *find(const char *cmdline, const char *word)
{
    for (const char *p = cmdline; p && *p; p++) {
        if (p != cmdline && p[-1] != ' ')
            continue;
        const char *rest;
        if (word_at(p, word, &rest) && (*rest == 0 || *rest == ' ' || *rest == '='))
            return rest;
    }
    return nullptr;
}
u64 hex_option(const char *cmdline, const char *word, u64 fallback)
{
    const char *v = find(cmdline, word);
    if (!v || *v != '=')
        return fallback;
    v++;
    if (v[0] == '0' && v[1] == 'x')
        v += 2;
    u64 r = 0;
    for (; *v && *v != ' '; v++) {
        char c = *v;
        u64 d = c >= '0' && c <= '9' ? u64(c - '0') : c >= 'a' && c <= 'f' ? u64(c - 'a' + 10) : 99;
        if (d == 99)
            fail("bad hex option");
        r = r * 16 + d;
    }
    return r;
}

template <class Systab, class Entry> void fake_efi_tables(bool with_unaccepted)
{
    auto *st = reinterpret_cast<Systab *>(efi_systab_addr);
    *st = {};
    st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st->number_of_table_entries = with_unaccepted ? 2 : 1;
    st->configuration_table = static_cast<decltype(st->configuration_table)>(efi_config_addr);
    auto *entries = reinterpret_cast<Entry *>(efi_config_addr);
    entries[0] = {efi_other_guid, 0};
    entries[1] = {KAVON_UNACCEPTED_TABLE_GUID, static_cast<decltype(entries[1].vendor_table)>(efi_unaccepted_addr)};
}

void fake_unaccepted_table(u32 version, bool recorded)
{
    auto *t = reinterpret_cast<efi_unaccepted_memory *>(efi_unaccepted_addr);
    t->version = version;
    t->unit_size = EFI_UNACCEPTED_UNIT_SIZE;
    t->phys_base = 0;
    t->size = efi_unaccepted_bitmap_bytes;
    for (u64 i = 0; i < efi_unaccepted_bitmap_bytes / 8; i++)
        t->bitmap[i] = recorded ? ~u64{0} : 0;
}

struct [[gnu::packed]] multiboot_info {
    u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    u32 syms[4];
    u32 mmap_length, mmap_addr;
};
struct [[gnu::packed]] multiboot_module {
    u32 mod_start, mod_end, string, reserved;
};
struct [[gnu::packed]] multiboot_mmap {
    u32 size;
    u64 addr, len;
    u32 type;
};

} // namespace

void loader_main(u32 mbi_addr)
{
    const auto *mbi = reinterpret_cast<const multiboot_info *>(u64(mbi_addr));
    puts("loader: started\n");
    u64 cr4;
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    if (cr4 & (1u << 12))
        puts("loader: five-level paging on\n");
    if (!(mbi->flags & (1u << 3)) || mbi->mods_count < 1)
        fail("no boot image module");
    if (!(mbi->flags & (1u << 6)))
        fail("no memory map");
    const char *cmdline = (mbi->flags & (1u << 2)) ? reinterpret_cast<const char *>(u64(mbi->cmdline)) : "";
    const auto *mod = reinterpret_cast<const multiboot_module *>(u64(mbi->mods_addr));

    const u64 entry = hex_option(cmdline, "loader.entry", 0x64);
    const u64 place = hex_option(cmdline, "loader.place", 0x2000000);

    auto *bp = reinterpret_cast<boot_params *>(block_addr);
    zero(block_addr, 4096);
    bp->hdr.kernel_alignment = static_cast<u32>(hex_option(cmdline, "loader.align", 0x200000));
    bp->hdr.init_size = static_cast<u32>(hex_option(cmdline, "loader.init", 0x4000000));
    bp->hdr.type_of_loader = 0xff;
    if (!find(cmdline, "loader.nocmdline")) {
        const u64 cmdline_addr = hex_option(cmdline, "loader.cmdline_at", cmdline_default);
        u64 n = 0;
        for (; cmdline[n] && n < cmdline_max; n++)
            at(cmdline_addr)[n] = static_cast<u8>(cmdline[n]);
        at(cmdline_addr)[n] = 0;
        bp->hdr.cmd_line_ptr = static_cast<u32>(cmdline_addr);
        bp->ext_cmd_line_ptr = static_cast<u32>(cmdline_addr >> 32);
    }
    if (const u64 record = hex_option(cmdline, "loader.setup_data", 0)) {
        auto *sd = reinterpret_cast<setup_data *>(record);
        sd->next = 0;
        sd->type = 0x7fff; // no type anyone acts on
        sd->len = setup_data_len;
        for (u32 i = 0; i < setup_data_len; i++)
            at(record + sizeof(setup_data))[i] = lowmem_pattern_byte(i);
        bp->hdr.setup_data = record;
    }
    if (mbi->mods_count >= 2) {
        bp->hdr.ramdisk_image = mod[1].mod_start;
        bp->hdr.ramdisk_size = mod[1].mod_end - mod[1].mod_start;
    }
    u32 entries = 0;
    for (u64 p = mbi->mmap_addr; p < u64(mbi->mmap_addr) + mbi->mmap_length && entries < 128;) {
        const auto *m = reinterpret_cast<const multiboot_mmap *>(p);
        bp->e820_table[entries++] = {m->addr, m->len, m->type};
        p += m->size + 4;
    }
    bp->e820_entries = static_cast<u8>(entries);

    if (find(cmdline, "loader.sentinel")) {
        // Stale bytes where a loader that copied the image's first sector leaves them.
        bp->acpi_rsdp_addr = 0xa5a5a5a5a5a5a5a5ull;
        bp->ext_ramdisk_image = 0xa5a5a5a5;
        bp->ext_ramdisk_size = 0xa5a5a5a5;
        bp->ext_cmd_line_ptr = 0xa5a5a5a5;
        for (auto &b : bp->edid_info)
            b = 0xa5;
        bp->sentinel = 0xff;
    }

    if (const u64 efi = hex_option(cmdline, "loader.efi", 0)) {
        const u64 unaccepted = hex_option(cmdline, "loader.unaccepted", ~u64{0});
        const bool with_unaccepted = unaccepted != ~u64{0};
        if (with_unaccepted)
            fake_unaccepted_table(static_cast<u32>(unaccepted), !find(cmdline, "loader.unaccepted_clear"));
        if (efi == 0x64) {
            bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
            fake_efi_tables<efi_system_table64, efi_config_table64>(with_unaccepted);
        } else {
            bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_32;
            fake_efi_tables<efi_system_table32, efi_config_table32>(with_unaccepted);
        }
        if (!find(cmdline, "loader.efi_nosystab"))
            bp->efi_info.efi_systab = static_cast<u32>(efi_systab_addr);
    }

    if (find(cmdline, "loader.xd_off")) {
        u32 lo, hi;
        asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(0x1a0));
        hi |= 1u << 2;
        asm volatile("wrmsr" : : "a"(lo), "d"(hi), "c"(0x1a0));
    }

    for (u64 i = 0; i < lowmem_pattern_size; i++)
        at(lowmem_pattern_base)[i] = lowmem_pattern_byte(i);

    const u64 size = mod->mod_end - mod->mod_start;
    move(place, mod->mod_start, size);
    puts("loader: image at ");
    puthex(place);
    puts(entry == 0x32 ? ", entering entry_32bit\n" : ", entering entry_64bit\n");
    if (entry == 0x32) {
        if (place + size > 0x100000000ull)
            fail("entry_32bit needs the image below 4 GiB");
        enter_entry32(place, block_addr);
    }
    enter_entry64(place + 0x200, block_addr);
}
