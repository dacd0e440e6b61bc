// A tiny EFI application that starts the boot image the way a handover loader does: it reads
// \kavon.img from its own volume, fills a fresh boot_params from the image's setup header, places
// the protected-mode part on an aligned address and jumps to its 64-bit handover entry. The
// kernel core then reports the command line and loader id it was handed.
//
// Built with HANDOVER_UNACCEPTED_VERSION, it first installs an unaccepted-memory table of that
// version, as firmware of a confidential guest hands one over: a window above 4 GiB with nothing
// recorded, so that only the stub's handling of the table itself shows.
#include <kavon/boot_params.h>
#include <kavon/efi/uefi.h>
#include <kavon/efi/unaccepted_memory.h>

namespace {

using efi_fn1 = efi_status_t (__attribute__((ms_abi)) *)(u64);
using efi_fn2 = efi_status_t (__attribute__((ms_abi)) *)(u64, u64);
using efi_fn3 = efi_status_t (__attribute__((ms_abi)) *)(u64, u64, u64);
using efi_fn4 = efi_status_t (__attribute__((ms_abi)) *)(u64, u64, u64, u64);
using efi_fn5 = efi_status_t (__attribute__((ms_abi)) *)(u64, u64, u64, u64, u64);
using handover_fn = void (__attribute__((sysv_abi)) *)(u64, u64, u64);

constexpr u8 LOADER_ID = 0x30;
constexpr u64 IMAGE_BUFFER_SIZE = 64ull << 20;

const efi_system_table64 *st;
const efi_boot_services64 *bs;

template <class F, class... A> efi_status_t call(u64 fn, A... a)
{
    return reinterpret_cast<F>(fn)(static_cast<u64>(a)...);
}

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
    auto *out = reinterpret_cast<const efi_simple_text_output64 *>(st->con_out);
    call<efi_fn2>(out->output_string, st->con_out, reinterpret_cast<u64>(buf));
}

efi_status_t fail(const char *what, efi_status_t status)
{
    print("handover loader: failed: ");
    print(what);
    print("\n");
    return status;
}

void zero(void *p, u64 n)
{
    auto *b = static_cast<volatile u8 *>(p);
    for (u64 i = 0; i < n; ++i)
        b[i] = 0;
}

void copy(void *dst, const void *src, u64 n)
{
    auto *d = static_cast<volatile u8 *>(dst);
    auto *s = static_cast<const u8 *>(src);
    for (u64 i = 0; i < n; ++i)
        d[i] = s[i];
}

efi_status_t alloc(u64 type, u64 mem_type, u64 pages, u64 *addr)
{
    return call<efi_fn4>(bs->allocate_pages, type, mem_type, pages, reinterpret_cast<u64>(addr));
}

} // namespace

extern "C" efi_status_t handover_loader_main(u64 image_handle, u64 systab)
{
    st = reinterpret_cast<const efi_system_table64 *>(systab);
    bs = reinterpret_cast<const efi_boot_services64 *>(st->boot_services);
    print("handover loader: started\n");

    efi_guid li_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    efi_guid fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    u64 li_addr = 0;
    efi_status_t s = call<efi_fn3>(bs->handle_protocol, image_handle,
                                   reinterpret_cast<u64>(&li_guid), reinterpret_cast<u64>(&li_addr));
    if (efi_is_error(s))
        return fail("LoadedImage", s);
    auto *li = reinterpret_cast<const efi_loaded_image64 *>(li_addr);
    u64 fs_addr = 0;
    s = call<efi_fn3>(bs->handle_protocol, li->device_handle, reinterpret_cast<u64>(&fs_guid),
                      reinterpret_cast<u64>(&fs_addr));
    if (efi_is_error(s))
        return fail("SimpleFileSystem", s);
    auto *fs = reinterpret_cast<const efi_simple_file_system64 *>(fs_addr);
    u64 root_addr = 0;
    s = call<efi_fn2>(fs->open_volume, fs_addr, reinterpret_cast<u64>(&root_addr));
    if (efi_is_error(s))
        return fail("OpenVolume", s);
    auto *root = reinterpret_cast<const efi_file_protocol64 *>(root_addr);
    static const char16_t name[] = u"\\kavon.img";
    u64 file_addr = 0;
    s = call<efi_fn5>(root->open, root_addr, reinterpret_cast<u64>(&file_addr),
                      reinterpret_cast<u64>(name), EFI_FILE_MODE_READ, 0);
    if (efi_is_error(s))
        return fail("open \\kavon.img", s);
    auto *file = reinterpret_cast<const efi_file_protocol64 *>(file_addr);

    u64 image = 0;
    s = alloc(EFI_ALLOCATE_ANY_PAGES, EfiLoaderData, IMAGE_BUFFER_SIZE / 4096, &image);
    if (efi_is_error(s))
        return fail("image buffer", s);
    u64 size = IMAGE_BUFFER_SIZE;
    s = call<efi_fn3>(file->read, file_addr, reinterpret_cast<u64>(&size), image);
    if (efi_is_error(s) || size < 0x1000 || size == IMAGE_BUFFER_SIZE)
        return fail("read \\kavon.img", s);
    call<efi_fn1>(file->close, file_addr);

    // boot_params and the command line below 4 GiB: the 32-bit pointer fields reach them.
    u64 bp_addr = 0xffffffffull;
    s = alloc(EFI_ALLOCATE_MAX_ADDRESS, EfiLoaderData, 2, &bp_addr);
    if (efi_is_error(s))
        return fail("boot_params", s);
    auto *bp = reinterpret_cast<boot_params *>(bp_addr);
    zero(bp, 2 * 4096);
    auto *file_bytes = reinterpret_cast<const u8 *>(image);
    // The header runs from 0x1f1 to 0x202 plus the byte at 0x201 (its jump's displacement).
    u64 hdr_end = 0x202 + file_bytes[0x201];
    copy(reinterpret_cast<u8 *>(bp) + 0x1f1, file_bytes + 0x1f1, hdr_end - 0x1f1);
    bp->hdr.type_of_loader = LOADER_ID;
    static const char cmdline[] = HANDOVER_CMDLINE;
    char *cl = reinterpret_cast<char *>(bp_addr + 4096);
    copy(cl, cmdline, sizeof(cmdline));
    bp->hdr.cmd_line_ptr = static_cast<u32>(bp_addr + 4096);
    bp->ext_cmd_line_ptr = 0;

    u64 setup_sects = bp->hdr.setup_sects ? bp->hdr.setup_sects : 4;
    u64 pm_offset = (setup_sects + 1) * 512;
    u64 pm_size = size - pm_offset;
    u64 align = bp->hdr.kernel_alignment ? bp->hdr.kernel_alignment : 0x200000;
    u64 need = bp->hdr.init_size > pm_size ? bp->hdr.init_size : pm_size;
    u64 pages = (need + align + 4095) / 4096;
    u64 area = 0;
    s = alloc(EFI_ALLOCATE_ANY_PAGES, EfiLoaderCode, pages, &area);
    if (efi_is_error(s))
        return fail("protected-mode area", s);
    u64 pm_base = (area + align - 1) & ~(align - 1);
    copy(reinterpret_cast<void *>(pm_base), file_bytes + pm_offset, pm_size);

#ifdef HANDOVER_UNACCEPTED_VERSION
    u64 table_addr = 0;
    s = call<efi_fn3>(bs->allocate_pool, EfiACPIReclaimMemory, sizeof(efi_unaccepted_memory) + 8,
                      reinterpret_cast<u64>(&table_addr));
    if (efi_is_error(s))
        return fail("unaccepted-memory table", s);
    auto *table = reinterpret_cast<efi_unaccepted_memory *>(table_addr);
    table->version = HANDOVER_UNACCEPTED_VERSION;
    table->unit_size = EFI_UNACCEPTED_UNIT_SIZE;
    table->phys_base = 1ull << 32;
    table->size = 8;
    table->bitmap[0] = 0;
    efi_guid table_guid = KAVON_UNACCEPTED_TABLE_GUID;
    s = call<efi_fn2>(bs->install_configuration_table, reinterpret_cast<u64>(&table_guid), table_addr);
    if (efi_is_error(s))
        return fail("installing the unaccepted-memory table", s);
    print(HANDOVER_UNACCEPTED_VERSION == 1
              ? "handover loader: unaccepted-memory table of version 1 installed\n"
              : "handover loader: unaccepted-memory table of version 2 installed\n");
#endif

    print("handover loader: calling the 64-bit handover entry\n");
    reinterpret_cast<handover_fn>(pm_base + bp->hdr.handover_offset + 0x200)(image_handle, systab,
                                                                             bp_addr);
    return fail("handover entry returned", EFI_LOAD_ERROR);
}
