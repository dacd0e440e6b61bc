// The built driver and framework modules, read back: their information keys, version records,
// parameter record, module record and signature, as the module format gives them.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "modfmt/built_module.h"
#include <kavon/module/records.h>

using namespace kavon::modtools;

namespace {

// Both comparisons below take this string whole, so the space at its end counts as much as the
// rest.
const std::string vermagic = "6.12.111+tobrel6-rt-amd64 SMP preempt mod_unload modversions ";

TEST(built_modules, Dummy)
{
    built_module m(DUMMY_KO);
    // The streamed operand is evaluated only when the expectation fails, so front() is not called
    // on the list of problems while ok() holds.
    EXPECT_TRUE(m.report.ok()) << m.report.problems.front();
    EXPECT_EQ(m.report.signature, SignatureState::present);
    EXPECT_EQ(m.module_name(), "dummy");
    // The whole map is compared, so a key too many fails just as a missing or changed one does.
    EXPECT_EQ(m.modinfo(), (std::map<std::string, std::string>{
                               {"description", "Dummy netdevice driver which discards all packets sent to it"},
                               {"alias", "rtnl-link-dummy"},
                               {"parm", "numdummies:Number of dummy pseudo devices"},
                               {"parmtype", "numdummies:int"},
                               {"depends", ""},
                               {"intree", "Y"},
                               {"name", "dummy"},
                               {"retpoline", "Y"},
                               {"vermagic", vermagic}}));
    EXPECT_EQ(m.report.versions.size(), 30u);
    EXPECT_EQ(m.report.versions.back(), "module_layout");

    // One parameter: numdummies, mode 0, level -1, int operations, its variable starting at 1.
    const Section &param = m.section("__param");
    // The section has to hold exactly one record. The assertion stops the test otherwise, since
    // the memcpy below reads sizeof(kernel_param) bytes.
    ASSERT_EQ(param.data.size(), sizeof(kernel_param));
    kernel_param kp;
    std::memcpy(&kp, param.data.data(), sizeof kp);
    EXPECT_EQ(kp.perm, 0);
    EXPECT_EQ(kp.level, -1);
    EXPECT_EQ(kp.flags, 0);
    // Pointer fields are filled through relocations, so they are checked there and not in kp. The
    // keys are the fields' offsets in the record: 0 name, 8 module, 16 operations, 32 variable. A
    // missing one makes at() throw, which fails the test.
    auto pr = m.relocs("__param");
    const Symbol &name_sym = m.obj.symbols[pr.at(0).sym];
    EXPECT_EQ(m.obj.string_at(name_sym.shndx, name_sym.value + pr.at(0).addend), "numdummies");
    EXPECT_EQ(m.obj.symbols[pr.at(8).sym].name, "__this_module");
    EXPECT_EQ(m.obj.symbols[pr.at(16).sym].name, "param_ops_int");
    const Symbol &arg = m.obj.symbols[pr.at(32).sym];
    // The addend counts from the symbol's value, so the sum is the variable's offset within its
    // section. Converting a negative addend to u64 still subtracts, as the sum wraps modulo 2^64.
    u64 arg_offset = arg.value + u64(pr.at(32).addend);
    int initial;
    // The starting value is read straight from the section's bytes, so the variable must live in a
    // section that has data in the file.
    std::memcpy(&initial, m.obj.sections[arg.shndx].data.data() + arg_offset, sizeof initial);
    EXPECT_EQ(initial, 1);

    // The rescheduling point of the load loop is a listed static call.
    EXPECT_EQ(m.section(".static_call_sites").data.size(), sizeof(static_call_site));
}

TEST(built_modules, Driver8255)
{
    built_module m(DRIVER_8255_KO);
    EXPECT_TRUE(m.report.ok()) << m.report.problems.front();
    EXPECT_EQ(m.report.signature, SignatureState::present);
    EXPECT_EQ(m.module_name(), "8255");
    auto info = m.modinfo();
    // Only the presence of an author is checked; the key is then erased so that the exact
    // comparison below can leave its value out.
    EXPECT_EQ(info.count("author"), 1u);
    info.erase("author");
    EXPECT_EQ(info, (std::map<std::string, std::string>{
                        {"description", "Vemoti driver for standalone 8255 devices"},
                        {"depends", "vemoti,vemoti_8255"},
                        {"intree", "Y"},
                        {"name", "8255"},
                        {"retpoline", "Y"},
                        {"vermagic", vermagic}}));
    // 11 imports, six of them the framework's, then module_layout.
    EXPECT_EQ(m.report.versions,
              (std::vector<std::string>{"__fentry__", "__release_region", "__vemoti_request_region",
                                        "__x86_return_thunk", "_dev_warn", "ioport_resource",
                                        "subdev_8255_io_init", "subdev_8255_regbase",
                                        "vemoti_alloc_subdevices", "vemoti_driver_register",
                                        "vemoti_driver_unregister", "module_layout"}));
    // A negative index means that there is no such section.
    EXPECT_LT(m.obj.find_section("__param"), 0) << "no parameters";
}

TEST(built_modules, Framework8255Support)
{
    built_module m(VEMOTI_8255_KO);
    EXPECT_TRUE(m.report.ok()) << m.report.problems.front();
    EXPECT_EQ(m.module_name(), "vemoti_8255");
    EXPECT_EQ(m.report.ksymtab_names, (std::vector<std::string>{"subdev_8255_io_init", "subdev_8255_regbase"}));
}

} // namespace
