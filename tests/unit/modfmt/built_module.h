// A built module file read back for tests: its bytes, the ELF object before the signature, the
// checker's report, and the views tests ask of it (sections, relocations, .modinfo, versions).
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "elf_object.h"
#include "signature.h"
#include <kavon/module/records.h>

namespace kavon::modtools {

struct built_module {
    std::vector<uint8_t> file;
    ElfObject obj;
    CheckReport report;

    explicit built_module(const char *path)
    {
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
        LocatedSignature sig = locate_signature(file);
        std::string error;
        auto o = ElfObject::parse(std::span(file).first(sig.elf_size), &error);
        EXPECT_TRUE(o) << path << ": " << error;
        if (o)
            obj = *o;
        report = check_module(file);
    }
    const Section &section(const char *name) const
    {
        int i = obj.find_section(name);
        EXPECT_GE(i, 0) << name;
        static Section none;
        return i >= 0 ? obj.sections[size_t(i)] : none;
    }
    // offset -> relocation, for the relocations of section `name`
    std::map<uint64_t, Rela> relocs(const char *name) const
    {
        std::map<uint64_t, Rela> m;
        int target = obj.find_section(name);
        if (target >= 0)
            for (const Rela &r : obj.relocations(obj.rela_for(target)))
                m[r.offset] = r;
        return m;
    }
    // The string an absolute relocation at `offset` points to.
    std::string string_at(const std::map<uint64_t, Rela> &r, uint64_t offset) const
    {
        const Rela &rel = r.at(offset);
        const Symbol &s = obj.symbols[rel.sym];
        return obj.string_at(s.shndx, s.value + uint64_t(rel.addend));
    }
    std::map<std::string, std::string> modinfo() const
    {
        std::map<std::string, std::string> m;
        for (const auto &[k, v] : report.modinfo) {
            EXPECT_EQ(m.count(k), 0u) << "key " << k << " twice";
            m[k] = v;
        }
        return m;
    }
    // name -> CRC of its __versions record
    std::map<std::string, uint64_t> versions() const
    {
        std::map<std::string, uint64_t> m;
        const Section &s = section("__versions");
        for (size_t off = 0; off + sizeof(modversion_info) <= s.data.size(); off += sizeof(modversion_info)) {
            modversion_info v;
            std::memcpy(&v, s.data.data() + off, sizeof v);
            m[v.name] = v.crc;
        }
        return m;
    }
    std::string module_name() const
    {
        const Section &s = section(".gnu.linkonce.this_module");
        EXPECT_EQ(s.data.size(), sizeof(module));
        return reinterpret_cast<const char *>(s.data.data() + offsetof(module, name));
    }
};

} // namespace kavon::modtools
