// The 32-bit head's SEV pieces (sev_32.S), assembled for a 32-bit host process with a simulated
// processor and hypervisor behind the privileged instructions. What needs paging or CR0 (the
// C-bit check beyond its early return) cannot run here.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

using u32 = uint32_t;
using u64 = uint64_t;

extern "C" {
// What sev_32.S refers to.
u64 sev_status_copy;
u64 cbit_check_value;
extern u32 idt_32bit[64];
extern unsigned char idt_32bit_descriptor[6];

u32 sev_cbit_position();
void load_idt_32bit();
void write_idt_gate_32bit(u32 handler, u32 vector, u32 *table);
void vc_handler_32bit();
void check_cbit_32bit();
u32 harness_cpuid_msr(u32 index, u32 leaf, u32 *value);
void harness_raise_vc(u32 exit_code, u32 regs[4]);
u32 harness_kept_registers(void (*routine)());

// The hook side.
u32 sim32_regs[4]; // eax, ebx, ecx, edx
u32 *sim32_vc_regs;
void sim32_cpuid();
void sim32_rdmsr();
void sim32_wrmsr();
void sim32_vmgexit();
void sim32_hlt();
void sim32_lidt();
}

namespace {

int failures;
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);                            \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

struct regs4 {
    u32 eax, ebx, ecx, edx;
};

// The simulated machine.
std::map<u32, regs4> cpuid_leaves;     // the processor's own answers
std::map<u32, regs4> hypervisor_cpuid; // what the hypervisor answers through the MSR protocol
u64 sev_status_msr;
u64 ghcb_msr;
u64 terminated_with;
bool response_override;
u64 response_value;
u32 lidt_operand;
std::jmp_buf *halted;
unsigned exchanges;

} // namespace

void sim32_cpuid()
{
    regs4 r = cpuid_leaves.count(sim32_regs[0]) ? cpuid_leaves[sim32_regs[0]] : regs4{0, 0, 0, 0};
    std::memcpy(sim32_regs, &r, sizeof r);
}

void sim32_rdmsr()
{
    u64 v = sim32_regs[2] == 0xc0010131 ? sev_status_msr : sim32_regs[2] == 0xc0010130 ? ghcb_msr : 0;
    if (sim32_regs[2] != 0xc0010131 && sim32_regs[2] != 0xc0010130) {
        std::printf("FAIL RDMSR 0x%x\n", sim32_regs[2]);
        failures++;
    }
    sim32_regs[0] = static_cast<u32>(v);
    sim32_regs[3] = static_cast<u32>(v >> 32);
}

void sim32_wrmsr()
{
    if (sim32_regs[2] != 0xc0010130) {
        std::printf("FAIL WRMSR 0x%x\n", sim32_regs[2]);
        failures++;
    }
    ghcb_msr = u64{sim32_regs[3]} << 32 | sim32_regs[0];
}

// The hypervisor's side of the MSR protocol, from the GHCB standard: CPUID requests (code 0x004,
// register in bits 30-31, leaf in 32-63) and termination (0x100).
void sim32_vmgexit()
{
    exchanges++;
    u64 code = ghcb_msr & 0xfff;
    if (code == 0x100) {
        terminated_with = ghcb_msr;
        return;
    }
    if (code != 0x004) {
        std::printf("FAIL unexpected GHCB MSR request 0x%llx\n", static_cast<unsigned long long>(ghcb_msr));
        failures++;
        return;
    }
    u32 leaf = static_cast<u32>(ghcb_msr >> 32);
    u32 reg = static_cast<u32>(ghcb_msr >> 30) & 3;
    regs4 r = hypervisor_cpuid[leaf];
    u32 v = reg == 0 ? r.eax : reg == 1 ? r.ebx : reg == 2 ? r.ecx : r.edx;
    ghcb_msr = response_override ? response_value : (u64{v} << 32 | u64{reg} << 30 | 0x005);
}

void sim32_hlt()
{
    if (halted)
        std::longjmp(*halted, 1);
    std::printf("FAIL halted outside a test\n");
    std::_Exit(1);
}

void sim32_lidt() { lidt_operand = sim32_regs[0]; }

namespace {

void reset()
{
    cpuid_leaves.clear();
    hypervisor_cpuid.clear();
    sev_status_msr = ghcb_msr = terminated_with = 0;
    response_override = false;
    exchanges = 0;
}

// Runs the #VC handler for a CPUID; returns whether it came back (else it terminated and halted).
bool raise_vc(u32 exit_code, regs4 &r)
{
    std::jmp_buf jb;
    halted = &jb;
    bool returned = false;
    if (setjmp(jb) == 0) {
        u32 regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
        harness_raise_vc(exit_code, regs);
        r = {regs[0], regs[1], regs[2], regs[3]};
        returned = true;
    }
    halted = nullptr;
    return returned;
}

void test_gate_format()
{
    u32 table[64] = {};
    write_idt_gate_32bit(0x12345678, 29, table);
    CHECK(table[58] == 0x00085678);
    CHECK(table[59] == 0x12348e00);
    CHECK(table[57] == 0 && table[60] == 0);
}

void test_load_idt()
{
    load_idt_32bit();
    u32 handler = reinterpret_cast<u32>(&vc_handler_32bit);
    CHECK(idt_32bit[58] == ((handler & 0xffff) | 0x00080000));
    CHECK(idt_32bit[59] == ((handler & 0xffff0000) | 0x8e00));
    for (int i = 0; i < 64; i++)
        if (i != 58 && i != 59)
            CHECK(idt_32bit[i] == 0);
    u32 base;
    std::memcpy(&base, idt_32bit_descriptor + 2, 4);
    CHECK(idt_32bit_descriptor[0] == 0xff && idt_32bit_descriptor[1] == 0);
    CHECK(base == reinterpret_cast<u32>(idt_32bit));
    CHECK(lidt_operand == reinterpret_cast<u32>(idt_32bit_descriptor));
}

void test_cbit_position()
{
    struct {
        u32 max_ext, sev_eax, cbit;
        u64 status;
        u32 expected;
    } cases[] = {
        {0x8000001e, 0x2, 51, 1, 0},  // no SEV leaf
        {0x8000001f, 0x0, 51, 1, 0},  // SEV not supported
        {0x8000001f, 0x2, 51, 6, 0},  // SEV not enabled (status bit 0 clear)
        {0x8000001f, 0x2, 51, 1, 51}, // SEV guest
        {0x80000021, 0xf, 0x16f, 7, 47},
    };
    for (auto &c : cases) {
        reset();
        cpuid_leaves[0x80000000] = {c.max_ext, 0, 0, 0};
        cpuid_leaves[0x8000001f] = {c.sev_eax, c.cbit, 0, 0};
        sev_status_msr = c.status;
        CHECK(sev_cbit_position() == c.expected);
    }
}

void test_cpuid_over_msr()
{
    reset();
    hypervisor_cpuid[0x8000001f] = {0x1000f, 0x16f, 0x1fd, 0x1};
    u32 v = 0;
    CHECK(harness_cpuid_msr(1, 0x8000001f, &v) == 0);
    CHECK(v == 0x16f);
    CHECK(exchanges == 1);
    struct {
        u64 response;
        u32 result;
    } cases[] = {
        {u64{7} << 32 | 0x005, 0},                     // good
        {u64{7} << 32 | 3u << 30 | 0x005, 0},          // the index bits are not compared
        {u64{7} << 32 | 0x006, 0xffffffff},            // wrong response code
        {u64{7} << 32 | 1u << 12 | 0x005, 0xffffffff}, // bits 12-29 must be clear
    };
    for (auto &c : cases) {
        response_override = true;
        response_value = c.response;
        CHECK(harness_cpuid_msr(0, 1, &v) == c.result);
        if (c.result == 0)
            CHECK(v == 7);
    }
}

void test_vc_handler()
{
    reset();
    hypervisor_cpuid[0] = {0xd, 0x68747541, 0x444d4163, 0x69746e65};
    regs4 r{0, 0x11, 0x22, 0x33};
    CHECK(raise_vc(0x72, r));
    CHECK(r.eax == 0xd && r.ebx == 0x68747541 && r.ecx == 0x444d4163 && r.edx == 0x69746e65);
    CHECK(exchanges == 4);

    hypervisor_cpuid[0x80000000] = {0x8000001f, 0, 0, 0};
    r = {0x80000000, 0, 0, 0};
    CHECK(raise_vc(0x72, r));
    CHECK(r.eax == 0x8000001f);

    struct {
        u32 exit_code, leaf;
        regs4 answer;
    } refused[] = {
        {0x7b, 0, {0xd, 0, 0, 0}},               // not a CPUID exit
        {0x72, 0x80000000, {0x80000008, 0, 0, 0}}, // implausible highest extended leaf
        {0x72, 0x8000001f, {0x1, 0x33, 0, 0}},   // SEV bit clear
    };
    for (auto &c : refused) {
        reset();
        hypervisor_cpuid[c.leaf] = c.answer;
        r = {c.leaf, 0, 0, 0};
        CHECK(!raise_vc(c.exit_code, r));
        CHECK(terminated_with == 0x100);
    }
    reset();
    response_override = true;
    response_value = 0x006;
    r = {1, 0, 0, 0};
    CHECK(!raise_vc(0x72, r));
    CHECK(terminated_with == 0x100);
}

// The head keeps its own values in registers across these calls.
void test_registers_kept()
{
    reset();
    cpuid_leaves[0x80000000] = {0x8000001f, 0, 0, 0};
    cpuid_leaves[0x8000001f] = {0x2, 51, 0, 0};
    sev_status_msr = 1;
    CHECK(harness_kept_registers(reinterpret_cast<void (*)()>(&sev_cbit_position)) == 0);
    CHECK(harness_kept_registers(&load_idt_32bit) == 0);
    sev_status_copy = 0;
    CHECK(harness_kept_registers(&check_cbit_32bit) == 0);
}

void test_cbit_check_outside_sev()
{
    sev_status_copy = 0;
    check_cbit_32bit(); // returns at once: no RDRAND, no CR0
    CHECK(cbit_check_value == 0);
}

} // namespace

int main()
{
    test_gate_format();
    test_load_idt();
    test_cbit_position();
    test_cpuid_over_msr();
    test_vc_handler();
    test_cbit_check_outside_sev();
    test_registers_kept();
    if (failures) {
        std::printf("%d failure(s)\n", failures);
        return 1;
    }
    std::printf("sev32 harness: all checks passed\n");
    return 0;
}
