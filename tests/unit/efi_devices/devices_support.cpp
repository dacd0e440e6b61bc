/*
 * Prepares each device test by clearing video_request and the boot parameters after the stub's own
 * set-up, gives console text and firmware-width words in a form that tests can compare, and makes
 * handlers that fail on any call.
 */
#include "devices_support.h"

#include "efi_graphics.h"

#include <cstring>

namespace efi_test {

void DeviceTest::SetUp()
{
    StubTest::SetUp();
    video_request = {};
    memset(&bp, 0, sizeof(bp));
}

std::string DeviceTest::console() const
{
    std::string s;
    for (char c : fw->con_out_ascii())
        if (c != '\r')
            s.push_back(c);
    return s;
}

std::vector<u8> DeviceTest::word_bytes(u64 value) const
{
    // On a little-endian host the copy takes the value's low bytes.
    std::vector<u8> b(is32() ? 4 : 8);
    memcpy(b.data(), &value, b.size());
    return b;
}

fake_uefi::Handler unexpected(const char *name)
{
    std::string n = name;
    return [n](fake_uefi::Args &) {
        ADD_FAILURE() << "unexpected call of " << n;
        return EFI_UNSUPPORTED;
    };
}

} // namespace efi_test
