// The module post-processor, run on the linked module object before signing:
// - `__pfx_<name>` symbols on the 16-byte padding in front of every function the compiler listed
//   in __patchable_function_entries;
// - the global aliases init_module and cleanup_module at the routines .init.data and .exit.data
//   point at;
// - the site lists .retpoline_sites, .return_sites, .call_sites and .static_call_sites, found
//   through the relocations of the code;
// - the unwind tables .orc_unwind_ip, .orc_unwind and .orc_header, from the call-frame
//   information in .eh_frame;
// then .eh_frame and the debug sections are dropped, since the module file does not carry them.
#pragma once
#include "elf_object.h"

#include <cstddef>
#include <string>

namespace kavon::modtools {

struct PostprocessCounts {
    size_t prefixes = 0;
    size_t retpoline_sites = 0;
    size_t return_sites = 0;
    size_t call_sites = 0;
    size_t static_call_sites = 0;
    size_t orc_entries = 0;
};

bool postprocess(ElfObject &obj, PostprocessCounts *counts, std::string *error);

// The hash in .orc_header: SHA-1 of the text that describes orc_entry, so every module built
// against the same unwind-entry layout carries the same value.
std::array<uint8_t, 20> orc_header_hash();

} // namespace kavon::modtools
