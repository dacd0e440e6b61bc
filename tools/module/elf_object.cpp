/*
 * Turns a relocatable x86-64 ELF object into in-memory sections and symbols, lets them be edited,
 * and lays them out as a file again. Parsing does the bounds and index checks up front, and the
 * later steps index without repeating them. Relocations have no list of their own: they stay
 * encoded in their section's data and are decoded on demand. Sections, symbols and relocations
 * refer to each other by index, so appending keeps earlier indices valid while removal renumbers
 * them. Serialising works on a copy, where symbols are reordered and names and symbol entries are
 * encoded afresh.
 */
#include "elf_object.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include <sys/stat.h>

namespace kavon::modtools {
namespace {

// Copies a T out of the bytes, or returns false and leaves *out untouched when it does not fit
// entirely.
template <class T> bool read_at(std::span<const uint8_t> bytes, uint64_t offset, T *out)
{
    // The offset is tested first so that the subtraction cannot wrap. In a 100-byte file, offset
    // 40 leaves 60 bytes, too few for a 64-byte structure.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return false;
    // A copy rather than a cast, since an offset taken from the file need not be aligned for T.
    std::memcpy(out, bytes.data() + offset, sizeof(T));
    return true;
}

bool fits(std::span<const uint8_t> bytes, uint64_t offset, uint64_t size)
{
    // Comparing with what remains avoids the sum offset + size, which can wrap: 16 plus 2^64 - 8
    // would come out as 8 and look in range.
    return offset <= bytes.size() && size <= bytes.size() - offset;
}

// A string without a terminator ends at the end of the table, so a damaged table cannot cause a
// read past it.
std::string cstring(std::span<const uint8_t> table, uint64_t offset)
{
    if (offset >= table.size())
        return {};
    auto begin = table.begin() + offset;
    auto end = std::find(begin, table.end(), uint8_t(0));
    return std::string(begin, end);
}

// Appends the object's raw bytes in host order, so the little-endian output relies on a
// little-endian host.
template <class T> void append(std::vector<uint8_t> &out, const T &value)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// A string table under construction; equal strings share one entry.
class StringTable {
public:
    // The leading NUL makes offset 0 the empty string, which is what add() returns for an empty
    // name.
    StringTable() { data_.push_back(0); }
    // Returns the offset of s in the table. Adding "ab", "c" and "ab" again gives 1, 4 and 1.
    uint32_t add(const std::string &s)
    {
        if (s.empty())
            return 0;
        auto it = index_.find(s);
        if (it != index_.end())
            return it->second;
        uint32_t at = uint32_t(data_.size());
        data_.insert(data_.end(), s.begin(), s.end());
        data_.push_back(0);
        index_.emplace(s, at);
        return at;
    }
    const std::vector<uint8_t> &data() const { return data_; }

private:
    std::vector<uint8_t> data_;
    std::map<std::string, uint32_t> index_;
};

} // namespace

// Checks run from the file header to the section headers, then symbols, then relocations, each
// stage relying on the ones before. The object is returned only when all have passed.
std::optional<ElfObject> ElfObject::parse(std::span<const uint8_t> bytes, std::string *error)
{
    auto fail = [&](const std::string &why) -> std::optional<ElfObject> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    Elf64_Ehdr eh;
    if (!read_at(bytes, 0, &eh))
        return fail("file shorter than an ELF header");
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return fail("not an ELF file");
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
        return fail("not ELF64 little-endian");
    if (eh.e_type != ET_REL || eh.e_machine != EM_X86_64)
        return fail("not a relocatable x86-64 object");
    // The table is read below in steps of sizeof(Elf64_Shdr), so any other entry size would
    // misplace every header after the first.
    if (eh.e_shentsize != sizeof(Elf64_Shdr))
        return fail("unexpected section header size");
    // A count of zero is refused, which also turns away objects using extended section numbering,
    // where the real count is kept in section 0.
    if (eh.e_shnum == 0 || !fits(bytes, eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr)))
        return fail("section header table outside the file");
    if (eh.e_shstrndx == 0 || eh.e_shstrndx >= eh.e_shnum)
        return fail("bad section name table index");

    ElfObject obj;
    obj.shstrndx = eh.e_shstrndx;
    std::vector<Elf64_Shdr> headers(eh.e_shnum);
    // The result can be ignored because the whole table was found to lie inside the file above.
    for (size_t i = 0; i < headers.size(); i++)
        read_at(bytes, eh.e_shoff + i * sizeof(Elf64_Shdr), &headers[i]);
    // Each section's data is copied: sections of an object never share bytes, so together they
    // hold no more than the file, which bounds what the copies take.
    uint64_t data_total = 0;
    for (size_t i = 0; i < headers.size(); i++) {
        const auto &h = headers[i];
        // These two types occupy no file bytes, so their offset and size are not held against the
        // file's length.
        bool has_data = h.sh_type != SHT_NOBITS && h.sh_type != SHT_NULL;
        if (has_data && !fits(bytes, h.sh_offset, h.sh_size))
            return fail("section " + std::to_string(i) + " runs past the file");
        // With this check passed, a link can be used as an index into the sections without another
        // test.
        if (h.sh_link >= headers.size())
            return fail("section " + std::to_string(i) + " links outside the table");
        // Clearing the lowest set bit leaves zero only for a power of two or zero: 8 & 7 is 0, 12
        // & 11 is 8. An alignment of 0 therefore passes.
        if (h.sh_addralign & (h.sh_addralign - 1))
            return fail("section " + std::to_string(i) + " has an alignment that is not a power of two");
        // Each size added is at most the file's and the total is tested at every step, so the sum
        // cannot wrap.
        data_total += has_data ? h.sh_size : 0;
        if (data_total > bytes.size())
            return fail("sections overlap: together they are larger than the file");
    }
    const auto &names = headers[eh.e_shstrndx];
    // A string table counts as having data, so this test also guarantees that the loop above
    // checked its range before subspan() uses it.
    if (names.sh_type != SHT_STRTAB)
        return fail("section name table is not a string table");
    auto name_table = bytes.subspan(names.sh_offset, names.sh_size);

    // The null section is kept as element 0, so indices in the vector equal those in the file.
    for (const auto &h : headers) {
        Section s;
        s.name = cstring(name_table, h.sh_name);
        s.type = h.sh_type;
        s.flags = h.sh_flags;
        s.addr = h.sh_addr;
        s.link = h.sh_link;
        s.info = h.sh_info;
        s.addralign = h.sh_addralign;
        s.entsize = h.sh_entsize;
        s.size = h.sh_size;
        s.file_offset = h.sh_offset;
        if (h.sh_type != SHT_NOBITS && h.sh_type != SHT_NULL) {
            auto d = bytes.subspan(h.sh_offset, h.sh_size);
            s.data.assign(d.begin(), d.end());
        }
        obj.sections.push_back(std::move(s));
    }

    // Only the first symbol table is decoded into symbols.
    int symtab = obj.symtab_index();
    if (symtab >= 0) {
        const auto &st = obj.sections[symtab];
        if (st.data.size() % sizeof(Elf64_Sym) != 0)
            return fail("symbol table size is not a multiple of its entry size");
        // The writer replaces the linked section with the new names: a link to anything but a
        // separate string table would have it overwrite the symbols or other contents.
        if (st.link == unsigned(symtab) || obj.sections[st.link].type != SHT_STRTAB)
            return fail("symbol table does not link to a string table");
        const auto &strtab = obj.sections[st.link].data;
        size_t count = st.data.size() / sizeof(Elf64_Sym);
        for (size_t i = 0; i < count; i++) {
            Elf64_Sym es;
            std::memcpy(&es, st.data.data() + i * sizeof(es), sizeof(es));
            // Indices from SHN_LORESERVE up, such as those for absolute and common symbols, name
            // no section and are let through.
            if (es.st_shndx >= obj.sections.size() && es.st_shndx < SHN_LORESERVE)
                return fail("symbol " + std::to_string(i) + " has a bad section index");
            Symbol sym;
            sym.name = cstring(strtab, es.st_name);
            sym.info = es.st_info;
            sym.other = es.st_other;
            sym.shndx = es.st_shndx;
            sym.value = es.st_value;
            sym.size = es.st_size;
            obj.symbols.push_back(std::move(sym));
        }
    }
    // Element 0 must exist even without a symbol table: searches start at 1, and a relocation
    // without a symbol uses index 0.
    if (obj.symbols.empty())
        obj.symbols.push_back(Symbol{});
    // Runs after the symbols are loaded, because their count is the limit for each relocation's
    // symbol index.
    for (size_t i = 0; i < obj.sections.size(); i++) {
        const auto &s = obj.sections[i];
        if (s.type != SHT_RELA)
            continue;
        if (s.data.size() % sizeof(Elf64_Rela) != 0 || s.info >= obj.sections.size())
            return fail("relocation section " + s.name + " is malformed");
        // remove_marked() and write() use r.sym as an index into their renumbering tables without
        // a test, so a bad one has to be refused here.
        for (const auto &r : obj.relocations(int(i)))
            if (r.sym >= obj.symbols.size())
                return fail("relocation in " + s.name + " names a symbol outside the table");
    }
    return obj;
}

int ElfObject::find_section(const std::string &name) const
{
    for (size_t i = 0; i < sections.size(); i++)
        if (sections[i].name == name)
            return int(i);
    return -1;
}

int ElfObject::symtab_index() const
{
    for (size_t i = 0; i < sections.size(); i++)
        if (sections[i].type == SHT_SYMTAB)
            return int(i);
    return -1;
}

int ElfObject::rela_for(int target) const
{
    for (size_t i = 0; i < sections.size(); i++)
        if (sections[i].type == SHT_RELA && int(sections[i].info) == target)
            return int(i);
    return -1;
}

// A negative index gives an empty list, so the result of rela_for() can be passed in directly.
std::vector<Rela> ElfObject::relocations(int rela_section) const
{
    std::vector<Rela> out;
    if (rela_section < 0)
        return out;
    const auto &d = sections[rela_section].data;
    for (size_t off = 0; off + sizeof(Elf64_Rela) <= d.size(); off += sizeof(Elf64_Rela)) {
        Elf64_Rela r;
        std::memcpy(&r, d.data() + off, sizeof(r));
        // r_info holds the symbol in its upper 32 bits and the type in its lower 32: 0x500000002
        // is symbol 5, type 2.
        out.push_back({r.r_offset, uint32_t(ELF64_R_SYM(r.r_info)), uint32_t(ELF64_R_TYPE(r.r_info)),
                       r.r_addend});
    }
    return out;
}

// Replaces the section's whole contents. The index must be valid: unlike relocations(), there is
// no case for -1.
void ElfObject::set_relocations(int rela_section, const std::vector<Rela> &relas)
{
    auto &d = sections[rela_section].data;
    d.clear();
    for (const auto &r : relas) {
        Elf64_Rela er{r.offset, ELF64_R_INFO(uint64_t(r.sym), r.type), r.addend};
        append(d, er);
    }
    sections[rela_section].size = d.size();
}

int ElfObject::find_symbol(const std::string &name) const
{
    // Starts past the null symbol, so a search for an empty name cannot return it.
    for (size_t i = 1; i < symbols.size(); i++)
        if (symbols[i].name == name)
            return int(i);
    return -1;
}

// May grow the symbol vector, so references into it should not be held across the call. A new
// local symbol goes at the end, behind any globals; write() moves it forward.
uint32_t ElfObject::section_symbol(int section)
{
    for (size_t i = 1; i < symbols.size(); i++)
        if (symbols[i].type() == STT_SECTION && symbols[i].shndx == section)
            return uint32_t(i);
    Symbol s;
    s.info = ELF64_ST_INFO(STB_LOCAL, STT_SECTION);
    s.shndx = uint16_t(section);
    return add_symbol(s);
}

uint32_t ElfObject::add_symbol(const Symbol &sym)
{
    symbols.push_back(sym);
    return uint32_t(symbols.size() - 1);
}

// With 10 sections present, the new one gets index 10 and its relocations, if any, go in section
// 11. The symbol indices in relas must already be those of this object.
int ElfObject::add_section(Section s, const std::vector<Rela> &relas)
{
    if (s.type != SHT_NOBITS)
        s.size = s.data.size();
    sections.push_back(std::move(s));
    int index = int(sections.size() - 1);
    if (!relas.empty()) {
        Section r;
        // The name is read through the index because s has been moved from.
        r.name = ".rela" + sections[index].name;
        r.type = SHT_RELA;
        // Marks info as a section index, which here is the section being relocated.
        r.flags = SHF_INFO_LINK;
        r.link = uint32_t(symtab_index());
        r.info = uint32_t(index);
        r.addralign = 8;
        r.entsize = sizeof(Elf64_Rela);
        sections.push_back(std::move(r));
        // Done after the push, since set_relocations() finds the section by index; it also sets
        // the size.
        set_relocations(int(sections.size() - 1), relas);
    }
    return index;
}

// Takes one flag per section. The new lists are built aside and installed only after every check
// has passed, so a failure leaves the object as it was.
bool ElfObject::remove_marked(const std::vector<bool> &gone, std::string *error)
{
    std::vector<uint32_t> new_section(sections.size(), 0);
    uint32_t next = 0;
    // Kept sections close up in order: if section 2 of 0 to 4 goes, 3 becomes 2 and 4 becomes 3.
    for (size_t i = 0; i < sections.size(); i++)
        if (!gone[i])
            new_section[i] = next++;
    // -1 marks a symbol that goes; the signed 64-bit type leaves room for it beside any 32-bit
    // index.
    std::vector<int64_t> new_symbol(symbols.size(), -1);
    std::vector<Symbol> kept_symbols;
    for (size_t i = 0; i < symbols.size(); i++) {
        const auto &s = symbols[i];
        // Undefined symbols and those with reserved indices belong to no section, so they stay, as
        // does the null symbol.
        if (i != 0 && s.shndx != SHN_UNDEF && s.shndx < SHN_LORESERVE && gone[s.shndx])
            continue;
        new_symbol[i] = int64_t(kept_symbols.size());
        kept_symbols.push_back(s);
        if (s.shndx != SHN_UNDEF && s.shndx < SHN_LORESERVE)
            kept_symbols.back().shndx = uint16_t(new_section[s.shndx]);
    }
    std::vector<Section> kept;
    for (size_t i = 0; i < sections.size(); i++) {
        if (gone[i])
            continue;
        Section s = sections[i];
        if (s.type == SHT_RELA) {
            // Rewritten even when no relocation is dropped, because losing an earlier symbol
            // shifts the indices of those after it.
            std::vector<Rela> relas = relocations(int(i));
            for (auto &r : relas) {
                if (new_symbol[r.sym] < 0) {
                    if (error)
                        *error = "relocation in " + s.name + " refers to a removed section";
                    return false;
                }
                r.sym = uint32_t(new_symbol[r.sym]);
            }
            s.data.clear();
            for (const auto &r : relas) {
                Elf64_Rela er{r.offset, ELF64_R_INFO(uint64_t(r.sym), r.type), r.addend};
                append(s.data, er);
            }
            s.size = s.data.size();
        }
        // A link names a section whatever the type (0 where the type has none): it follows the
        // renumbering, and may not name a section that goes.
        if (s.link != 0) {
            if (gone[s.link]) {
                if (error)
                    *error = "section " + s.name + " links to a removed section";
                return false;
            }
            s.link = new_section[s.link];
        }
        // In other sections info is not a section index (in a symbol table it is the first
        // non-local symbol), so renumbering it there would corrupt it.
        if (s.type == SHT_RELA || (s.flags & SHF_INFO_LINK)) {
            if (s.info >= sections.size() || gone[s.info]) {
                if (error)
                    *error = "section " + s.name + " refers to a section outside the table or removed";
                return false;
            }
            s.info = new_section[s.info];
        }
        kept.push_back(std::move(s));
    }
    // remove_sections() never marks the name table, so its entry in the map is a real new index.
    shstrndx = uint16_t(new_section[shstrndx]);
    sections = std::move(kept);
    symbols = std::move(kept_symbols);
    return true;
}

std::string ElfObject::string_at(int section, uint64_t offset) const
{
    if (section < 0 || size_t(section) >= sections.size())
        return {};
    return cstring(sections[section].data, offset);
}

// The new symbol order exists only in the output: the object's own numbering is unchanged, so it
// can be edited and written again.
std::vector<uint8_t> ElfObject::write() const
{
    std::vector<Section> out = sections;

    // Symbol table: the null symbol, the locals, then the rest, in their original order.
    std::vector<uint32_t> order;
    // ELF requires local symbols to come before all others. If 1 and 3 are global and 2 is local,
    // the order is 2, 1, 3.
    for (uint32_t i = 1; i < symbols.size(); i++)
        if (symbols[i].binding() == STB_LOCAL)
            order.push_back(i);
    // One more than the number of locals, for the null symbol; in that example it is 2. The symbol
    // table's info field must hold this value.
    uint32_t first_global = uint32_t(order.size() + 1);
    for (uint32_t i = 1; i < symbols.size(); i++)
        if (symbols[i].binding() != STB_LOCAL)
            order.push_back(i);
    // Maps old index to new: in the same example 1 becomes 2, 2 becomes 1 and 3 stays. The null
    // symbol stays 0.
    std::vector<uint32_t> new_index(symbols.size(), 0);
    for (size_t k = 0; k < order.size(); k++)
        new_index[order[k]] = uint32_t(k + 1);

    int symtab = symtab_index();
    if (symtab >= 0) {
        StringTable strings;
        std::vector<uint8_t> table;
        append(table, Elf64_Sym{});
        for (uint32_t old : order) {
            const auto &s = symbols[old];
            Elf64_Sym es{};
            es.st_name = strings.add(s.name);
            es.st_info = s.info;
            es.st_other = s.other;
            es.st_shndx = s.shndx;
            es.st_value = s.value;
            es.st_size = s.size;
            append(table, es);
        }
        out[symtab].data = table;
        out[symtab].info = first_global;
        out[symtab].entsize = sizeof(Elf64_Sym);
        out[out[symtab].link].data = strings.data();
    }
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i].type != SHT_RELA)
            continue;
        std::vector<uint8_t> d;
        // Decoded from this object, which still has the old symbol indices, and encoded into the
        // copy with the new ones.
        for (auto r : relocations(int(i))) {
            Elf64_Rela er{r.offset, ELF64_R_INFO(uint64_t(new_index[r.sym]), r.type), r.addend};
            append(d, er);
        }
        out[i].data = d;
    }

    StringTable names;
    std::vector<uint32_t> name_offsets;
    for (const auto &s : out)
        name_offsets.push_back(names.add(s.name));
    out[shstrndx].data = names.data();

    // Leaves room for the file header, which is filled in last because it needs the section header
    // table's offset.
    std::vector<uint8_t> file(sizeof(Elf64_Ehdr), 0);
    std::vector<uint64_t> offsets(out.size(), 0);
    for (size_t i = 1; i < out.size(); i++) {
        auto &s = out[i];
        if (s.type == SHT_NOBITS) {
            // Records the current position but adds no bytes; the size stays as stored, since
            // there is no data to take it from.
            offsets[i] = file.size();
            continue;
        }
        // The data decides the size, which also picks up the tables rebuilt above.
        s.size = s.data.size();
        // The header keeps the section's alignment; its file offset needs no more than a page
        // (nothing maps an object file), which keeps the padding bounded whatever it says.
        uint64_t align = std::clamp<uint64_t>(s.addralign, 1, 4096);
        while (file.size() % align)
            file.push_back(0);
        offsets[i] = file.size();
        file.insert(file.end(), s.data.begin(), s.data.end());
    }
    // The section headers contain 64-bit fields, so their table starts on an 8-byte boundary.
    while (file.size() % 8)
        file.push_back(0);
    uint64_t shoff = file.size();
    for (size_t i = 0; i < out.size(); i++) {
        const auto &s = out[i];
        Elf64_Shdr h{};
        // Entry 0 is the null section header and stays all zeros.
        if (i != 0) {
            h.sh_name = name_offsets[i];
            h.sh_type = s.type;
            h.sh_flags = s.flags;
            h.sh_addr = s.addr;
            h.sh_offset = offsets[i];
            h.sh_size = s.size;
            h.sh_link = s.link;
            h.sh_info = s.info;
            h.sh_addralign = s.addralign;
            h.sh_entsize = s.entsize;
        }
        append(file, h);
    }

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
    eh.e_type = ET_REL;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_shoff = shoff;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = uint16_t(out.size());
    eh.e_shstrndx = shstrndx;
    std::memcpy(file.data(), &eh, sizeof(eh));
    return file;
}

std::optional<std::vector<uint8_t>> read_file(const std::string &path, std::string *error)
{
    auto fail = [&](const std::string &why) -> std::optional<std::vector<uint8_t>> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // Opened first and examined through the descriptor, so that what is checked is what is read.
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return fail(std::strerror(errno));
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        return fail(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    }
    // The size is tested before the buffer is allocated, so a huge file costs no memory.
    if (uint64_t(st.st_size) > max_input_file_size) {
        std::fclose(f);
        return fail("larger than " + std::to_string(max_input_file_size >> 20) + " MiB");
    }
    std::vector<uint8_t> bytes(size_t(st.st_size));
    // An empty file skips the read, as the vector's data() may then be null, and yields an empty
    // vector rather than nullopt.
    size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), f);
    // A file that shrank after fstat() gives a short count and is an error; bytes added since then
    // are not read.
    bool bad = got != bytes.size() || std::ferror(f);
    std::fclose(f);
    if (bad)
        return fail("read error");
    return bytes;
}

bool write_file(const std::string &path, std::span<const uint8_t> bytes, std::string *error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open leaves the stream in a failed state too, so this one test covers both opening
    // and writing.
    if (!out) {
        if (error)
            *error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace kavon::modtools
