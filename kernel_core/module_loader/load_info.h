// What the load steps learn about one module file as they go. Internal to the loader.
#pragma once
#include "module_loader.h"

#include <kavon/elf64.h>

namespace kavon::modload {

// ELF values beyond those of <kavon/elf64.h>.
namespace elfv {
inline constexpr u32 sht_null = 0;
inline constexpr u32 sht_strtab = 3;
inline constexpr u32 sht_rel = 9;
inline constexpr u64 shf_write = 0x1;
inline constexpr u64 shf_execinstr = 0x4;
inline constexpr u16 shn_undef = 0;
inline constexpr u16 shn_livepatch = 0xff20;
inline constexpr u16 shn_abs = 0xfff1;
inline constexpr u16 shn_common = 0xfff2;
inline constexpr u8 stb_weak = 2;
inline constexpr u8 elfclass64 = 2;
inline constexpr u8 elfdata2lsb = 1;
inline constexpr u8 ev_current = 1;
} // namespace elfv

// A bounds-checked view of the module file: the only way the load steps reach its bytes.
class image_view {
public:
    image_view() = default;
    image_view(u8 *data, size_t len) : data_(data), len_(len) {}
    size_t size() const { return len_; }
    // count objects of T at offset, or null when any byte of them lies outside the image.
    template <class T> T *at(u64 offset, u64 count = 1) const
    {
        if (offset > len_ || count > (len_ - offset) / sizeof(T))
            return nullptr;
        return reinterpret_cast<T *>(data_ + offset);
    }
    u8 *data() const { return data_; }

private:
    u8 *data_ = nullptr;
    size_t len_ = 0;
};

struct load_info {
    u8 *image = nullptr;  // the file as handed over, freed by load_module
    size_t file_len = 0;  // its whole length
    size_t len = 0;       // the part the load steps read (the ELF data once a signature is found)
    image_view file;      // [0, len)
    elf::header *hdr = nullptr;
    elf::section_header *sechdrs = nullptr;
    const char *secstrings = nullptr;
    size_t secstrings_size = 0;
    bool sig_ok = false;
    const char *name = nullptr; // the "name" key, else the record's name once read
    unsigned sym_idx = 0, str_idx = 0, mod_idx = 0, vers_idx = 0, info_idx = 0, percpu_idx = 0;
    elf::symbol *symtab = nullptr;
    size_t num_syms = 0;
    const char *strtab = nullptr;
    size_t strtab_size = 0;
    // Layout: each region starts with its text; the text's size, and where read-only data ends.
    size_t core_text_size = 0, core_ro_size = 0, init_text_size = 0;

    // An address range lies in the module's text (core or init).
    bool in_text(const module_entry &m, u64 addr, u64 len) const;
    // An address range lies anywhere in the module's memory.
    bool in_module(const module_entry &m, u64 addr, u64 len) const;

    unsigned shnum() const { return hdr->shnum; }
    elf::section_header &sec(unsigned i) const { return sechdrs[i]; }
    // A section's name; every name offset was checked against the name table before use.
    const char *secname(unsigned i) const { return secstrings + sechdrs[i].name; }
    unsigned find_sec(const char *name) const;
    // Bytes of a section in the file (null for SHT_NOBITS or when empty).
    u8 *sec_file_data(unsigned i) const;
    // "key=value" strings of .modinfo, searched only within the section.
    const char *get_modinfo(const char *key) const;
    // Iterates values of a key: pass null first, then the previous result.
    const char *get_next_modinfo(const char *key, const char *prev) const;
    const char *name_or_missing() const
    {
        return name ? name : "(missing .modinfo section or name field)";
    }
};

} // namespace kavon::modload
