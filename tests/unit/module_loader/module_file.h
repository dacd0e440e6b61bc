// A module file in a test: read from the build, its ELF part taken apart from the signature,
// sections found by name so that a test can patch one field and see what the loader says.
#pragma once
#include <kavon/elf64.h>
#include <kavon/module/records.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct module_file {
    std::vector<uint8_t> bytes;

    static module_file read(const std::string &path);
    // The ELF data alone (the signature, its record and the marker cut off).
    module_file unsigned_copy() const;

    elf::header &hdr() { return *reinterpret_cast<elf::header *>(bytes.data()); }
    elf::section_header &sec(unsigned i)
    {
        return reinterpret_cast<elf::section_header *>(bytes.data() + hdr().shoff)[i];
    }
    const char *secname(unsigned i)
    {
        return reinterpret_cast<const char *>(bytes.data() + sec(hdr().shstrndx).offset + sec(i).name);
    }
    unsigned find(const std::string &name);
    uint8_t *data(unsigned i) { return bytes.data() + sec(i).offset; }
    elf::symbol &sym(unsigned i) { return reinterpret_cast<elf::symbol *>(data(find(".symtab")))[i]; }
    unsigned find_symbol(const std::string &name);
    // Gives a section a new name: the name table moves to the end of the file with the new
    // name added.
    void rename_section(const std::string &name, const std::string &new_name);
    // Replaces the first occurrence of `from` inside a section by `to` (same length).
    void replace_in(const std::string &section, const std::string &from, const std::string &to);
    module_signature &sigrec()
    {
        return *reinterpret_cast<module_signature *>(bytes.data() + bytes.size() - 28 - 12);
    }
};
