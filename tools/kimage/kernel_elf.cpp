/*
 * Loads a linked x86-64 kernel executable into memory, decides whether its segments can be moved
 * into place one after another, and derives from it the size figures, relocation lists and reduced
 * image. parse fills a kernel_elf, which the later functions read without changing it.
 * check_segments has to succeed before measure, because measure relies on addresses at or above
 * the link address. The figures from measure in turn bound the sites that collect_relocations
 * accepts, and list_bytes turns the resulting lists into bytes. Failures come back as message
 * strings, with an empty string for success.
 */
#include "kernel_elf.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kimage {

namespace {

constexpr uint16_t shn_undef = 0;
constexpr uint16_t shn_abs = 0xfff1;

// Every read of the file goes through here: a declared offset and length are checked against
// what the file holds before a byte is copied.
class reader {
public:
    // Holds a reference, so the vector has to outlive the reader.
    explicit reader(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}
    template <class T> bool read(uint64_t offset, T &out) const
    {
        // Comparing against the bytes left, once the offset is known to be within the file, avoids
        // a sum that could wrap. In a 100-byte file, an 8-byte read at offset 96 fails because 8 >
        // 4.
        if (offset > bytes_.size() || sizeof(T) > bytes_.size() - offset)
            return false;
        // Copied rather than cast, because the offset need not be aligned for T.
        std::memcpy(&out, bytes_.data() + offset, sizeof(T));
        return true;
    }
    bool contains(uint64_t offset, uint64_t len) const
    {
        // An empty range that starts exactly at the end of the file counts as contained.
        return offset <= bytes_.size() && len <= bytes_.size() - offset;
    }

private:
    const std::vector<uint8_t> &bytes_;
};

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// True for addresses that shift when the kernel is relocated; memory linked low, such as at 0,
// gives false.
bool moves(uint64_t address) { return address >= kernel_mapping; }

// Offset from the output of the byte the kernel core has at a virtual address, through the
// loadable segment holding it.
std::optional<uint64_t> output_offset(const kernel_elf &k, uint64_t vaddr)
{
    // Uses the memory size, so an address in the zero-filled tail of a segment resolves too. With
    // vaddr 0xffffffff81000000 and paddr 0x1000000, address 0xffffffff81002000 gives 0x1002000 -
    // 0x1000000 = 0x2000. A segment linked at virtual 0 works the same way, through its physical
    // address.
    for (const auto &ph : k.phdrs)
        if (ph.type == elf::pt_load && vaddr >= ph.vaddr && vaddr - ph.vaddr < ph.memsz)
            return ph.paddr + (vaddr - ph.vaddr) - link_address;
    return std::nullopt;
}

} // namespace

std::string parse(std::vector<uint8_t> bytes, kernel_elf &out)
{
    out = kernel_elf{};
    // The bytes move into the result before the reader is made, so the reader refers to the vector
    // that stays.
    out.bytes = std::move(bytes);
    reader r(out.bytes);
    elf::header &h = out.header;
    if (!r.read(0, h) || std::memcmp(h.ident, elf::magic, 4) != 0)
        return "not an ELF file";
    if (h.ident[4] != elf::class64 || h.ident[5] != elf::data_lsb || h.machine != elf::em_x86_64 ||
        h.type != elf::et_exec)
        return "not an x86-64 ELF64 little-endian executable";
    // The table is read below with a stride of the structure's size, so a different entry size
    // would misplace every entry after the first.
    if (h.phnum == 0 || h.phentsize != sizeof(elf::program_header))
        return "no program headers";
    for (uint32_t i = 0; i < h.phnum; ++i) {
        elf::program_header ph;
        if (!r.read(h.phoff + uint64_t{i} * sizeof(ph), ph))
            return "program header table outside the file";
        // These two segment types are the ones stripped_image copies from the file, and it relies
        // on this check for its source ranges.
        if ((ph.type == elf::pt_load || ph.type == elf::pt_note) && !r.contains(ph.offset, ph.filesz))
            return (ph.type == elf::pt_load ? "loadable segment " : "note segment ") + std::to_string(i) +
                   " outside the file";
        out.phdrs.push_back(ph);
    }
    // Without section headers the list stays empty: measure then falls back to the end of the
    // loaded bytes, and collect_relocations reports a missing symbol table.
    if (h.shnum != 0) {
        if (h.shentsize != sizeof(elf::section_header))
            return "unexpected section header size";
        for (uint32_t i = 0; i < h.shnum; ++i) {
            elf::section_header sh;
            if (!r.read(h.shoff + uint64_t{i} * sizeof(sh), sh))
                return "section header table outside the file";
            // NOBITS sections occupy no file bytes, so their size says nothing about the file's
            // extent.
            if (sh.type != elf::sht_nobits && !r.contains(sh.offset, sh.size))
                return "section " + std::to_string(i) + " outside the file";
            out.sections.push_back(sh);
        }
    }
    return {};
}

std::string check_segments(const kernel_elf &k)
{
    std::vector<const elf::program_header *> loads;
    for (const auto &ph : k.phdrs)
        if (ph.type == elf::pt_load)
            loads.push_back(&ph);
    if (loads.empty())
        return "no loadable segment";
    for (size_t i = 0; i < loads.size(); ++i) {
        const auto &ph = *loads[i];
        // Counts loadable segments alone, whereas the number in parse's message is the index in
        // the whole program header table.
        std::string which = "loadable segment " + std::to_string(i);
        // The mask is 2 MiB - 1: 0x200000 leaves 0 and passes, 0x1000 leaves 0x1000 and is
        // refused.
        if ((static_cast<uint32_t>(ph.align) & 0x1fffff) != 0)
            return which + ": alignment " + hex(ph.align) + " is not a multiple of 2 MiB";
        // Has to precede the subtraction below, which would wrap for a lower address.
        if (ph.paddr < link_address)
            return which + ": physical address " + hex(ph.paddr) + " below the link address";
        if (ph.filesz > ph.memsz)
            return which + ": file size larger than memory size";
        // A physical address of 0x1200000 gives destination 0x200000, so the segment's file offset
        // must be 0x200000 or more.
        uint64_t dest = ph.paddr - link_address;
        if (dest > ph.offset)
            return which + ": destination " + hex(dest) + " above its file offset " + hex(ph.offset);
        // Ascending, non-overlapping memory and destinations at or below the file offsets
        // together mean that moving in header order never overwrites a segment still to move.
        if (i > 0 && ph.paddr < loads[i - 1]->paddr + loads[i - 1]->memsz)
            return which + ": not above the previous segment";
    }
    const auto &first = *loads.front();
    if (first.paddr != link_address)
        return "the first loadable segment is not at the link address " + hex(link_address);
    bool entry_inside = false;
    // The entry is compared with physical addresses, and with the file size so that it cannot fall
    // in the zero-filled tail.
    for (const auto *ph : loads)
        if (k.header.entry >= ph->paddr && k.header.entry - ph->paddr < ph->filesz)
            entry_inside = true;
    if (!entry_inside)
        return "entry point " + hex(k.header.entry) + " outside the loaded bytes";
    return {};
}

std::string measure(const kernel_elf &k, figures &out)
{
    // Cannot wrap after check_segments, which places the entry inside a segment at or above the
    // link address.
    out = figures{k.header.entry - link_address, 0, 0};
    uint64_t file_end = 0;
    for (const auto &ph : k.phdrs) {
        if (ph.type != elf::pt_load)
            continue;
        // A segment at 0x1200000 with memory size 0x300000 ends at offset 0x500000.
        out.footprint = std::max(out.footprint, ph.paddr + ph.memsz - link_address);
        file_end = std::max(file_end, ph.paddr + ph.filesz - link_address);
    }
    // The window ends where the zero-initialised data starts: the lowest allocated NOBITS
    // section in the kernel mapping, or, without one, the end of the loaded bytes.
    std::optional<uint64_t> bss;
    for (const auto &sh : k.sections) {
        if (sh.type != elf::sht_nobits || !(sh.flags & elf::shf_alloc) || sh.size == 0 ||
            !moves(sh.addr))
            continue;
        // Sections come in any order, so the lowest offset is kept; one that no loadable segment
        // covers is passed over.
        if (auto off = output_offset(k, sh.addr); off && (!bss || *off < *bss))
            bss = off;
    }
    out.relocation_window = bss ? *bss : file_end;
    // The window limit keeps list entries within 32 bits: they start at 0x81000000, and 0x81000000
    // + 0x7effffff is 0xffffffff, the last value before a wrap.
    if (out.footprint > 0xffffffff || out.relocation_window >= 0x7f000000)
        return "kernel image too large: footprint " + hex(out.footprint);
    return {};
}

std::string collect_relocations(const kernel_elf &k, const figures &f, relocation_lists &out)
{
    out = relocation_lists{};
    reader r(k.bytes);
    const elf::section_header *symtab = nullptr;
    for (const auto &sh : k.sections)
        if (sh.type == elf::sht_symtab)
            symtab = &sh;
    if (!symtab)
        return "no symbol table: link the kernel core with --emit-relocs and keep its symbols";

    // Set just for relocation sections that apply to allocated sections, so a file with
    // relocations for debug data alone still fails at the end.
    bool any_rela = false;
    for (size_t s = 0; s < k.sections.size(); ++s) {
        const auto &rs = k.sections[s];
        if (rs.type != elf::sht_rela)
            continue;
        if (rs.info >= k.sections.size())
            return "relocation section " + std::to_string(s) + " names no section";
        const auto &target = k.sections[rs.info];
        if (!(target.flags & elf::shf_alloc))
            continue; // debug information and the like: never loaded
        any_rela = true;
        if (rs.entsize != sizeof(elf::rela))
            return "relocation section " + std::to_string(s) + " has entries of the wrong size";
        for (uint64_t i = 0; i < rs.size / sizeof(elf::rela); ++i) {
            elf::rela rel;
            if (!r.read(rs.offset + i * sizeof(rel), rel))
                return "relocation outside the file";
            uint32_t type = elf::rela_type(rel.info);
            if (type == elf::r_x86_64_none)
                continue;
            uint32_t sym_index = elf::rela_symbol(rel.info);
            elf::symbol sym;
            if (sym_index * sizeof(sym) >= symtab->size ||
                !r.read(symtab->offset + uint64_t{sym_index} * sizeof(sym), sym))
                return "relocation names a symbol outside the symbol table";
            // A symbol moves with the kernel when it lives in the kernel mapping; absolute and
            // undefined (weak) symbols and the per-CPU template (linked at 0) stay put.
            bool target_moves = false;
            // Indices from 0xff00 up are reserved by ELF and name no real section, so they must
            // not be used to index the section list.
            if (sym.shndx != shn_undef && sym.shndx != shn_abs && sym.shndx < 0xff00) {
                if (sym.shndx >= k.sections.size())
                    return "symbol in a section that does not exist";
                target_moves = moves(k.sections[sym.shndx].addr);
            }
            // In an executable the relocation offset is a virtual address, so it can be tested
            // directly.
            bool site_moves = moves(rel.offset);
            std::string where = "site " + hex(rel.offset);
            std::vector<uint32_t> *list = nullptr;
            uint64_t width = 4;
            switch (type) {
            case elf::r_x86_64_64:
                // An absolute address needs correcting whenever its target moves, whether or not
                // the place holding it does.
                if (target_moves)
                    list = &out.add64, width = 8;
                break;
            case elf::r_x86_64_32:
            case elf::r_x86_64_32s:
                if (target_moves)
                    list = &out.add32;
                break;
            case elf::r_x86_64_pc32:
            case elf::r_x86_64_plt32:
                // When both ends move, the distance between them is unchanged. When just the site
                // moves up by 0x200000, the distance to a fixed target shrinks by 0x200000, so the
                // move has to be subtracted.
                if (site_moves && !target_moves)
                    list = &out.inverse32;
                else if (!site_moves && target_moves)
                    return where + ": PC-relative reference from fixed memory to the moving kernel";
                break;
            case elf::r_x86_64_pc64:
                if (site_moves != target_moves)
                    return where + ": 64-bit PC-relative reference between fixed and moving memory";
                break;
            default:
                // Refused rather than skipped, since a skipped type could leave a stale address in
                // the running kernel.
                return where + ": relocation type " + std::to_string(type) + " cannot be applied at boot";
            }
            if (!list)
                continue;
            auto off = output_offset(k, rel.offset);
            if (!off)
                return where + ": outside every loadable segment";
            if (*off > f.relocation_window || *off + width > f.footprint)
                return where + ": outside the relocation window (offset " + hex(*off) + ", window " +
                       hex(f.relocation_window) + ")";
            // Keeps the low 32 bits of the site's address in the text mapping: offset 0x2000
            // becomes 0x81002000. This holds for sites linked at low addresses too, because the
            // offset comes from their place in the output.
            list->push_back(static_cast<uint32_t>(text_virtual + *off));
        }
    }
    if (!any_rela)
        return "no relocation sections: link the kernel core with --emit-relocs";
    // A site listed twice would be adjusted twice, so duplicates are dropped after sorting.
    for (auto *list : {&out.add64, &out.inverse32, &out.add32}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    return {};
}

std::vector<uint8_t> stripped_image(const kernel_elf &k)
{
    elf::header h = k.header;
    h.shoff = 0;
    h.shnum = 0;
    h.shstrndx = 0;
    h.shentsize = 0;
    // The output must reach past both the program header table and the last copied segment,
    // whichever ends later.
    uint64_t end = h.phoff + uint64_t{h.phnum} * sizeof(elf::program_header);
    for (const auto &ph : k.phdrs)
        if (ph.type == elf::pt_load || ph.type == elf::pt_note)
            end = std::max(end, ph.offset + ph.filesz);
    // Zero-filled, so gaps between the copied ranges carry nothing over from the input.
    std::vector<uint8_t> out(end, 0);
    std::memcpy(out.data(), &h, sizeof(h));
    std::memcpy(out.data() + h.phoff, k.phdrs.data(), k.phdrs.size() * sizeof(elf::program_header));
    for (const auto &ph : k.phdrs)
        if (ph.type == elf::pt_load || ph.type == elf::pt_note)
            std::memcpy(out.data() + ph.offset, k.bytes.data() + ph.offset, ph.filesz);
    return out;
}

std::vector<uint8_t> list_bytes(const relocation_lists &lists)
{
    std::vector<uint8_t> out;
    // Writes little-endian whatever the host: 0x81002000 becomes 00 20 00 81.
    auto word = [&](uint32_t w) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    };
    // Entries are at least 0x81000000, so a zero cannot be mistaken for one. Read from the end,
    // each zero closes the list just walked; three empty lists give 12 zero bytes.
    word(0);
    for (uint32_t e : lists.add64)
        word(e);
    word(0);
    for (uint32_t e : lists.inverse32)
        word(e);
    word(0);
    for (uint32_t e : lists.add32)
        word(e);
    return out;
}

} // namespace kimage
