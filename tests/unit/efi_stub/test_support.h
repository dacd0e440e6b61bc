// Fixture of the EFI stub's host tests: a fresh fake firmware of the test's width and the stub's
// state back at its start values.
#pragma once
#include "fake_uefi/fake_uefi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace efi_test {

using fake_uefi::Width;

void reset_stub_state();

// What the graphics code's "video=efifb:" parser was handed, in order (efifb_recorder.cpp, which
// stands in for the parser).
extern std::vector<std::string> efifb_requests;

class StubTest : public ::testing::TestWithParam<Width> {
protected:
    void SetUp() override
    {
        fw = std::make_unique<fake_uefi::Firmware>(GetParam());
        reset_stub_state();
    }
    void TearDown() override { fw.reset(); }

    // Runs stub code as firmware would, failing the test when it halts.
    template <class F> void run(F &&body)
    {
        std::function<void()> f = std::forward<F>(body);
        EXPECT_TRUE(fw->run(f)) << "stub code halted";
    }
    bool is32() const { return GetParam() == Width::fw32; }

    std::unique_ptr<fake_uefi::Firmware> fw;
};

// A loaded-image protocol record in the firmware's layout, with load options at options_address
// (size bytes) and the given device handle.
u64 make_loaded_image(fake_uefi::Firmware &fw, u64 options_address, u32 size, u64 device_handle = 0);
// The same with the options copied into firmware memory.
u64 make_loaded_image(fake_uefi::Firmware &fw, const std::vector<u8> &options, u64 device_handle = 0);
// UTF-16 little-endian bytes of a text (no NUL added).
std::vector<u8> utf16_bytes(const std::u16string &text);

std::string width_name(const ::testing::TestParamInfo<Width> &info);

#define EFI_BOTH_WIDTHS(suite)                                                                     \
    INSTANTIATE_TEST_SUITE_P(Widths, suite,                                                        \
                             ::testing::Values(::efi_test::Width::fw64, ::efi_test::Width::fw32), \
                             ::efi_test::width_name)

} // namespace efi_test
