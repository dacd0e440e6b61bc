// Sparse physical memory behind the decompressor's physical-memory seam (phys_mem.h), shared by
// the tests of the head and of the placement code. Only pages a test added exist; any other access
// fails the running test.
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
    void add_ram(u64 base, u64 len);
    // Host memory (page-aligned) that also serves as fake memory at its own address, for
    // records that code under test reaches both directly and through the seam.
    void adopt(void *host, u64 len);
    bool has(u64 addr) const;
    u8 *byte(u64 addr);
    std::vector<u8> snapshot(u64 addr, u64 len);
    void fill(u64 addr, u64 len, u8 value);
    void put_bytes(u64 addr, const void *src, u64 len);
    template <class T> void put(u64 addr, const T &value) { put_bytes(addr, &value, sizeof(T)); }
    unsigned long reads = 0; // seam reads, for tests that must show a table was never touched
};

extern memory mem;

} // namespace fake
