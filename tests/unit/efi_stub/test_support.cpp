/*
 * Puts the stub's globals back to their start values between tests and builds the loaded-image
 * records and UTF-16 option bytes that tests feed to the stub. The records live in the fake
 * firmware's low memory and are laid out for its width, so the same test body can run against
 * 32-bit and 64-bit firmware. StubTest::SetUp calls the reset after it has created the firmware.
 */
#include "test_support.h"

#include "efi_console.h"
#include "efi_initrd.h"
#include "efi_load_options.h"
#include "efi_options.h"
#include "efi_stub.h"

namespace efi_test {

// These globals outlive a test, so a new option or cached protocol pointer in the stub needs a
// line here, or one test's value leaks into the next.
void reset_stub_state()
{
    efi_print_threshold = 7;
    efi_opt_nokaslr = false;
    efi_opt_noinitrd = false;
    efi_opt_no5lvl = false;
    efi_opt_mem_encrypt = 0;
    efi_opt_nochunk = false;
    efi_opt_nosoftreserve = false;
    efi_opt_pci_dma_off = false;
    loaded_image = 0;
    dxe_services = 0;
    memattr_protocol = 0;
    text_to_path_protocol = 0;
    efi_warned_load_option_descriptor = false;
    efi_warned_load_option_optional_data = false;
}

u64 make_loaded_image(fake_uefi::Firmware &fw, u64 options_address, u32 size, u64 device_handle)
{
    if (fw.is32()) {
        auto *li = static_cast<efi_loaded_image32 *>(fw.alloc_low(sizeof(efi_loaded_image32)));
        li->revision = 0x1000;
        li->system_table = u32(fw.system_table());
        li->device_handle = u32(device_handle);
        li->load_options_size = size;
        li->load_options = u32(options_address);
        return fw.low_address(li);
    }
    auto *li = static_cast<efi_loaded_image64 *>(fw.alloc_low(sizeof(efi_loaded_image64)));
    li->revision = 0x1000;
    li->system_table = fw.system_table();
    li->device_handle = device_handle;
    li->load_options_size = size;
    li->load_options = options_address;
    return fw.low_address(li);
}

u64 make_loaded_image(fake_uefi::Firmware &fw, const std::vector<u8> &options, u64 device_handle)
{
    // No options means address 0 and size 0, not a pointer to an empty block.
    u64 address = options.empty() ? 0 : fw.put_bytes(options.data(), options.size());
    return make_loaded_image(fw, address, u32(options.size()), device_handle);
}

std::vector<u8> utf16_bytes(const std::u16string &text)
{
    std::vector<u8> b;
    // Low byte first: u'A' (0x0041) becomes 0x41, 0x00.
    for (char16_t c : text) {
        b.push_back(u8(c));
        b.push_back(u8(c >> 8));
    }
    return b;
}

std::string width_name(const ::testing::TestParamInfo<Width> &info)
{
    return info.param == Width::fw64 ? "fw64" : "fw32";
}

} // namespace efi_test
