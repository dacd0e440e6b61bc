// Sparse physical memory behind the decompressor's physical-memory seam (phys_mem.h), the one
// fake of it for every test of code on that seam: field accesses and whole-area pointers
// (phys_ptr) see the same bytes. Only pages a test added exist; any other access fails the
// running test.
#pragma once
#include <kavon/ktl/types.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace fake {

// Sparse physical memory in 4 KiB pages; only pages added with add_ram or adopt exist.
struct memory {
    std::map<u64, u8 *> pages;
    std::vector<std::unique_ptr<u8[]>> owned;
    // The pages of [base, base + len) that don't exist yet are added zeroed, in one block, so
    // an area added at once can be reached through one pointer (span).
    void add_ram(u64 base, u64 len);
    // Host memory (page-aligned) that also serves as fake memory at its own address, for
    // records that code under test reaches both directly and through the seam.
    void adopt(void *host, u64 len);
    bool has(u64 addr) const;
    // [addr, addr + len) as one host pointer, or null when a page of it is missing or the
    // pages don't lie one after another in host memory.
    u8 *span(u64 addr, u64 len);
    u8 *byte(u64 addr);
    std::vector<u8> snapshot(u64 addr, u64 len);
    void fill(u64 addr, u64 len, u8 value);
    void put_bytes(u64 addr, const void *src, u64 len);
    template <class T> void put(u64 addr, const T &value) { put_bytes(addr, &value, sizeof(T)); }
    unsigned long reads = 0; // seam reads, for tests that must show a table was never touched
};

extern memory mem;

} // namespace fake
