// A relocatable x86-64 ELF object held in memory: sections, symbols and relocations, parsed with
// bounds checks and written back with the section header table last. The module tools use it to
// read compiled modules and to add symbols and record sections to them.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavon::modtools {

struct Section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t addralign = 1;
    uint64_t entsize = 0;
    uint64_t size = 0;      // for SHT_NOBITS; otherwise data.size()
    uint64_t file_offset = 0; // as read; recomputed on write
    std::vector<uint8_t> data;
};

struct Symbol {
    std::string name;
    uint8_t info = 0; // binding << 4 | type
    uint8_t other = 0;
    uint16_t shndx = 0;
    uint64_t value = 0;
    uint64_t size = 0;

    uint8_t binding() const { return info >> 4; }
    uint8_t type() const { return info & 0xf; }
};

struct Rela {
    uint64_t offset = 0;
    uint32_t sym = 0;
    uint32_t type = 0;
    int64_t addend = 0;
};

class ElfObject {
public:
    // Parses an ET_REL ELF64 little-endian x86-64 object. On failure returns nothing and sets
    // *error to what is wrong.
    static std::optional<ElfObject> parse(std::span<const uint8_t> bytes, std::string *error);

    std::vector<Section> sections;
    std::vector<Symbol> symbols; // index 0 is the null symbol; numbering as in the file
    uint16_t shstrndx = 0;

    // Index of the first section of that name, or -1.
    int find_section(const std::string &name) const;
    int symtab_index() const;
    // The RELA section applying to section `target`, or -1.
    int rela_for(int target) const;
    std::vector<Rela> relocations(int rela_section) const;
    void set_relocations(int rela_section, const std::vector<Rela> &relas);

    // Index of the named symbol (first match), or -1.
    int find_symbol(const std::string &name) const;
    // The section symbol of a section; added when the object has none.
    uint32_t section_symbol(int section);
    // A symbol appended; its index stays valid for relocations added before write().
    uint32_t add_symbol(const Symbol &sym);
    // A section appended (with a RELA section for it when relas is not empty); returns its index.
    int add_section(Section s, const std::vector<Rela> &relas = {});

    // Removes every section for which drop(section) is true, with the relocation sections that
    // apply to them and the symbols defined in them. Fails (false, *error set) when a kept
    // relocation refers to a dropped symbol.
    template <class Pred> bool remove_sections(Pred drop, std::string *error)
    {
        std::vector<bool> gone(sections.size(), false);
        for (size_t i = 1; i < sections.size(); i++)
            gone[i] = i != shstrndx && drop(sections[i]);
        for (size_t i = 1; i < sections.size(); i++)
            if (sections[i].type == 4 /* SHT_RELA */ && sections[i].info < sections.size() &&
                gone[sections[i].info])
                gone[i] = true;
        return remove_marked(gone, error);
    }

    // Serialises the object: symbol table with locals first, string tables rebuilt, section data
    // laid out in section order, the section header table last.
    std::vector<uint8_t> write() const;

    bool remove_marked(const std::vector<bool> &gone, std::string *error);

    // Reads a NUL-terminated string at `offset` of a section's data; empty when out of range.
    std::string string_at(int section, uint64_t offset) const;
};

// Reads a whole regular file of at most max_input_file_size bytes; anything else (a directory, a
// device, a larger file, a read error) gives nullopt and the reason in *error.
inline constexpr uint64_t max_input_file_size = uint64_t(1) << 30;
std::optional<std::vector<uint8_t>> read_file(const std::string &path, std::string *error);
bool write_file(const std::string &path, std::span<const uint8_t> bytes, std::string *error);

} // namespace kavon::modtools
