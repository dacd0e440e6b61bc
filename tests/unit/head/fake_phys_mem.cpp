/*
 * Backs physical addresses with host memory found through a map from page base to host pointer.
 * The phys_ functions move data byte by byte through byte(), so a transfer may be unaligned or
 * cross pages whose host blocks lie apart; span instead needs those blocks to be contiguous. An
 * access to a missing page fails the running test but carries on against a scratch byte, so the
 * code under test returns normally.
 */
#include "head/fake_phys_mem.h"

#include <gtest/gtest.h>

#include "phys_mem.h"

namespace fake {

memory mem;

void memory::add_ram(u64 base, u64 len)
{
    const u64 first = base & ~0xfffull;
    // Rounds outward to whole pages: base 0x1ff800 with length 0x1000 gives first 0x1ff000 and end
    // 0x201000, two pages.
    const u64 end = (base + len + 0xfff) & ~0xfffull;
    if (end <= first)
        return;
    owned.push_back(std::make_unique<u8[]>(end - first)); // value-initialised: zeroed
    u8 *block = owned.back().get();
    for (u64 p = first; p < end; p += 0x1000)
        pages.emplace(p, block + (p - first)); // pages that exist keep their bytes
}

void memory::adopt(void *host, u64 len)
{
    u64 base = reinterpret_cast<u64>(host);
    EXPECT_EQ(base & 0xfff, 0u) << "adopted memory must be page-aligned";
    for (u64 off = 0; off < len; off += 0x1000)
        pages[base + off] = static_cast<u8 *>(host) + off;
}

bool memory::has(u64 addr) const { return pages.count(addr & ~0xfffull) != 0; }

u8 *memory::span(u64 addr, u64 len)
{
    auto it = pages.find(addr & ~0xfffull);
    if (it == pages.end())
        return nullptr;
    u8 *start = it->second + (addr & 0xfff);
    const u64 last = len ? (addr + len - 1) & ~0xfffull : addr & ~0xfffull;
    for (u64 p = (addr & ~0xfffull) + 0x1000; p <= last && p != 0; p += 0x1000) {
        auto next = pages.find(p);
        // Both terms count from addr, so the in-page offset cancels: for addr 0x1010 and p 0x2000,
        // start is host page + 0x10 and p - addr is 0xff0, which gives host page + 0x1000.
        if (next == pages.end() || next->second != start + (p - addr))
            return nullptr;
    }
    return start;
}

u8 *memory::byte(u64 addr)
{
    auto it = pages.find(addr & ~0xfffull);
    if (it == pages.end()) {
        ADD_FAILURE() << "access to unprimed physical address 0x" << std::hex << addr;
        static u8 sink;
        // Cleared on each stray access, so a value written to a missing page can't be read back
        // later.
        sink = 0;
        return &sink;
    }
    return it->second + (addr & 0xfff);
}

std::vector<u8> memory::snapshot(u64 addr, u64 len)
{
    std::vector<u8> out(len);
    for (u64 i = 0; i < len; i++)
        out[i] = *byte(addr + i);
    return out;
}

void memory::fill(u64 addr, u64 len, u8 value)
{
    for (u64 i = 0; i < len; i++)
        *byte(addr + i) = value;
}

void memory::put_bytes(u64 addr, const void *src, u64 len)
{
    for (u64 i = 0; i < len; i++)
        *byte(addr + i) = static_cast<const u8 *>(src)[i];
}

} // namespace fake

namespace {
template <class T> T load(u64 addr)
{
    fake::mem.reads++;
    T v{};
    // Assembles the value little-endian: bytes 0x34, 0x12 give 0x1234. store splits it the same
    // way.
    for (unsigned i = 0; i < sizeof(T); i++)
        v |= T(*fake::mem.byte(addr + i)) << (8 * i);
    return v;
}
template <class T> void store(u64 addr, T v)
{
    for (unsigned i = 0; i < sizeof(T); i++)
        *fake::mem.byte(addr + i) = u8(u64(v) >> (8 * i));
}
} // namespace

// Physical memory seam.
u8 phys_read8(u64 addr) { return load<u8>(addr); }
u16 phys_read16(u64 addr) { return load<u16>(addr); }
u32 phys_read32(u64 addr) { return load<u32>(addr); }
u64 phys_read64(u64 addr) { return load<u64>(addr); }
void phys_write32(u64 addr, u32 value) { store(addr, value); }
void phys_write64(u64 addr, u64 value) { store(addr, value); }
void phys_copy(u64 dst, u64 src, u64 len)
{
    // The temporary copy makes overlapping ranges come out as memmove would leave them.
    std::vector<u8> tmp = fake::mem.snapshot(src, len);
    for (u64 i = 0; i < len; i++)
        *fake::mem.byte(dst + i) = tmp[i];
}
void phys_zero(u64 addr, u64 len) { fake::mem.fill(addr, len, 0); }
void phys_read_bytes(u64 src, void *dst, u64 len)
{
    fake::mem.reads++;
    for (u64 i = 0; i < len; i++)
        static_cast<u8 *>(dst)[i] = *fake::mem.byte(src + i);
}
void phys_write_bytes(u64 dst, const void *src, u64 len) { fake::mem.put_bytes(dst, src, len); }

