/*
 * Checks three pieces of network device logic that run without a kernel: choosing a free unit name
 * from a template, keeping a list of link kinds, and summing per-processor counters. The name
 * tests pass a set of taken names through an opaque context pointer. The link kind test runs as
 * one sequence on a single list, so each step depends on what the earlier ones added or removed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "services/netdev_logic.h"

namespace {
bool in_set(const char *name, void *ctx) { return static_cast<std::set<std::string> *>(ctx)->count(name) != 0; }

// One template with the names already in use. On a refusal, result is a negative errno and name is
// empty, which matches the zeroed output buffer.
struct name_case {
    const char *tmpl;
    std::set<std::string> taken;
    int result;
    const char *name;
};

TEST(NetdevUnitName, FirstFreeUnitFromTheTemplate)
{
    const name_case cases[] = {
        {"eth%d", {}, 0, "eth0"},
        {"eth%d", {"eth0", "eth1"}, 0, "eth2"},
        {"dummy%d", {"dummy0", "dummy2"}, 0, "dummy1"},
        {"x%dy", {"x0y"}, 0, "x1y"},
        {"lo", {}, 0, "lo"},
        {"lo", {"lo"}, -17, ""},
        {"eth%d%d", {}, -22, ""},
        {"eth%s", {}, -22, ""},
        {"a/b%d", {}, -22, ""},
        {"", {}, -22, ""},
        {"abcdefghijklmno%d", {}, -22, ""}, // 15 characters and a digit leave no room for the NUL
        {"abcdefghijklmn%d", {}, 0, "abcdefghijklmn0"},
    };
    // Each case is copied because the callback context is a non-const void pointer, and the table
    // is const.
    for (auto c : cases) {
        char out[IFNAMSIZ] = {};
        EXPECT_EQ(netdev_unit_name(c.tmpl, out, in_set, &c.taken), c.result) << c.tmpl;
        EXPECT_STREQ(out, c.name) << c.tmpl;
    }
}

TEST(NetdevUnitName, RunsOutWhenTheDigitsNoLongerFit)
{
    // Fourteen letters and one digit make 15 characters, which with the NUL fill IFNAMSIZ. Unit 10
    // would need one more, so once 0 to 9 are taken the search ends with -ENFILE (-23).
    std::set<std::string> taken;
    for (int i = 0; i < 10; i++)
        taken.insert("abcdefghijklmn" + std::to_string(i));
    char out[IFNAMSIZ] = {};
    EXPECT_EQ(netdev_unit_name("abcdefghijklmn%d", out, in_set, &taken), -23);
}

// Two separate functions, so that comparing addresses shows which one a record holds.
void fake_dellink(net_device *, list_head *) {}
void other_dellink(net_device *, list_head *) {}
void fake_setup(net_device *) {}

TEST(LinkKinds, RegisterTwiceGivesEexist)
{
    list_head kinds;
    link_kinds_init(&kinds);
    rtnl_link_ops dummy{};
    dummy.kind = "dummy";
    dummy.setup = fake_setup;
    rtnl_link_ops dummy2{};
    dummy2.kind = "dummy";
    dummy2.setup = fake_setup;
    rtnl_link_ops own{};
    own.kind = "own";
    own.setup = fake_setup;
    own.dellink = other_dellink;
    rtnl_link_ops nosetup{};
    nosetup.kind = "plain";

    EXPECT_EQ(link_kind_add(&kinds, &dummy, fake_dellink), 0);
    EXPECT_EQ(dummy.dellink, fake_dellink); // filled by the kernel core
    EXPECT_EQ(link_kind_add(&kinds, &dummy2, fake_dellink), -17);
    EXPECT_EQ(dummy2.dellink, nullptr);     // the refused record is left as it was
    EXPECT_EQ(link_kind_add(&kinds, &own, fake_dellink), 0);
    EXPECT_EQ(own.dellink, other_dellink);  // a kind's own dellink stays
    EXPECT_EQ(link_kind_add(&kinds, &nosetup, fake_dellink), 0);
    EXPECT_EQ(nosetup.dellink, nullptr);    // no setup: nothing to undo per device

    // The lookup returns the registered record itself, not a copy, so a record has to stay alive
    // while it is on the list.
    EXPECT_EQ(link_kind_find(&kinds, "dummy"), &dummy);
    EXPECT_EQ(link_kind_find(&kinds, "own"), &own);
    EXPECT_EQ(link_kind_find(&kinds, "none"), nullptr);
    link_kind_remove(&dummy);
    EXPECT_EQ(link_kind_find(&kinds, "dummy"), nullptr);
    EXPECT_EQ(link_kind_add(&kinds, &dummy2, fake_dellink), 0); // the name is free again
    EXPECT_EQ(link_kind_find(&kinds, "dummy"), &dummy2);
    link_kind_remove(&dummy); // twice: harmless
    EXPECT_EQ(link_kind_find(&kinds, "own"), &own);
}

TEST(Lstats, SumsEveryProcessorsCopy)
{
    // Four processors' areas; the per-processor address is relative to each area's offset.
    pcpu_lstats areas[4] = {{1, 100}, {2, 200}, {0, 0}, {10, 1500}};
    // Byte distances from areas[0], which plays the per-processor base address.
    const unsigned long offsets[4] = {0, sizeof(pcpu_lstats), 2 * sizeof(pcpu_lstats),
                                      3 * sizeof(pcpu_lstats)};
    // Non-zero start values show that the sums replace what was there: 1+2+0+10 packets and
    // 100+200+0+1500 bytes, or 0 when there are no processors.
    u64 packets = 99, bytes = 99;
    lstats_sum(&areas[0], offsets, 4, &packets, &bytes);
    EXPECT_EQ(packets, 13u);
    EXPECT_EQ(bytes, 1800u);
    lstats_sum(&areas[0], offsets, 0, &packets, &bytes);
    EXPECT_EQ(packets, 0u);
    EXPECT_EQ(bytes, 0u);
}
} // namespace
