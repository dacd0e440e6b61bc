// The kernel core's export table as kavon-modcrc --export-table writes it, assembled.
#include "elf_object.h"
#include "version_crc.h"

#include <kavon/module/records.h>

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>

using namespace kavon::modtools;

// Compares the assembled table with the export list it was made from: every listed symbol needs
// one record and one CRC at the same index.
TEST(ExportTable, SortedTableParallelCrcsAndStrings)
{
    std::string error;
    auto bytes = read_file(MODFMT_EXPORT_TABLE, &error);
    ASSERT_TRUE(bytes) << error;
    auto obj = ElfObject::parse(*bytes, &error);
    ASSERT_TRUE(obj) << error;
    auto list_bytes = read_file(MODFMT_KERNEL_EXPORTS, &error);
    auto list = parse_export_list(std::string(list_bytes->begin(), list_bytes->end()), &error);
    ASSERT_TRUE(list) << error;

    int ks = obj->find_section("__ksymtab"), kc = obj->find_section("__kcrctab");
    ASSERT_GE(ks, 0);
    ASSERT_GE(kc, 0);
    ASSERT_EQ(obj->sections[ks].data.size(), list->size() * sizeof(kernel_symbol));
    ASSERT_EQ(obj->sections[kc].data.size(), list->size() * 4);

    std::vector<std::string> names;
    auto relas = obj->relocations(obj->rela_for(ks));
    // Relocations may be stored in any order. Sorted by offset, entries 3i, 3i + 1 and 3i + 2 are
    // the value, name and namespace fields of record i.
    std::sort(relas.begin(), relas.end(), [](const Rela &a, const Rela &b) { return a.offset < b.offset; });
    ASSERT_EQ(relas.size(), list->size() * 3);
    for (size_t i = 0; i < list->size(); i++) {
        const Rela &value = relas[3 * i], &name = relas[3 * i + 1], &ns = relas[3 * i + 2];
        EXPECT_EQ(value.type, uint32_t(R_X86_64_PC32));
        const auto &str = obj->symbols[name.sym];
        std::string n = obj->string_at(str.shndx, str.value + name.addend);
        EXPECT_EQ(obj->symbols[value.sym].name, n);
        const auto &nss = obj->symbols[ns.sym];
        // These exports have no namespace, so the third field must lead to an empty string.
        EXPECT_EQ(obj->string_at(nss.shndx, nss.value + ns.addend), "");
        names.push_back(n);
        uint32_t crc;
        std::memcpy(&crc, obj->sections[kc].data.data() + 4 * i, 4);
        // Looked up by name because the list needn't be in the order of the table.
        auto it = std::find_if(list->begin(), list->end(), [&](const ExportEntry &e) { return e.name == n; });
        ASSERT_NE(it, list->end()) << n;
        EXPECT_EQ(crc, it->crc) << n;
    }
    // The order must be plain byte order, as a binary search by name relies on it.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // "BUG_func" < "__SCT__cond_resched" < "_printk" < "kfree": upper case, "_", lower case.
    auto pos = [&](const char *n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // In ASCII "B" is 0x42, "_" is 0x5f and "k" is 0x6b. "__SCT__cond_resched" comes before
    // "_printk" because their second characters are 0x5f and 0x70.
    EXPECT_LT(pos("BUG_func"), pos("__SCT__cond_resched"));
    EXPECT_LT(pos("__SCT__cond_resched"), pos("_printk"));
    EXPECT_LT(pos("_printk"), pos("kfree"));
    EXPECT_NE(std::find(names.begin(), names.end(), "module_layout"), names.end());
    for (const char *label : {"__kavon_ksymtab_start", "__kavon_ksymtab_end", "__kavon_kcrctab_start"}) {
        int s = obj->find_symbol(label);
        ASSERT_GE(s, 0) << label;
        // Code in other object files can refer to these labels only if they are global.
        EXPECT_EQ(obj->symbols[s].binding(), STB_GLOBAL);
    }
}
