// What the fakes of the EFI stub's neighbours were asked and what they answer.
#pragma once
#include <kavon/boot_params.h>
#include <kavon/efi/uefi.h>
#include <kavon/ktl/types.h>

#include <string>
#include <utility>
#include <vector>

namespace flow {

struct Neighbours {
    // Answers.
    efi_status_t five_level_status = EFI_SUCCESS;
    u64 snp_bits = 0;
    u8 secure_boot = 2; // disabled
    u64 rng_value = 0;  // written when rng_status is success
    efi_status_t rng_status = EFI_NOT_FOUND;
    unsigned long random_long = 0;
    efi_status_t unaccepted_status = EFI_SUCCESS;
    s64 unpack_result = 0x123;
    const char *unpack_warning = nullptr; // reported through the callback, then -1

    // Records.
    std::vector<std::string> steps;
    std::vector<std::pair<u64, u64>> unaccepted;
    u32 unaccepted_count = 0;
    bool unpacked = false;
    u64 unpack_output = 0, unpack_virt = 0;
    bool entered = false;
    u64 entered_address = 0;
    boot_params *entered_bp = nullptr;
};

extern Neighbours neighbours;
void reset();

// The fake payload's figures: output size 0x600000.
inline constexpr u32 kDecompressedSize = 0x500000;
inline constexpr u32 kFootprint = 0x400000;
inline constexpr u64 kOutputSize = 0x600000;

} // namespace flow
