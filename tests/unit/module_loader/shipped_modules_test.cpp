// The modules the build ships, loaded by the real loader against the kernel core's whole export
// list (a fake kernel core behind it; init routines are not run here): every one passes every
// check of the load order with its signature accepted and no taint, and unloads again.
#include "loader_harness.h"

#include <sstream>

using namespace kavon;
using namespace kavon::modload;

namespace {

struct shipped {
    std::string name, path;
};

std::vector<shipped> shipped_modules()
{
    std::vector<shipped> out;
    std::stringstream ss(SHIPPED_MODULES);
    std::string item;
    while (std::getline(ss, item, '|'))
        if (auto eq = item.find('='); eq != std::string::npos)
            out.push_back({item.substr(0, eq), item.substr(eq + 1)});
    return out;
}

class ShippedModule : public LoaderHarness, public ::testing::WithParamInterface<shipped> {};

TEST_P(ShippedModule, LoadsSignedWithoutTaintAndUnloads)
{
    module_file m = module_file::read(GetParam().path);
    ASSERT_EQ(load(m), 0) << log_dump();
    EXPECT_EQ(loader->taints(), 0u) << log_dump();
    struct found {
        std::string name;
        bool live = false, sig_ok = false;
    } f{GetParam().name};
    loader->for_each_module([](void *arg, const module_entry &e) {
        auto *f = static_cast<found *>(arg);
        if (f->name == e.name) {
            f->live = e.state == MODULE_STATE_LIVE;
            f->sig_ok = e.sig_ok;
        }
        return true;
    }, &f);
    EXPECT_TRUE(f.live);
    EXPECT_TRUE(f.sig_ok);
    EXPECT_EQ(env.inits.size(), 1u);
    EXPECT_EQ(loader->delete_module(GetParam().name.c_str(), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Build, ShippedModule, ::testing::ValuesIn(shipped_modules()),
                         [](const auto &info) { return "m_" + info.param.name; });

TEST_F(LoaderHarness, DummyParameterTakesAutomaticBase)
{
    for (auto &s : shipped_modules()) {
        if (s.name != "dummy")
            continue;
        ASSERT_EQ(load(module_file::read(s.path), "numdummies=0x2"), 0) << log_dump();
        int value = -1;
        loader->for_each_module([](void *arg, const module_entry &e) {
            for (size_t i = 0; i < e.num_kp; i++)
                if (std::string(e.kp[i].name) == "numdummies")
                    *static_cast<int *>(arg) = *static_cast<int *>(e.kp[i].arg);
            return true;
        }, &value);
        EXPECT_EQ(value, 2);
        // Mode 0: not visible in the parameter directory.
        char buf[4096];
        EXPECT_EQ(loader->read_module_param("dummy", "numdummies", buf, sizeof buf), -err::noent);
    }
}

} // namespace
