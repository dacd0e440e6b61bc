// A bounds-checked view of outside bytes (load options, device paths): little-endian reads at
// offsets, each checked against the bytes that exist.
#pragma once
#include <kavon/ktl/types.h>

namespace efi {

class byte_view {
public:
    byte_view(u64 address, u64 size) : base_(reinterpret_cast<const u8 *>(uintptr_t(address))), size_(size) {}

    u64 size() const { return size_; }
    bool has(u64 offset, u64 bytes) const { return offset <= size_ && bytes <= size_ - offset; }
    // The reads return 0 outside the view; callers check has() where that matters.
    u8 u8_at(u64 offset) const { return has(offset, 1) ? base_[offset] : 0; }
    u16 u16_at(u64 offset) const
    {
        return has(offset, 2) ? u16(base_[offset] | (base_[offset + 1] << 8)) : 0;
    }
    u32 u32_at(u64 offset) const
    {
        return has(offset, 4) ? u32(u16_at(offset)) | (u32(u16_at(offset + 2)) << 16) : 0;
    }
    u64 address_of(u64 offset) const { return u64(uintptr_t(base_)) + offset; }

private:
    const u8 *base_;
    u64 size_;
};

} // namespace efi
