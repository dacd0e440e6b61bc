// What the EFI test loaders share: the firmware's width, its calls, console output, byte copies,
// page allocation below 4 GiB and reading a file from the loader's own volume. Freestanding and
// header-only; a loader sets efi_loader::name and calls start() first.
#pragma once
#include <kavon/efi/uefi.h>

namespace efi_loader {

#if defined(__x86_64__)
using uintn = u64;
using system_table = efi_system_table64;
using loaded_image = efi_loaded_image64;
#define EFI_LOADER_API __attribute__((ms_abi))
constexpr uintn error_word = EFI_ERROR_BIT;
#else
using uintn = u32;
using system_table = efi_system_table32;
using loaded_image = efi_loaded_image32;
#define EFI_LOADER_API
constexpr uintn error_word = 1u << 31;
#endif
using boot_services = efi_boot_services<uintn>;
using text_output = efi_simple_text_output<uintn>;
using simple_file_system = efi_simple_file_system<uintn>;
using file_protocol = efi_file_protocol<uintn>;

using efi_fn1 = uintn(EFI_LOADER_API *)(uintn);
using efi_fn2 = uintn(EFI_LOADER_API *)(uintn, uintn);
using efi_fn3 = uintn(EFI_LOADER_API *)(uintn, uintn, uintn);
using efi_fn4 = uintn(EFI_LOADER_API *)(uintn, uintn, uintn, uintn);
using efi_open_fn = uintn(EFI_LOADER_API *)(uintn, uintn, uintn, u64, u64); // OpenMode, Attributes: UINT64

// The loader's name, at the start of every line it prints.
inline const char *name = "loader";
inline const system_table *st;
inline const boot_services *bs;

template <class F, class... A> uintn call(uintn fn, A... a) { return reinterpret_cast<F>(fn)(a...); }
template <class T> uintn addr(T *p) { return reinterpret_cast<uintn>(p); }
inline bool failed(uintn status) { return (status & error_word) != 0; }

// ASCII widened to UTF-16, each LF preceded by CR; text beyond the buffer is cut.
inline void print(const char *text)
{
    char16_t buf[128];
    unsigned n = 0;
    for (; *text && n + 2 < sizeof(buf) / sizeof(buf[0]); ++text) {
        if (*text == '\n')
            buf[n++] = u'\r';
        buf[n++] = static_cast<char16_t>(*text);
    }
    buf[n] = 0;
    auto *out = reinterpret_cast<const text_output *>(st->con_out);
    call<efi_fn2>(out->output_string, st->con_out, addr(buf));
}

inline void print_hex(u64 value)
{
    char text[19] = "0x";
    for (int i = 0; i < 16; ++i)
        text[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 15];
    text[18] = 0;
    print(text);
}

// "<name>: failed: <what>"; returns status, or a load error when status is no error.
inline uintn fail(const char *what, uintn status)
{
    print(name);
    print(": failed: ");
    print(what);
    print("\n");
    return failed(status) ? status : error_word | 1;
}

// Byte loops through volatile pointers, so that the compiler does not turn them into calls of
// library routines the loaders do not have.
inline void fill(void *p, unsigned char value, unsigned long n)
{
    auto *b = static_cast<volatile unsigned char *>(p);
    for (unsigned long i = 0; i < n; ++i)
        b[i] = value;
}
inline void zero(void *p, unsigned long n) { fill(p, 0, n); }
inline void copy(void *dst, const void *src, unsigned long n)
{
    auto *d = static_cast<volatile unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    for (unsigned long i = 0; i < n; ++i)
        d[i] = s[i];
}

// Pages of the given type below 4 GiB, which 32-bit pointer fields (and a 32-bit loader) reach.
// AllocatePages' Memory argument is an EFI_PHYSICAL_ADDRESS (UINT64) in both widths.
inline uintn alloc_below_4g(uintn mem_type, uintn pages, u64 *where)
{
    *where = 0xffffffffull;
    return call<efi_fn4>(bs->allocate_pages, EFI_ALLOCATE_MAX_ADDRESS, mem_type, pages, addr(where));
}

inline void start(uintn systab)
{
    st = reinterpret_cast<const system_table *>(systab);
    bs = reinterpret_cast<const boot_services *>(st->boot_services);
    print(name);
    print(": started\n");
}

// The loader's own loaded-image record.
inline uintn own_loaded_image(uintn image_handle, loaded_image **li)
{
    efi_guid li_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    uintn li_addr = 0;
    uintn s = call<efi_fn3>(bs->handle_protocol, image_handle, addr(&li_guid), addr(&li_addr));
    if (failed(s))
        return fail("LoadedImage", s);
    *li = reinterpret_cast<loaded_image *>(li_addr);
    return EFI_SUCCESS;
}

// Reads \kavon.img from the volume the loader came from into a buffer of `capacity` bytes below
// 4 GiB; *size is its length. A file that fills the buffer counts as too big.
inline uintn read_boot_image(const loaded_image *li, uintn capacity, u8 **buffer, uintn *size)
{
    efi_guid fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    uintn fs_addr = 0;
    uintn s = call<efi_fn3>(bs->handle_protocol, uintn(li->device_handle), addr(&fs_guid), addr(&fs_addr));
    if (failed(s))
        return fail("SimpleFileSystem", s);
    auto *fs = reinterpret_cast<const simple_file_system *>(fs_addr);
    uintn root_addr = 0;
    s = call<efi_fn2>(fs->open_volume, fs_addr, addr(&root_addr));
    if (failed(s))
        return fail("OpenVolume", s);
    auto *root = reinterpret_cast<const file_protocol *>(root_addr);
    static const char16_t file_name[] = u"\\kavon.img";
    uintn file_addr = 0;
    s = call<efi_open_fn>(root->open, root_addr, addr(&file_addr), addr(file_name), EFI_FILE_MODE_READ, u64(0));
    if (failed(s))
        return fail("open \\kavon.img", s);
    auto *file = reinterpret_cast<const file_protocol *>(file_addr);
    u64 at;
    s = alloc_below_4g(EfiLoaderData, capacity / 4096, &at);
    if (failed(s))
        return fail("image buffer", s);
    *size = capacity;
    s = call<efi_fn3>(file->read, file_addr, addr(size), uintn(at));
    call<efi_fn1>(file->close, file_addr);
    if (failed(s) || *size < 0x1000 || *size == capacity)
        return fail("read \\kavon.img", s);
    *buffer = reinterpret_cast<u8 *>(uintn(at));
    return EFI_SUCCESS;
}

// The start every loader makes: its name, "started", its loaded-image record and the boot image.
inline uintn start_with_boot_image(const char *loader_name, uintn image_handle, uintn systab, uintn capacity,
                                   loaded_image **li, u8 **image, uintn *size)
{
    name = loader_name;
    start(systab);
    uintn s = own_loaded_image(image_handle, li);
    return failed(s) ? s : read_boot_image(*li, capacity, image, size);
}

} // namespace efi_loader
