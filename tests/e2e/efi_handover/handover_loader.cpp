// A tiny EFI application that starts the boot image the way a handover loader does: it reads
// \kavon.img from its own volume, fills a fresh boot_params from the image's setup header, places
// the protected-mode part on an aligned address and calls a handover entry. Built for both firmware
// widths: on x64 firmware it jumps to the 64-bit entry, and the kernel core then reports the
// command line and loader id it was handed; on IA32 firmware it calls the 32-bit entry (handle,
// system table, boot_params on the stack) and reports what that entry returned.
//
// Built with HANDOVER_UNACCEPTED_VERSION, it first installs an unaccepted-memory table of that
// version, as firmware of a confidential guest hands one over: a window above 4 GiB with nothing
// recorded, so that only the stub's handling of the table itself shows.
#include <kavon/boot_params.h>
#include <kavon/efi/uefi.h>
#include <kavon/efi/unaccepted_memory.h>

namespace {

#if defined(__x86_64__)
using uintn = u64;
using system_table = efi_system_table64;
using loaded_image = efi_loaded_image64;
#define EFIAPI __attribute__((ms_abi))
constexpr uintn EFI_ERROR_WORD = EFI_ERROR_BIT;
#else
using uintn = u32;
using system_table = efi_system_table32;
using loaded_image = efi_loaded_image32;
#define EFIAPI
constexpr uintn EFI_ERROR_WORD = 1u << 31;
#endif
using boot_services = efi_boot_services<uintn>;
using text_output = efi_simple_text_output<uintn>;
using simple_file_system = efi_simple_file_system<uintn>;
using file_protocol = efi_file_protocol<uintn>;

using efi_fn1 = uintn(EFIAPI *)(uintn);
using efi_fn2 = uintn(EFIAPI *)(uintn, uintn);
using efi_fn3 = uintn(EFIAPI *)(uintn, uintn, uintn);
using efi_fn4 = uintn(EFIAPI *)(uintn, uintn, uintn, uintn);
using efi_open_fn = uintn(EFIAPI *)(uintn, uintn, uintn, u64, u64); // OpenMode, Attributes: UINT64

constexpr u8 LOADER_ID = 0x30;
constexpr uintn IMAGE_BUFFER_SIZE = 64u << 20;

const system_table *st;
const boot_services *bs;

template <class F, class... A> uintn call(uintn fn, A... a)
{
    return reinterpret_cast<F>(fn)(a...);
}

template <class T> uintn addr(T *p) { return reinterpret_cast<uintn>(p); }

bool failed(uintn status) { return (status & EFI_ERROR_WORD) != 0; }

void print(const char *text)
{
    char16_t buf[128];
    unsigned n = 0;
    for (; *text && n + 2 < 128; ++text) {
        if (*text == '\n')
            buf[n++] = u'\r';
        buf[n++] = static_cast<char16_t>(*text);
    }
    buf[n] = 0;
    auto *out = reinterpret_cast<const text_output *>(st->con_out);
    call<efi_fn2>(out->output_string, st->con_out, addr(buf));
}

[[maybe_unused]] void print_hex(u64 value)
{
    char text[19] = "0x";
    for (int i = 0; i < 16; ++i)
        text[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 15];
    text[18] = 0;
    print(text);
}

uintn fail(const char *what, uintn status)
{
    print("handover loader: failed: ");
    print(what);
    print("\n");
    return status;
}

void zero(void *p, uintn n)
{
    auto *b = static_cast<volatile u8 *>(p);
    for (uintn i = 0; i < n; ++i)
        b[i] = 0;
}

void copy(void *dst, const void *src, uintn n)
{
    auto *d = static_cast<volatile u8 *>(dst);
    auto *s = static_cast<const u8 *>(src);
    for (uintn i = 0; i < n; ++i)
        d[i] = s[i];
}

// AllocatePages' Memory argument is an EFI_PHYSICAL_ADDRESS (UINT64) in both widths.
uintn alloc(uintn type, uintn mem_type, uintn pages, u64 *where)
{
    return call<efi_fn4>(bs->allocate_pages, type, mem_type, pages, addr(where));
}

} // namespace

// Called from loader_entry.S on x64 firmware; on IA32 firmware the PE entry itself (cdecl, the
// IA32 convention).
extern "C" uintn handover_loader_main(uintn image_handle, uintn systab)
{
    st = reinterpret_cast<const system_table *>(systab);
    bs = reinterpret_cast<const boot_services *>(st->boot_services);
    print("handover loader: started\n");

    efi_guid li_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    efi_guid fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    uintn li_addr = 0;
    uintn s = call<efi_fn3>(bs->handle_protocol, image_handle, addr(&li_guid), addr(&li_addr));
    if (failed(s))
        return fail("LoadedImage", s);
    auto *li = reinterpret_cast<const loaded_image *>(li_addr);
    uintn fs_addr = 0;
    s = call<efi_fn3>(bs->handle_protocol, uintn(li->device_handle), addr(&fs_guid), addr(&fs_addr));
    if (failed(s))
        return fail("SimpleFileSystem", s);
    auto *fs = reinterpret_cast<const simple_file_system *>(fs_addr);
    uintn root_addr = 0;
    s = call<efi_fn2>(fs->open_volume, fs_addr, addr(&root_addr));
    if (failed(s))
        return fail("OpenVolume", s);
    auto *root = reinterpret_cast<const file_protocol *>(root_addr);
    static const char16_t name[] = u"\\kavon.img";
    uintn file_addr = 0;
    s = call<efi_open_fn>(root->open, root_addr, addr(&file_addr), addr(name), EFI_FILE_MODE_READ, u64(0));
    if (failed(s))
        return fail("open \\kavon.img", s);
    auto *file = reinterpret_cast<const file_protocol *>(file_addr);

    // Everything below 4 GiB: the 32-bit pointer fields (and a 32-bit loader) reach it.
    u64 image = 0xffffffffull;
    s = alloc(EFI_ALLOCATE_MAX_ADDRESS, EfiLoaderData, IMAGE_BUFFER_SIZE / 4096, &image);
    if (failed(s))
        return fail("image buffer", s);
    uintn size = IMAGE_BUFFER_SIZE;
    s = call<efi_fn3>(file->read, file_addr, addr(&size), uintn(image));
    if (failed(s) || size < 0x1000 || size == IMAGE_BUFFER_SIZE)
        return fail("read \\kavon.img", s);
    call<efi_fn1>(file->close, file_addr);

    u64 bp_addr = 0xffffffffull;
    s = alloc(EFI_ALLOCATE_MAX_ADDRESS, EfiLoaderData, 2, &bp_addr);
    if (failed(s))
        return fail("boot_params", s);
    auto *bp = reinterpret_cast<boot_params *>(uintn(bp_addr));
    zero(bp, 2 * 4096);
    auto *file_bytes = reinterpret_cast<const u8 *>(uintn(image));
    // The header runs from 0x1f1 to 0x202 plus the byte at 0x201 (its jump's displacement).
    uintn hdr_end = 0x202 + file_bytes[0x201];
    copy(reinterpret_cast<u8 *>(bp) + 0x1f1, file_bytes + 0x1f1, hdr_end - 0x1f1);
    bp->hdr.type_of_loader = LOADER_ID;
    static const char cmdline[] = HANDOVER_CMDLINE;
    char *cl = reinterpret_cast<char *>(uintn(bp_addr) + 4096);
    copy(cl, cmdline, sizeof(cmdline));
    bp->hdr.cmd_line_ptr = static_cast<u32>(bp_addr + 4096);
    bp->ext_cmd_line_ptr = 0;

    uintn setup_sects = bp->hdr.setup_sects ? bp->hdr.setup_sects : 4;
    uintn pm_offset = (setup_sects + 1) * 512;
    uintn pm_size = size - pm_offset;
    uintn align = bp->hdr.kernel_alignment ? bp->hdr.kernel_alignment : 0x200000;
    uintn need = bp->hdr.init_size > pm_size ? bp->hdr.init_size : pm_size;
    uintn pages = (need + align + 4095) / 4096;
    u64 area = 0xffffffffull;
    s = alloc(EFI_ALLOCATE_MAX_ADDRESS, EfiLoaderCode, pages, &area);
    if (failed(s))
        return fail("protected-mode area", s);
    uintn pm_base = (uintn(area) + align - 1) & ~(align - 1);
    copy(reinterpret_cast<void *>(pm_base), file_bytes + pm_offset, pm_size);

#ifdef HANDOVER_UNACCEPTED_VERSION
    uintn table_addr = 0;
    s = call<efi_fn3>(bs->allocate_pool, uintn(EfiACPIReclaimMemory), uintn(sizeof(efi_unaccepted_memory) + 8),
                      addr(&table_addr));
    if (failed(s))
        return fail("unaccepted-memory table", s);
    auto *table = reinterpret_cast<efi_unaccepted_memory *>(table_addr);
    table->version = HANDOVER_UNACCEPTED_VERSION;
    table->unit_size = EFI_UNACCEPTED_UNIT_SIZE;
    table->phys_base = 1ull << 32;
    table->size = 8;
    table->bitmap[0] = 0;
    efi_guid table_guid = KAVON_UNACCEPTED_TABLE_GUID;
    s = call<efi_fn2>(bs->install_configuration_table, addr(&table_guid), table_addr);
    if (failed(s))
        return fail("installing the unaccepted-memory table", s);
    print(HANDOVER_UNACCEPTED_VERSION == 1
              ? "handover loader: unaccepted-memory table of version 1 installed\n"
              : "handover loader: unaccepted-memory table of version 2 installed\n");
#endif

#if defined(__x86_64__)
    using handover_fn = void(__attribute__((sysv_abi)) *)(u64, u64, u64);
    print("handover loader: calling the 64-bit handover entry\n");
    reinterpret_cast<handover_fn>(pm_base + bp->hdr.handover_offset + 0x200)(image_handle, systab, bp_addr);
    return fail("handover entry returned", EFI_LOAD_ERROR);
#else
    using handover_fn = uintn (*)(uintn, uintn, uintn);
    print("handover loader: calling the 32-bit handover entry\n");
    s = reinterpret_cast<handover_fn>(pm_base + bp->hdr.handover_offset)(image_handle, systab, uintn(bp_addr));
    print("handover loader: the 32-bit handover entry returned ");
    print_hex(s);
    print("\n");
    return s;
#endif
}
