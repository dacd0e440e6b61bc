/*
 * Checks the assembly source generated for a module from three inputs: what its object imports and
 * exports, what its lists allow, and what the kernel exports. The helpers build small versions of
 * these inputs, and each test changes one of them and then searches the generated text, or the
 * error when generation has to be refused. Only text is compared here; nothing is assembled. The
 * expected strings therefore depend on the exact directives and white space the generator writes.
 */
#include "modversions.h"

#include <gtest/gtest.h>

using namespace kavon::modtools;

namespace {

// Parses an export list written in the test, one name and its declaration per line. A mistake in
// the text is recorded as a failure and gives an empty list.
std::vector<ExportEntry> list(const char *text)
{
    std::string error;
    auto l = parse_export_list(text, &error);
    EXPECT_TRUE(l) << error;
    return l ? *l : std::vector<ExportEntry>{};
}

// A consistent starting point: every declared import is also exported by the kernel list. jiffies
// is exported but deliberately not declared, which the refusal test uses.
ModuleOptions options()
{
    ModuleOptions o;
    o.name = "sample";
    o.vermagic = "1.0-test SMP preempt mod_unload modversions ";
    o.release = "1.0-test";
    o.imports = {"kfree", "_printk", "__fentry__"};
    o.exporters = list("module_layout @module_layout\nkfree void(const void*)\n_printk int(const char*,...)\n"
                       "__fentry__ void(void)\njiffies volatile unsigned long\n");
    return o;
}

// The exported names are also entered as defined globals, since a module can only export what it
// defines.
ModuleFacts facts(std::vector<std::string> undefined, std::vector<std::string> exports = {})
{
    ModuleFacts f;
    f.undefined = std::move(undefined);
    f.export_names = exports;
    f.defined_globals = exports;
    return f;
}

// The __versions part of a generated source: the names, in order.
std::vector<std::string> version_names(const std::string &src)
{
    std::vector<std::string> names;
    // The search is bounded by the next .section directive, so strings of later sections are not
    // taken for version records. The step of 8 is the length of the text .ascii and its opening
    // quote, which leaves the position on the first character of the name.
    size_t at = src.find("__versions");
    size_t end = src.find(".section", at + 1);
    while ((at = src.find(".ascii \"", at)) != std::string::npos && at < end) {
        at += 8;
        names.push_back(src.substr(at, src.find('"', at) - at));
    }
    return names;
}

} // namespace

TEST(ModVersions, VersionRecordsEndWithModuleLayout)
{
    std::string error;
    // __this_module is undefined in the object too but gets no version record, since it is
    // supplied by the generated source and not by the kernel.
    auto src = generate_module_source(facts({"__fentry__", "_printk", "kfree", "__this_module"}), options(), &error);
    ASSERT_TRUE(src) << error;
    EXPECT_EQ(version_names(*src), (std::vector<std::string>{"__fentry__", "_printk", "kfree", "module_layout"}));
    char crc[16];
    // The expected CRC is computed from the declaration alone, without the name, and written with
    // all eight digits, so leading zeros count.
    std::snprintf(crc, sizeof crc, "0x%08x", version_crc("void(const void*)"));
    EXPECT_NE(src->find(std::string(".quad ") + crc + "\n\t.ascii \"kfree\""), std::string::npos);
    for (const char *key : {"name=sample", "vermagic=1.0-test SMP preempt mod_unload modversions ", "intree=Y",
                            "retpoline=Y", "depends="})
        EXPECT_NE(src->find(std::string(".asciz \"") + key + "\""), std::string::npos) << key;
}

TEST(ModVersions, RefusesImportsOutsideTheDeclaredList)
{
    struct Case {
        std::vector<std::string> undefined;
        const char *message;
    } cases[] = {
        {{"kfree", "jiffies"}, "imports 'jiffies', which is not in its import list"},
        {{"kfree", "kmalloc"}, "imports 'kmalloc', which is not in its import list"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(generate_module_source(facts(c.undefined), options(), &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // Declared but exported by nothing it is built against.
    ModuleOptions o = options();
    // Now kmalloc passes the import list and fails at the next step, the search for an exporter.
    o.imports.push_back("kmalloc");
    std::string error;
    EXPECT_FALSE(generate_module_source(facts({"kmalloc"}), o, &error));
    EXPECT_NE(error.find("which nothing it is built against exports"), std::string::npos) << error;
}

TEST(ModVersions, AnotherBuildsLayoutCrc)
{
    ModuleOptions o = options();
    // A given layout CRC takes precedence over the module_layout entry that options() still has in
    // its exporter list.
    o.layout_crc = 0x0ce19ca8;
    std::string error;
    auto src = generate_module_source(facts({}), o, &error);
    ASSERT_TRUE(src) << error;
    EXPECT_NE(src->find(".quad 0x0ce19ca8\n\t.ascii \"module_layout\""), std::string::npos);
    // With neither a given CRC nor a module_layout entry there is nothing to put in the last
    // record, so generation has to fail even for a module without imports.
    o.layout_crc.reset();
    o.exporters = list("kfree void(const void*)\n");
    EXPECT_FALSE(generate_module_source(facts({}), o, &error));
    EXPECT_NE(error.find("module_layout"), std::string::npos);
}

TEST(ModVersions, ExportTableSortedStringsInDefinitionOrder)
{
    auto exports = list("zeta int(void)\nalpha int(void)\n_mid int(void)\nAlpha int(void)\n");
    std::string src = export_tables_source(exports, false);
    auto pos = [&](const std::string &needle) { return src.find(needle); };
    // Strings: definition order, each followed by an empty namespace string.
    EXPECT_LT(pos(".asciz \"zeta\""), pos(".asciz \"alpha\""));
    EXPECT_LT(pos(".asciz \"alpha\""), pos(".asciz \"_mid\""));
    EXPECT_NE(pos(".asciz \"zeta\"\n.Lksym_ns_0:\n\t.asciz \"\""), std::string::npos);
    // Table and CRCs: byte order, "A" < "_" < "a".
    size_t table = pos("__ksymtab,");
    std::vector<std::string> order = {"Alpha", "_mid", "alpha", "zeta"};
    size_t last = table;
    // Each search starts at the table and has to end behind the previous hit, which checks the
    // order without fixing the text between the entries.
    for (const auto &n : order) {
        size_t at = src.find("\t.long " + n + " - .", table);
        EXPECT_GT(at, last) << n;
        last = at;
    }
    size_t crcs = pos("__kcrctab,");
    last = crcs;
    for (const auto &n : order) {
        // CRC values do not show whose they are, so the name in the comment beside each one is
        // used to check that this table has the same order.
        size_t at = src.find("/* " + n + " */", crcs);
        EXPECT_GT(at, last) << n;
        last = at;
    }
}

TEST(ModVersions, ModuleExportsMustMatchTheirList)
{
    ModuleOptions o = options();
    o.exports = list("sample_run int(int)\n");
    std::string error;
    EXPECT_TRUE(generate_module_source(facts({}, {"sample_run"}), o, &error)) << error;
    // The comparison works in both directions: an export without a list entry and a list entry
    // without an export are both refused, and so is a name exported twice.
    struct Case {
        std::vector<std::string> exported;
        const char *message;
    } cases[] = {
        {{"sample_run", "sample_stop"}, "exports 'sample_stop', which is not in its export list"},
        {{}, "lists 'sample_run' for export but never exports it"},
        {{"sample_run", "sample_run"}, "exports 'sample_run' twice"},
    };
    for (const auto &c : cases) {
        // Cleared so that a message left by the previous case cannot satisfy the search.
        error.clear();
        EXPECT_FALSE(generate_module_source(facts({}, c.exported), o, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}
