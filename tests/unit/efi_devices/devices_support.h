// Fixture of the device-step tests: the stub's state at its start, the console text without CR,
// and a record of the functions the fake protocols saw called.
#pragma once
#include "test_support.h"

#include <kavon/boot_params.h>

#include <string>
#include <vector>

namespace efi_test {

class DeviceTest : public StubTest {
protected:
    void SetUp() override;
    // The console text with CR LF as LF.
    std::string console() const;
    // A pointer-sized field's bytes in the firmware's width.
    std::vector<u8> word_bytes(u64 value) const;
    // Pool blocks still allocated.
    size_t pool_left() const { return fw->pool().size(); }

    boot_params bp{};
    std::vector<std::string> calls; // names the fakes record, in order
};

// A handler that fails the test: a slot that no test expects to be called.
fake_uefi::Handler unexpected(const char *name);

} // namespace efi_test
