// A 32-bit EFI application that starts the boot image as 32-bit firmware that reads the image's
// mixed-mode entry table would: it reads \kavon.img from its own volume, lays the PE image out in
// memory below 4 GiB (headers, each section at its address, the rest zero), finds the i386 entry
// in the .compat section's table and calls it with its own image handle and the system table
// (cdecl, the IA32 convention). Its own load options become the command line the entry reads.
// When the entry returns (a processor without long mode), the loader reports the status and
// returns it to the firmware, which goes on.
#include "efi_loader_support.h"
#include "image_records.h"

using namespace efi_loader;

namespace {

constexpr uintn kFileBufferSize = 32u << 20;
constexpr char16_t kOptions[] = PE32_LOADER_OPTIONS;

// The call into the entry, with marker values in the registers the IA32 convention has a callee
// keep (EBX, EDI, EBP): an entry that returns must hand them back. Globals, not the stack, carry
// the operands, since EBP and ESP change around the call.
constexpr u32 kMarkers[3] = {0x1badb002, 0x2badb002, 0x3badb002};
uintn call_fn, call_handle, call_systab, call_status;
u32 kept[3];

uintn call_pe_entry(uintn entry, uintn handle, uintn systab)
{
    call_fn = entry;
    call_handle = handle;
    call_systab = systab;
    asm volatile("pushl %%ebx\n\t"
                 "pushl %%esi\n\t"
                 "pushl %%edi\n\t"
                 "pushl %%ebp\n\t"
                 "movl %[m0], %%ebx\n\t"
                 "movl %[m1], %%edi\n\t"
                 "movl %[m2], %%ebp\n\t"
                 "pushl %[st]\n\t"
                 "pushl %[h]\n\t"
                 "call *%[fn]\n\t"
                 "addl $8, %%esp\n\t"
                 "movl %%eax, %[status]\n\t"
                 "movl %%ebx, %[k0]\n\t"
                 "movl %%edi, %[k1]\n\t"
                 "movl %%ebp, %[k2]\n\t"
                 "popl %%ebp\n\t"
                 "popl %%edi\n\t"
                 "popl %%esi\n\t"
                 "popl %%ebx"
                 : [status] "=m"(call_status), [k0] "=m"(kept[0]), [k1] "=m"(kept[1]), [k2] "=m"(kept[2])
                 : [m0] "i"(kMarkers[0]), [m1] "i"(kMarkers[1]), [m2] "i"(kMarkers[2]),
                   [st] "m"(call_systab), [h] "m"(call_handle), [fn] "m"(call_fn)
                 : "eax", "ecx", "edx", "memory", "cc");
    return call_status;
}

} // namespace

extern "C" uintn pe32_loader_main(uintn handle, uintn systab)
{
    loaded_image *li = nullptr;
    u8 *file = nullptr;
    uintn size = 0;
    uintn s = start_with_boot_image("pe32 loader", handle, systab, kFileBufferSize, &li, &file, &size);
    if (failed(s))
        return s;

    // The PE headers, as a PE loader reads them (the file is our own build's, the checks are the
    // ones that keep this loader from running off it).
    image::mz_header mz;
    copy(reinterpret_cast<u8 *>(&mz), file, sizeof(mz));
    if (mz.e_lfanew > size - sizeof(image::pe_headers))
        return fail("PE header offset", 0);
    image::pe_headers pe;
    copy(reinterpret_cast<u8 *>(&pe), file + mz.e_lfanew, sizeof(pe));
    if (pe.signature[0] != 'P' || pe.signature[1] != 'E' || pe.coff.number_of_sections > image::pe_section_count)
        return fail("PE signature", 0);

    u32 entry_rva = 0;
    for (unsigned i = 0; i < pe.coff.number_of_sections; i++) {
        const image::pe_section_header &sec = pe.sections[i];
        const char want[8] = ".compat";
        bool is_compat = true;
        for (int k = 0; k < 8; k++)
            is_compat = is_compat && sec.name[k] == want[k];
        if (!is_compat || sec.pointer_to_raw_data > size - image::compat_entry_table_size)
            continue;
        for (u32 at = 0; at + sizeof(image::compat_entry) <= image::compat_entry_table_size;) {
            image::compat_entry e;
            copy(reinterpret_cast<u8 *>(&e), file + sec.pointer_to_raw_data + at, sizeof(e));
            if (e.type == 0 || e.size == 0)
                break;
            if (e.type == image::compat_entry_pe_entry && e.machine == image::pe_machine_i386)
                entry_rva = e.entry_point;
            at += e.size;
        }
    }
    if (!entry_rva)
        return fail("no i386 entry in the mixed-mode entry table", 0);

    const u32 image_size = pe.optional.size_of_image;
    u64 base64;
    s = alloc_below_4g(EfiLoaderCode, (image_size + 4095) / 4096, &base64);
    if (failed(s))
        return fail("image memory", s);
    u8 *base = reinterpret_cast<u8 *>(uintn(base64));
    fill(base, 0, image_size);
    copy(base, file, pe.optional.size_of_headers);
    for (unsigned i = 0; i < pe.coff.number_of_sections; i++) {
        const image::pe_section_header &sec = pe.sections[i];
        u32 n = sec.size_of_raw_data < sec.virtual_size ? sec.size_of_raw_data : sec.virtual_size;
        if (sec.pointer_to_raw_data > size || n > size - sec.pointer_to_raw_data ||
            sec.virtual_address > image_size || n > image_size - sec.virtual_address)
            return fail("section outside the file or the image", 0);
        copy(base + sec.virtual_address, file + sec.pointer_to_raw_data, n);
    }

    li->load_options = addr(kOptions);
    li->load_options_size = sizeof(kOptions) - sizeof(kOptions[0]);

    print("pe32 loader: calling the 32-bit PE entry\n");
    s = call_pe_entry(addr(base + entry_rva), handle, systab);
    print("pe32 loader: the 32-bit PE entry returned ");
    print_hex(s);
    bool registers_kept = kept[0] == kMarkers[0] && kept[1] == kMarkers[1] && kept[2] == kMarkers[2];
    print(registers_kept ? "\npe32 loader: EBX, EDI and EBP kept\n" : "\npe32 loader: EBX, EDI or EBP changed\n");
    print("pe32 loader: going on\n");
    return s;
}
