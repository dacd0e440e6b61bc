// The loader wired to the fake kernel core and the fixture modules of the build.
#pragma once
#include "fake_env.h"
#include "kernel_table.h"
#include "module_file.h"
#include "module_loader.h"
#include "sig_fixtures.h"

#include <kavon/error_numbers.h>
#include <kavon/module/version.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Gives each test a new loader on its own fake core, with the fixture modules already read. A test
// can edit kernel_entries and call configure() again, or change a module_file and pass it to
// load(); TearDown then unloads whatever is still there.
class LoaderHarness : public ::testing::Test {
public:
    void SetUp() override
    {
        loader = std::make_unique<kavon::modload::module_loader>();
        kernel_entries = read_export_list(KERNEL_EXPORTS);
        ASSERT_FALSE(kernel_entries.empty());
        signed_fixture = module_file::read(FIXTURE_KO);
        other_build = module_file::read(FIXTURE_OTHER_KO);
        unsigned_fixture = signed_fixture.unsigned_copy();
        std::vector<uint8_t> cert = read_file(MODULE_SIGNING_CERT_DER);
        ASSERT_EQ(loader->builtin_keys().add_certificate(kavon::modsig::bytes(cert.data(), cert.size())), 0);
        configure();
    }
    void TearDown() override
    {
        // Unload what the test left, newest first, so the fake sees every page come back.
        for (int round = 0; round < 8 && module_count() > 0; round++) {
            // Names are collected first and deleted after the walk, so the module list doesn't
            // change while for_each_module goes through it.
            std::vector<std::string> names;
            // The callback takes its state through arg and captures nothing; returning true
            // continues the walk. Inserting at the front reverses the order.
            loader->for_each_module([](void *arg, const kavon::modload::module_entry &m) {
                static_cast<std::vector<std::string> *>(arg)->insert(
                    static_cast<std::vector<std::string> *>(arg)->begin(), m.name);
                return true;
            }, &names);
            // A refused deletion is ignored and tried again in the next round, up to eight rounds
            // in all.
            for (auto &n : names)
                (void)loader->delete_module(n.c_str(), kavon::modload::O_TRUNC_FORCE);
        }
        // table is declared after loader and would be destroyed before it, so the loader is ended
        // here while everything it was given still exists.
        loader.reset();
    }
    // (Re)builds the kernel core's table from kernel_entries.
    void configure()
    {
        // The old table object goes, but its memory belongs to env and stays mapped, so addresses
        // that modules took from it remain valid.
        table = std::make_unique<kernel_table>(low_alloc(), kernel_entries);
        kavon::modload::loader_config c;
        c.kernel_exports = table->table();
        c.version_magic = KAVON_VERMAGIC;
        // This has to be the copy inside the same table, since that is the address a module's
        // reference to param_ops_int is bound to.
        c.param_ops_int = table->param_ops();
        loader->set_env(&env);
        loader->set_config(c);
    }
    std::function<void *(size_t)> low_alloc()
    {
        return [this](size_t n) { return env.low_alloc(n); };
    }
    static std::vector<uint8_t> read_file(const char *path)
    {
        std::ifstream f(path, std::ios::binary);
        // A file that can't be opened fails the test but doesn't stop it; the result is then
        // empty.
        EXPECT_TRUE(bool(f)) << path;
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    int load(const module_file &m, const char *args = "", int flags = 0)
    {
        // The copy lives until load_module returns, and m keeps its bytes for another load.
        std::vector<uint8_t> image = m.bytes; // the loader owns (and patches) its image
        return loader->load_module(image.data(), image.size(), args, flags);
    }
    bool logged_text(int level, const std::string &text) const
    {
        // The whole message has to match, including a newline at its end, and so does the level.
        for (auto &m : env.messages)
            if (m.level == level && m.text == text)
                return true;
        return false;
    }
    int count_text(const std::string &text) const
    {
        int n = 0;
        // Each comparison adds 1 or 0, so exact matches are counted at whatever level they were
        // logged.
        for (auto &m : env.messages)
            n += m.text == text;
        return n;
    }
    std::string log_dump() const
    {
        std::string s;
        // No separator is added; line breaks come from the messages themselves.
        for (auto &m : env.messages)
            s += "<" + std::to_string(m.level) + ">" + m.text;
        return s;
    }
    size_t module_count()
    {
        size_t n = 0;
        loader->for_each_module([](void *arg, const kavon::modload::module_entry &) {
            ++*static_cast<size_t *>(arg);
            return true;
        }, &n);
        return n;
    }

    // Declared first and so destroyed last, because the table's memory belongs to it and the
    // loader calls into it.
    fake_env env;
    std::unique_ptr<kavon::modload::module_loader> loader;
    std::vector<table_entry> kernel_entries;
    std::unique_ptr<kernel_table> table;
    module_file signed_fixture, other_build, unsigned_fixture;
};
