// Apple firmware: its device-properties blob saved for the kernel core, and on some laptop models
// the firmware told that an Apple operating system starts. The SMBIOS lookups serve the model
// test.
#include "efi_console.h"
#include "efi_devices.h"
#include "efi_later.h"

#include <kavon/boot_params.h>
#include <kavon/bootlib/string.h>
#include <kavon/efi/uefi_devices.h>
#include <kavon/setup_data.h>

namespace {

constexpr char16_t kAppleVendor[] = u"Apple";
constexpr int kDebugLevel = 7;

// Models whose firmware keeps the integrated graphics powered only for an Apple system.
constexpr char kAnnouncedModels[][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

void save_device_properties(boot_params *bp)
{
    u64 props = 0;
    if (efi_locate_protocol(&APPLE_PROPERTIES_PROTOCOL_GUID, &props) != EFI_SUCCESS || !props)
        return;
    if (efi::read_field(props, EFI_TFIELD(apple_properties_protocol, version)) != APPLE_PROPERTIES_VERSION) {
        efi_log_printf(EFI_ERROR "ERROR: Unsupported properties proto version\n");
        return;
    }
    u32 size = 0;
    efi_proto_call(apple_properties_protocol, props, get_all, props, u64(0), &size);
    if (!size)
        return;

    u64 block = 0;
    efi_status_t status;
    do {
        // In 64 bits, so that a blob near 4 GiB does not wrap to a small block; 32-bit firmware
        // cannot be asked for more than its UINTN holds.
        u64 bytes = u64(size) + sizeof(setup_data);
        if ((!efi::fw64() && bytes > 0xffffffffu) ||
            efi_bs_call(allocate_pool, EfiLoaderData, bytes, efi::out(&block)) != EFI_SUCCESS) {
            efi_log_printf(EFI_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        status = efi_proto_call(apple_properties_protocol, props, get_all, props, block + sizeof(setup_data),
                                &size);
        if (status == EFI_BUFFER_TOO_SMALL)
            efi_bs_call(free_pool, block); // the blob grew; size is the new one
    } while (status == EFI_BUFFER_TOO_SMALL);

    // A failing copy leaves the block's data unwritten: the record then carries nothing rather
    // than uninitialised pool.
    if (status != EFI_SUCCESS) {
        efi_bs_call(free_pool, block);
        return;
    }
    auto *record = reinterpret_cast<setup_data *>(uintptr_t(block));
    record->next = 0;
    record->type = SD_TYPE_APPLE_PROPS;
    record->len = size;
    if (!efi_setup_data_append(bp, block))
        efi_bs_call(free_pool, block);
}

// The product name of the system-information record, or null.
const char *smbios_product_name()
{
    u64 record = efi_smbios_find_record(1);
    if (!record)
        return nullptr;
    return efi_smbios_record_string(
        record, reinterpret_cast<const u8 *>(uintptr_t(record + SMBIOS_TYPE1_PRODUCT_NAME)));
}

bool model_is_announced(const char *product)
{
    for (const char *model : kAnnouncedModels)
        if (strcmp(product, model) == 0)
            return true;
    return false;
}

void announce_apple_os()
{
    const char *product = smbios_product_name();
    if (!product || !model_is_announced(product))
        return;
    u64 set_os = 0;
    if (efi_locate_protocol(&APPLE_SET_OS_PROTOCOL_GUID, &set_os) != EFI_SUCCESS || !set_os)
        return;
    u64 version = efi::load(set_os + offsetof(apple_set_os_protocol, version), 8);
    if (version >= 2 &&
        efi::call(efi::load(set_os + offsetof(apple_set_os_protocol, set_os_vendor), 8), "Apple Inc.") !=
            EFI_SUCCESS)
        efi_log_printf(EFI_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
    if (version >= 1 &&
        efi::call(efi::load(set_os + offsetof(apple_set_os_protocol, set_os_version), 8), "Mac OS X 10.9") !=
            EFI_SUCCESS)
        efi_log_printf(EFI_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

} // namespace

extern "C" u64 efi_smbios_find_record(u8 type)
{
    u64 smbios = 0;
    if (efi_locate_protocol(&EFI_SMBIOS_PROTOCOL_GUID, &smbios) != EFI_SUCCESS || !smbios)
        return 0;
    u16 handle = EFI_SMBIOS_HANDLE_PI_RESERVED;
    u64 record = 0;
    if (efi_proto_call(efi_smbios_protocol, smbios, get_next, smbios, &handle, &type, efi::out(&record),
                       u64(0)) != EFI_SUCCESS)
        return 0;
    return record;
}

extern "C" const char *efi_smbios_record_string(u64 record, const u8 *string_number)
{
    if (!record || *string_number == 0)
        return nullptr;
    const char *s = reinterpret_cast<const char *>(uintptr_t(record + efi::load(record + 1, 1)));
    for (u8 k = 1; k < *string_number; k++) {
        if (*s == 0)
            return nullptr;
        s += strlen(s) + 1;
    }
    return *s ? s : nullptr;
}

extern "C" void efi_apple_quirks(boot_params *bp)
{
    // With "efi=debug" the model the quirks would look at is shown on any firmware, so that the
    // SMBIOS lookup can be seen working where no Apple firmware is at hand.
    if (efi_print_threshold > kDebugLevel) {
        const char *product = smbios_product_name();
        efi_log_printf(EFI_DEBUG "DEBUG: SMBIOS product name: %s\n", product ? product : "(none)");
    }
    if (!efi_firmware_vendor_is(kAppleVendor))
        return;
    save_device_properties(bp);
    if (efi::fw64())
        announce_apple_os();
}
