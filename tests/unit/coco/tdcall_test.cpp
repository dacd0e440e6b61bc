// The TDCALL entries with the instruction played by a stand-in module: which field goes to which
// register, what comes back into the block, and what the saved variant leaves in the registers.
#include "coco/tdx.h"

#include <gtest/gtest.h>

namespace {

struct regs {
    u64 rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15;
};

} // namespace

extern "C" {
regs tdcall_seen, tdcall_answer, tdcall_after;
u64 tdcall_saved_ret_harness(u64 leaf, tdx_module_args *args);
}

namespace {

// Distinct values per field, so that a field in the wrong register shows.
tdx_module_args numbered(u64 tag)
{
    return {tag | 1, tag | 2, tag | 3, tag | 4, tag | 5, tag | 6, tag | 7,
            tag | 8, tag | 9, tag | 10, tag | 11, tag | 12, tag | 13};
}

constexpr u64 given = 0x1100000000000000ull;
constexpr u64 host = 0x2200000000000000ull;

class Tdcall : public ::testing::Test {
protected:
    void SetUp() override
    {
        tdcall_seen = {};
        const tdx_module_args a = numbered(host);
        tdcall_answer = {0x3300000000000077ull, a.rbx, a.rcx, a.rdx, a.rsi, a.rdi, 0, a.r8, a.r9,
                         a.r10, a.r11, a.r12, a.r13, a.r14, a.r15};
    }
    // The six registers of the short entries, as the module saw them.
    static std::vector<u64> short_seen()
    {
        const regs &s = tdcall_seen;
        return {s.rcx, s.rdx, s.r8, s.r9, s.r10, s.r11};
    }
    static std::vector<u64> short_fields(const tdx_module_args &a) { return {a.rcx, a.rdx, a.r8, a.r9, a.r10, a.r11}; }
    static std::vector<u64> long_fields(const tdx_module_args &a)
    {
        return {a.r12, a.r13, a.r14, a.r15, a.rbx, a.rdi, a.rsi};
    }
};

TEST_F(Tdcall, PlainCallPassesSixRegistersAndStoresNothing)
{
    tdx_module_args args = numbered(given);
    EXPECT_EQ(__tdcall(TDG_MEM_PAGE_ACCEPT, &args), tdcall_answer.rax);
    EXPECT_EQ(tdcall_seen.rax, TDG_MEM_PAGE_ACCEPT);
    EXPECT_EQ(short_seen(), short_fields(numbered(given)));
    EXPECT_EQ(short_fields(args), short_fields(numbered(given)));
    EXPECT_EQ(long_fields(args), long_fields(numbered(given)));
}

TEST_F(Tdcall, ReturningCallStoresTheSixRegistersBack)
{
    tdx_module_args args = numbered(given);
    EXPECT_EQ(__tdcall_ret(TDG_MEM_PAGE_ACCEPT, &args), tdcall_answer.rax);
    EXPECT_EQ(short_seen(), short_fields(numbered(given)));
    EXPECT_EQ(short_fields(args), short_fields(numbered(host)));
    EXPECT_EQ(long_fields(args), long_fields(numbered(given)));
}

TEST_F(Tdcall, SavedCallPassesAllThirteenAndLeavesNoHostValueBehind)
{
    tdx_module_args args = numbered(given);
    EXPECT_EQ(tdcall_saved_ret_harness(TDG_VP_VMCALL, &args), tdcall_answer.rax);
    const regs &s = tdcall_seen;
    const tdx_module_args want_in = numbered(given);
    EXPECT_EQ(s.rax, TDG_VP_VMCALL);
    EXPECT_EQ(short_seen(), short_fields(want_in));
    EXPECT_EQ((std::vector<u64>{s.r12, s.r13, s.r14, s.r15, s.rbx, s.rdi, s.rsi}), long_fields(want_in));
    // Every field comes back.
    EXPECT_EQ(short_fields(args), short_fields(numbered(host)));
    EXPECT_EQ(long_fields(args), long_fields(numbered(host)));
    // The caller's registers are its own again; the others hold nothing of the host's.
    const regs &r = tdcall_after;
    EXPECT_EQ(r.rbx, 0xb0b0b0b0b0b0b0b0ull);
    EXPECT_EQ(r.rbp, 0xb9b9b9b9b9b9b9b9ull);
    EXPECT_EQ(r.r12, 0xc12c12c12c12c12cull);
    EXPECT_EQ(r.r13, 0xc13c13c13c13c13cull);
    EXPECT_EQ(r.r14, 0xc14c14c14c14c14cull);
    EXPECT_EQ(r.r15, 0xc15c15c15c15c15cull);
    EXPECT_EQ((std::vector<u64>{r.rcx, r.rdx, r.r8, r.r9, r.r10, r.r11, r.rdi}), std::vector<u64>(7, 0));
    EXPECT_EQ(r.rsi, u64(uintptr_t(&args)));
}

} // namespace
