/*
 * Loads a module image into a byte vector and patches it there for tests. Lookups turn a name into
 * an index through the ELF headers inside that vector, and the edits use the index to reach the
 * bytes. Headers, section data and signature record are all views into `bytes`, so a reference
 * taken before the vector grows is dead afterwards.
 */
#include "module_file.h"

#include "sig_fixtures.h"

#include <gtest/gtest.h>

module_file module_file::read(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(bool(f)) << path;
    module_file m;
    m.bytes.assign(std::istreambuf_iterator<char>(f), {});
    return m;
}

module_file module_file::unsigned_copy() const
{
    module_file m = *this;
    size_t n = m.bytes.size();
    // The file ends in signature, 12-byte record, 28-byte marker. With a 200-byte signature, a
    // 1000-byte file is cut to 760.
    const module_signature &rec = *reinterpret_cast<const module_signature *>(m.bytes.data() + n - 40);
    size_t sig_len = kavon::module_abi::module_signature_sig_len(rec);
    m.bytes.resize(n - 40 - sig_len);
    return m;
}

unsigned module_file::find(const std::string &name)
{
    // ELF reserves section 0 as the null section, which leaves 0 free to mean "not found".
    for (unsigned i = 1; i < hdr().shnum; i++)
        if (name == secname(i))
            return i;
    ADD_FAILURE() << "no section " << name;
    return 0;
}

unsigned module_file::find_symbol(const std::string &name)
{
    unsigned symtab = find(".symtab");
    // A symbol table's link field holds the index of its string table.
    const char *strtab = reinterpret_cast<const char *>(data(sec(symtab).link));
    for (unsigned i = 1; i < sec(symtab).size / sizeof(elf::symbol); i++)
        if (name == strtab + sym(i).name)
            return i;
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

void module_file::replace_in(const std::string &section, const std::string &from, const std::string &to)
{
    ASSERT_EQ(from.size(), to.size());
    unsigned i = find(section);
    auto *b = reinterpret_cast<char *>(data(i));
    std::string s(b, sec(i).size);
    size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    memcpy(b + at, to.data(), to.size());
}

void module_file::rename_section(const std::string &name, const std::string &new_name)
{
    unsigned i = find(name);
    elf::section_header &strsec = sec(hdr().shstrndx);
    // Old names keep their offsets because the new one goes after them: a 100-byte table puts it
    // at 100.
    std::vector<uint8_t> table(data(hdr().shstrndx), data(hdr().shstrndx) + strsec.size);
    uint32_t at = uint32_t(table.size());
    table.insert(table.end(), new_name.begin(), new_name.end());
    table.push_back(0);
    uint64_t offset = bytes.size();
    bytes.insert(bytes.end(), table.begin(), table.end());
    // (bytes may have moved: take the headers again)
    sec(hdr().shstrndx).offset = offset;
    sec(hdr().shstrndx).size = table.size();
    sec(i).name = at;
}
