/*
 * Flattens a linked little-endian ELF file, 32-bit or 64-bit, into the bytes it loads from address
 * 0, the end of its memory and its defined symbols. The headers are first reduced to records
 * common to both classes, so the class matters again only for the symbol entries. Segments are
 * laid out before symbol tables are read. The returned string is empty on success and otherwise
 * gives the reason; the output is reset at the start and may be partly filled after a failure.
 */
#include "elf_file.h"

#include <kavon/elf64.h>

#include <cstring>

namespace image {

namespace {

// ELF-32 records (System V ABI, ELF-32 object file format).
struct __attribute__((packed)) header32 {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
// These records are copied straight from file bytes, so a change in size or field position would
// misread every 32-bit file.
static_assert(sizeof(header32) == 52);
static_assert(__builtin_offsetof(header32, phoff) == 28);
static_assert(__builtin_offsetof(header32, shnum) == 48);

struct __attribute__((packed)) program_header32 {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(program_header32) == 32);

struct __attribute__((packed)) section_header32 {
    uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
static_assert(sizeof(section_header32) == 40);

// The field order differs from ELF-64, where info, other and shndx come before value and size, so
// the two classes need separate records.
struct __attribute__((packed)) symbol32 {
    uint32_t name, value, size;
    uint8_t info, other;
    uint16_t shndx;
};
static_assert(sizeof(symbol32) == 16);

// Both classes reduced to what the builder reads.
struct segment {
    uint32_t type;
    uint64_t offset, vaddr, filesz, memsz;
};
struct section {
    uint32_t type, link;
    uint64_t offset, size;
};
struct symbol {
    uint32_t name;
    uint16_t shndx;
    uint64_t value;
};

// Bounds-checked access to the file. It keeps a reference, so the vector must outlive the reader.
class reader {
public:
    explicit reader(const std::vector<uint8_t> &b) : b_(b) {}
    template <class T> bool read(uint64_t off, T &out) const
    {
        // Comparing with the bytes left avoids adding to off, which could wrap. In a 100-byte
        // file, 8 bytes at offset 96 fail because only 4 remain.
        if (off > b_.size() || sizeof(T) > b_.size() - off)
            return false;
        std::memcpy(&out, b_.data() + off, sizeof(T));
        return true;
    }
    bool contains(uint64_t off, uint64_t len) const { return off <= b_.size() && len <= b_.size() - off; }

private:
    const std::vector<uint8_t> &b_;
};

constexpr uint64_t max_piece_size = 0x40000000; // far beyond any image; bounds a bad file

} // namespace

std::string read_linked_piece(const std::vector<uint8_t> &file, linked_piece &out)
{
    out = linked_piece{};
    reader r(file);
    uint8_t ident[16];
    if (!r.read(0, ident) || std::memcmp(ident, elf::magic, 4) != 0)
        return "not an ELF file";
    if (ident[5] != elf::data_lsb)
        return "not a little-endian ELF file";
    bool is64 = ident[4] == elf::class64;
    // Class 1 is ELF-32.
    if (!is64 && ident[4] != 1)
        return "unknown ELF class";

    std::vector<segment> segments;
    std::vector<section> sections;
    uint64_t phoff, shoff;
    uint32_t phnum, shnum;
    if (is64) {
        elf::header h;
        if (!r.read(0, h))
            return "truncated ELF header";
        phoff = h.phoff, shoff = h.shoff, phnum = h.phnum, shnum = h.shnum;
    } else {
        header32 h;
        if (!r.read(0, h))
            return "truncated ELF header";
        phoff = h.phoff, shoff = h.shoff, phnum = h.phnum, shnum = h.shnum;
    }
    for (uint32_t i = 0; i < phnum; ++i) {
        segment s;
        if (is64) {
            elf::program_header p;
            if (!r.read(phoff + uint64_t{i} * sizeof(p), p))
                return "program header table outside the file";
            s = {p.type, p.offset, p.vaddr, p.filesz, p.memsz};
        } else {
            program_header32 p;
            if (!r.read(phoff + uint64_t{i} * sizeof(p), p))
                return "program header table outside the file";
            s = {p.type, p.offset, p.vaddr, p.filesz, p.memsz};
        }
        segments.push_back(s);
    }
    for (uint32_t i = 0; i < shnum; ++i) {
        section s;
        if (is64) {
            elf::section_header h;
            if (!r.read(shoff + uint64_t{i} * sizeof(h), h))
                return "section header table outside the file";
            s = {h.type, h.link, h.offset, h.size};
        } else {
            section_header32 h;
            if (!r.read(shoff + uint64_t{i} * sizeof(h), h))
                return "section header table outside the file";
            s = {h.type, h.link, h.offset, h.size};
        }
        sections.push_back(s);
    }

    for (const auto &s : segments) {
        if (s.type != elf::pt_load || s.memsz == 0)
            continue;
        // vaddr is bounded before it is subtracted, so the last test cannot wrap: a vaddr of
        // 0x3ffff000 leaves room for a memsz of 0x1000. As filesz is at most memsz, the resize
        // below is bounded too.
        if (s.filesz > s.memsz || s.vaddr > max_piece_size || s.memsz > max_piece_size - s.vaddr)
            return "loadable segment not in the piece's address range from 0";
        if (!r.contains(s.offset, s.filesz))
            return "loadable segment outside the file";
        if (s.filesz) {
            // The buffer only grows, so segments may come in any order, and gaps are filled with
            // zeros. Segments of 0x100 bytes at 0 and 0x80 at 0x200 give 0x280 bytes, with
            // 0x100..0x1ff zero.
            if (out.bytes.size() < s.vaddr + s.filesz)
                out.bytes.resize(s.vaddr + s.filesz);
            std::memcpy(out.bytes.data() + s.vaddr, file.data() + s.offset, s.filesz);
        }
        // Counts memsz, not filesz, so zero-initialised data at the end raises memory_end beyond
        // bytes.size().
        out.memory_end = std::max(out.memory_end, s.vaddr + s.memsz);
    }
    if (out.bytes.empty())
        return "no loadable bytes";

    for (const auto &s : sections) {
        if (s.type != elf::sht_symtab)
            continue;
        // The link is an index taken from the file, so it is checked before it selects a section.
        if (s.link >= sections.size())
            return "symbol table without a string table";
        const section &strtab = sections[s.link];
        if (!r.contains(s.offset, s.size) || !r.contains(strtab.offset, strtab.size))
            return "symbol table outside the file";
        uint64_t entsize = is64 ? sizeof(elf::symbol) : sizeof(symbol32);
        // Entry 0 is the reserved null symbol and is skipped, and a partial entry at the end is
        // ignored: a size of 50 with 16-byte entries visits offsets 16 and 32.
        for (uint64_t off = entsize; off + entsize <= s.size; off += entsize) {
            symbol sym;
            if (is64) {
                elf::symbol e{};
                // The result needs no check: the whole table was found inside the file, and the
                // loop keeps each entry inside the table.
                r.read(s.offset + off, e);
                sym = {e.name, e.shndx, e.value};
            } else {
                symbol32 e{};
                r.read(s.offset + off, e);
                sym = {e.name, e.shndx, e.value};
            }
            // Section index 0 marks an undefined symbol. The name test also keeps the subtraction
            // below from wrapping.
            if (sym.shndx == 0 || sym.name >= strtab.size)
                continue;
            const char *name = reinterpret_cast<const char *>(file.data() + strtab.offset + sym.name);
            size_t len = strnlen(name, strtab.size - sym.name);
            // strnlen returns the full limit when no terminator lies within the string table; such
            // names are dropped, as are empty ones.
            if (len == strtab.size - sym.name || len == 0)
                continue;
            out.symbols.emplace(std::string(name, len), sym.value);
        }
    }
    return {};
}

} // namespace image
