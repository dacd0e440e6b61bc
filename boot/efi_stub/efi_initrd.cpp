/*
 * Gets an initial RAM disk into memory and publishes where it lies. efi_fetch_initrd asks the
 * LoadFile2 provider first and turns to the load options only when that route answers
 * EFI_NOT_FOUND. There each matching word is parsed into a name, its volume and file are opened,
 * and the bytes are appended to one growing run of loader-data pages. The base and size then go
 * into a pool record that is installed as a configuration table, after which neither the record
 * nor the pages may be freed here. The status codes steer the control flow: a few of them mean
 * "try the next source", the rest end the load.
 */
#include "efi_initrd.h"
#include "efi_byte_view.h"
#include "efi_console.h"
#include "efi_load_options.h"
#include "efi_measure.h"
#include "efi_memory.h"
#include "efi_options.h"

#include <kavon/bootlib/string.h>

extern "C" {
u64 text_to_path_protocol;
}

namespace {

// Largest request passed to a file's read in one call, 1 MiB, unless efi_opt_nochunk lifts the
// cap.
constexpr u64 kReadPiece = 0x100000;
// Units in a name buffer, NUL included, so a name holds at most 255. open_by_device_path relies on
// its caller's buffer being this long.
constexpr unsigned kNameUnits = 256;
// Room for the file information with the file name behind it; when get_info finds it too small,
// the whole load fails. A multiple of 8, so that the u64 array below (74 elements) has exactly
// this size and is aligned for the structure.
constexpr u64 kFileInfoBytes = 592;
// A file path node's path is taken up to this many bytes, and never more than leaves the name
// NUL-terminated.
constexpr u64 kNodePathMax = 512;

// The two handles held while one name is served; 0 means not opened. There is no destructor, so
// each exit after a successful open has to close them by hand, the file before its root.
struct volume_file {
    u64 root = 0;
    u64 file = 0;
};

void file_close(u64 file)
{
    if (file)
        efi_proto_call(efi_file_protocol, file, close, file);
}

// The LoadFile2 route. EFI_NOT_FOUND means nobody offers the RAM disk (or there are no pages
// for it) and the files may be tried.
efi_status_t load_from_device_path(u64 hard_limit, u64 *base, u64 *size)
{
    // A vendor node followed by the end node that every device-path walk needs to stop. The
    // provider is found by matching these bytes, and path points into this local, so it must live
    // until the last load_file call.
    kavon_initrd_device_path media = {
        {{EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, sizeof(efi_vendor_dev_path)}, KAVON_EFI_INITRD_MEDIA_GUID},
        {EFI_DEV_END, EFI_DEV_END_ENTIRE, sizeof(efi_device_path_node)}};
    efi_guid load_file2 = EFI_LOAD_FILE2_PROTOCOL_GUID;
    u64 path = u64(uintptr_t(&media));
    u64 handle = 0;
    // The call moves path past the part that matched, and load_file below is given that remainder,
    // not the start of media.
    efi_status_t status = efi_bs_call(locate_device_path, &load_file2, efi::inout(&path), efi::out(&handle));
    if (status != EFI_SUCCESS)
        return status;
    u64 proto = 0;
    status = efi_handle_protocol(handle, &load_file2, &proto);
    if (status != EFI_SUCCESS)
        return status;

    // A call with no buffer asks for the size, so EFI_BUFFER_TOO_SMALL is the one good answer. A
    // provider exists from here on: its failures become EFI_LOAD_ERROR, which keeps the caller
    // from falling back to the command line.
    u64 bytes = 0;
    status = efi_proto_call(efi_load_file2, proto, load_file, proto, path, u64(0), efi::inout(&bytes), u64(0));
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    u64 pages = 0;
    status = efi_pages_alloc_below(bytes, &pages, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    // The call may rewrite its size argument, so it gets a copy; bytes must remain the size the
    // pages were taken for, because efi_pages_free works from it.
    u64 loaded = bytes;
    status = efi_proto_call(efi_load_file2, proto, load_file, proto, path, u64(0), efi::inout(&loaded), pages);
    if (status != EFI_SUCCESS) {
        efi_pages_free(bytes, pages);
        return EFI_LOAD_ERROR;
    }
    *base = pages;
    *size = bytes;
    return EFI_SUCCESS;
}

// Opens the volume named by a text device path. EFI_UNSUPPORTED or EFI_NOT_FOUND send the caller
// to the boot volume; on success name holds the path within the volume.
efi_status_t open_by_device_path(u16 *name, u64 *root)
{
    // Only a successful lookup is remembered; after a failed one the next name looks again.
    if (!text_to_path_protocol) {
        efi_guid guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
        u64 proto = 0;
        if (efi_locate_protocol(&guid, &proto) != EFI_SUCCESS || proto == 0)
            return EFI_UNSUPPORTED;
        text_to_path_protocol = proto;
    }
    u64 path = efi_proto_call_value(efi_device_path_from_text, text_to_path_protocol,
                                    convert_text_to_device_path, name);
    if (path == 0)
        return EFI_NOT_FOUND;
    efi_guid sfs = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    u64 handle = 0;
    // On success path points at the first node behind the matched device, which should be the file
    // path. A name that leads to no device with a file system ends here with EFI_NOT_FOUND, and
    // name is still unchanged for the attempt on the boot volume.
    if (efi_bs_call(locate_device_path, &sfs, efi::inout(&path), efi::out(&handle)) != EFI_SUCCESS)
        return EFI_NOT_FOUND;
    u64 fs = 0;
    if (efi_handle_protocol(handle, &sfs, &fs) != EFI_SUCCESS)
        return EFI_NOT_FOUND;

    // Node header: type, subtype, then a 16-bit length that counts the header itself. From here on
    // a volume was matched, so a bad node gives EFI_LOAD_ERROR, which does not lead to the boot
    // volume.
    efi::byte_view head(path, sizeof(efi_device_path_node));
    u8 type = head.u8_at(0), subtype = head.u8_at(1);
    u16 length = head.u16_at(2);
    if (type != EFI_DEV_MEDIA || subtype != EFI_DEV_MEDIA_FILE_PATH) {
        efi_log_printf(EFI_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", type, subtype);
        return EFI_LOAD_ERROR;
    }
    // A shorter length would make the subtraction below wrap to a huge count.
    if (length < sizeof(efi_device_path_node))
        return EFI_LOAD_ERROR;
    // A node length of 42 gives 38 bytes, or 19 units. A length of 600 gives 596, cut to 512 here
    // and to 510 by the next line, which leaves unit 255 for the NUL.
    u64 bytes = ktl::min(u64(length) - sizeof(efi_device_path_node), kNodePathMax);
    bytes = ktl::min(bytes, u64(kNameUnits - 1) * 2);
    // The name is replaced only now that its text has been converted. Clearing the whole buffer
    // first supplies the terminator, since the node's path need not bring one.
    memset(name, 0, kNameUnits * 2);
    memcpy(name, reinterpret_cast<const void *>(uintptr_t(path + sizeof(efi_device_path_node))), bytes);

    efi_status_t status = efi_proto_call(efi_simple_file_system, fs, open_volume, fs, efi::out(root));
    if (status != EFI_SUCCESS)
        efi_log_printf(EFI_ERROR "ERROR: Failed to open volume\n");
    return status;
}

// Opens the volume that the running image was itself loaded from, found through the device handle
// in its loaded-image protocol.
efi_status_t open_boot_volume(u64 image, u64 *root)
{
    u64 device = efi::read_field(image, EFI_FIELD(efi_loaded_image64, efi_loaded_image32, device_handle));
    efi_guid sfs = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    u64 fs = 0;
    efi_status_t status = efi_handle_protocol(device, &sfs, &fs);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = efi_proto_call(efi_simple_file_system, fs, open_volume, fs, efi::out(root));
    if (status != EFI_SUCCESS)
        efi_log_printf(EFI_ERROR "ERROR: Failed to open volume\n");
    return status;
}

// Divides before rounding up, so no byte count can overflow: 0 gives 0, 4096 gives 1, 4097 gives
// 2.
u64 pages_of(u64 bytes) { return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0); }

} // namespace

// All or nothing: when one file fails, the pages gathered so far are freed and the outputs stay
// unwritten. On success the caller owns the pages and can free them with *load_size, which spans
// the same number of pages as the last allocation.
extern "C" efi_status_t efi_load_cmdline_files(u64 image, const u16 *option, u64 option_bytes,
                                               u64 soft_limit, u64 hard_limit, u64 *load_addr,
                                               u64 *load_size)
{
    if (!load_addr || !load_size)
        return EFI_INVALID_PARAMETER;

    u64 options = efi::read_field(image, EFI_FIELD(efi_loaded_image64, efi_loaded_image32, load_options));
    u32 size = u32(efi::read_field(image, EFI_FIELD(efi_loaded_image64, efi_loaded_image32, load_options_size)));
    efi_load_option_workaround(&options, &size);
    // An odd last byte is dropped. Without options there are 0 units, the search finds nothing and
    // the result is EFI_NOT_READY.
    u64 units = options ? size / 2 : 0;
    efi::byte_view text(options, units * 2);
    u64 option_units = option_bytes / 2;

    u64 piece = efi_opt_nochunk ? ~u64(0) : kReadPiece;
    u64 total = 0;
    u64 pages = 0, pages_bytes = 0; // the current run of pages and the size it was taken for
    efi_status_t status = EFI_SUCCESS;

    for (u64 pos = 0;;) {
        // The option may stand anywhere, but must leave at least one unit behind it.
        u64 at = pos;
        bool found = false;
        for (; at + option_units + 1 <= units; at++) {
            if (memcmp(reinterpret_cast<const void *>(uintptr_t(text.address_of(at * 2))), option,
                       option_units * 2) == 0) {
                found = true;
                break;
            }
        }
        if (!found)
            break;
        u64 i = at + option_units;
        // Leading separators are dropped, so "initrd=/a" and "initrd=\a" both give the name "a",
        // which is opened relative to the volume's root.
        while (i < units && (text.u16_at(i * 2) == '/' || text.u16_at(i * 2) == '\\'))
            i++;

        u16 name[kNameUnits];
        unsigned n = 0;
        // The terminator is consumed but not stored. A name of more than 255 units is cut, and the
        // search for the next option resumes in its remainder.
        while (i < units && n < kNameUnits - 1) {
            u16 c = text.u16_at(i * 2);
            i++;
            if (c == 0 || c == '\n' || c == ' ')
                break;
            name[n++] = c;
        }
        name[n] = 0;
        pos = i;

        volume_file vf;
        status = open_by_device_path(name, &vf.root);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND)
            status = open_boot_volume(image, &vf.root);
        if (status != EFI_SUCCESS)
            goto fail;

        // Done only after the device-path attempt, because the text form of a device path
        // separates its nodes with '/', while file names on an EFI volume use '\'.
        for (unsigned k = 0; name[k]; k++)
            if (name[k] == '/')
                name[k] = '\\';

        status = efi_proto_call(efi_file_protocol, vf.root, open, vf.root, efi::out(&vf.file), name,
                                efi::u64_arg{EFI_FILE_MODE_READ}, efi::u64_arg{0});
        if (status != EFI_SUCCESS) {
            efi_log_printf(EFI_ERROR "ERROR: Failed to open file: %ls\n", name);
            file_close(vf.root);
            goto fail;
        }

        {
            u64 info[kFileInfoBytes / 8];
            u64 info_size = sizeof(info);
            efi_guid info_guid = EFI_FILE_INFO_GUID;
            status = efi_proto_call(efi_file_protocol, vf.file, get_info, vf.file, &info_guid,
                                    efi::inout(&info_size), info);
            if (status != EFI_SUCCESS) {
                efi_log_printf(EFI_ERROR "ERROR: Failed to get file info\n");
                file_close(vf.file);
                file_close(vf.root);
                goto fail;
            }
            u64 file_size = reinterpret_cast<efi_file_info *>(info)->file_size;

            // The running total must stay a size that whole pages can hold.
            if (file_size > ~u64(0) - EFI_PAGE_SIZE - total) {
                status = EFI_OUT_OF_RESOURCES;
                efi_log_printf(EFI_ERROR "ERROR: Failed to allocate memory for files\n");
                file_close(vf.file);
                file_close(vf.root);
                goto fail;
            }
            u64 new_total = total + file_size;
            // Pages are taken only when the page count rises. With total 5000, a file of 3000
            // bytes still fits in 2 pages and is appended in place; one of 4000 needs 3 and moves
            // everything to a new run. An empty file never allocates.
            if (pages_of(new_total) > pages_of(total)) {
                u64 fresh = 0;
                // The soft limit is a preference: the hard limit is tried only when the first
                // attempt reports EFI_OUT_OF_RESOURCES, and any other error is final.
                if (soft_limit < hard_limit) {
                    status = efi_pages_alloc_below(new_total, &fresh, soft_limit);
                    if (status == EFI_OUT_OF_RESOURCES)
                        status = efi_pages_alloc_below(new_total, &fresh, hard_limit);
                } else {
                    status = efi_pages_alloc_below(new_total, &fresh, hard_limit);
                }
                if (status != EFI_SUCCESS) {
                    efi_log_printf(EFI_ERROR "ERROR: Failed to allocate memory for files\n");
                    file_close(vf.file);
                    file_close(vf.root);
                    goto fail;
                }
                // The old run is copied before it is freed, so for a moment both exist and memory
                // has to hold the two together.
                if (pages) {
                    memcpy(reinterpret_cast<void *>(uintptr_t(fresh)),
                           reinterpret_cast<const void *>(uintptr_t(pages)), total);
                    efi_pages_free(pages_bytes, pages);
                }
                pages = fresh;
                // Kept apart from total, which can still grow within the last page and is not yet
                // updated when a read fails.
                pages_bytes = new_total;
            }

            // Files follow each other without padding. A file of 2.5 MiB is read as 1, 1 and 0.5
            // MiB; a short read just moves offset by what arrived.
            for (u64 offset = total; offset < new_total;) {
                u64 want = ktl::min(new_total - offset, piece);
                u64 got = want;
                status = efi_proto_call(efi_file_protocol, vf.file, read, vf.file, efi::inout(&got),
                                        pages + offset);
                // A read that brings nothing (or more than asked) would never finish the file.
                if (status == EFI_SUCCESS && (got == 0 || got > want))
                    status = EFI_LOAD_ERROR;
                if (status != EFI_SUCCESS) {
                    efi_log_printf(EFI_ERROR "ERROR: Failed to read file\n");
                    file_close(vf.file);
                    file_close(vf.root);
                    goto fail;
                }
                offset += got;
            }
            file_close(vf.file);
            file_close(vf.root);
            total = new_total;
        }
    }

    *load_addr = pages;
    *load_size = total;
    // Zero covers both no option found and only empty files; no pages are held in either case.
    return total > 0 ? EFI_SUCCESS : EFI_NOT_READY;

// Reached with the current file's handles already closed. After a failed growth, pages still names
// the old run, so it is freed by the size recorded for it.
fail:
    if (pages)
        efi_pages_free(pages_bytes, pages);
    return status;
}

extern "C" efi_status_t efi_fetch_initrd(u64 image, u64 soft_limit, u64 hard_limit,
                                         kavon_efi_initrd **record_out)
{
    if (efi_opt_noinitrd)
        return EFI_SUCCESS;

    u64 base = 0, size = 0;
    efi_status_t status = load_from_device_path(hard_limit, &base, &size);
    if (status == EFI_SUCCESS) {
        efi_log_printf(EFI_INFO "Loaded initrd from KAVON_EFI_INITRD_MEDIA_GUID device path\n");
        // Measuring is best effort: a failure neither stops the boot nor drops the RAM disk.
        if (size != 0 && efi_measure_into_pcr(base, size, EFI_MEASURE_INITRD) == EFI_SUCCESS)
            efi_log_printf(EFI_INFO "Measured initrd data into PCR 9\n");
    } else if (status == EFI_NOT_FOUND) {
        if (!image)
            return EFI_SUCCESS;
        static constexpr u16 option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
        u16 initrd_word[7];
        memcpy(initrd_word, option, sizeof(option));
        status = efi_load_cmdline_files(image, initrd_word, sizeof(initrd_word), soft_limit, hard_limit,
                                        &base, &size);
        // These two codes count as having no RAM disk, so the boot goes on without a record. Other
        // errors reach the message at the end.
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (status == EFI_SUCCESS)
            efi_log_printf(EFI_INFO "Loaded initrd from command line option\n");
    }

    if (status == EFI_SUCCESS) {
        u64 record_addr = 0;
        // Until the table is installed this function owns the pages, and each failure below has to
        // give them back.
        status = efi_bs_call(allocate_pool, EfiLoaderData, u64(sizeof(kavon_efi_initrd)), efi::out(&record_addr));
        if (status != EFI_SUCCESS) {
            efi_pages_free(size, base);
        } else {
            auto *record = reinterpret_cast<kavon_efi_initrd *>(uintptr_t(record_addr));
            record->base = base;
            record->size = size;
            efi_guid guid = KAVON_EFI_INITRD_MEDIA_GUID;
            // The table keeps the record's address, so from success on the record must stay
            // allocated. On failure the record and the pages are both released.
            status = efi_bs_call(install_configuration_table, &guid, record);
            if (status != EFI_SUCCESS) {
                efi_bs_call(free_pool, record);
                efi_pages_free(size, base);
            } else {
                *record_out = record;
                return EFI_SUCCESS;
            }
        }
    }
    efi_log_printf(EFI_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
