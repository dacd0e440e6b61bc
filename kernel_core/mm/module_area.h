// Virtual area for loaded modules: [MODULES_VADDR, MODULES_END), in the top 2 GiB like the text,
// so 32-bit (PC32 and 32S) relocations between modules and the kernel core reach at every
// placement of the image. The image's virtual placement stays below MODULES_VADDR (the first
// 1 GiB of the top 2 GiB), as the boot path's randomisation range guarantees.
#pragma once
#include <kavon/ktl/types.h>

inline constexpr u64 MODULES_VADDR = 0xffffffffc0000000;
inline constexpr u64 MODULES_END = 0xffffffffff000000;

// Maps fresh zeroed pages (readable, writable, executable) and returns their address, or null.
void *module_alloc(size_t size);
// Unmaps and frees what module_alloc returned (the size must be the one asked for).
void module_memfree(void *addr, size_t size);

enum class module_prot : u8 {
    read_exec,  // text
    read_only,  // read-only data, not executable
    read_write, // data, not executable
};
// Sets the permissions of the pages of [addr, addr + size), page-aligned module memory, and
// flushes their translations. 0, or -EINVAL when the range is not page-aligned, leaves the module
// area or holds a page that is not mapped (nothing is changed then). Not executable needs EFER.NXE
// (the entry sets it when the processor has the bit); without it data stays executable.
int module_set_protection(void *addr, size_t size, module_prot prot);
