/*
 * Stands in for the hypervisor, the SVSM and the privileged instructions that the SEV guest code
 * reaches through sev_cpu. The guest puts a request in the GHCB MSR and calls vmgexit(), which
 * serves it by the MSR protocol or through the GHCB page and leaves the reply in the same place.
 * Scripted replies, page states and the log live in hv, so a test calls reset(), adjusts hv and
 * then runs the guest inside run(). A guest that stops does not return: it stores a reason and
 * jumps back to run().
 */
#include "coco/sim_hv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "bootlib/cpu_ops_fake.h"
#include "console/console.h"
#include "head/fakes.h"
#include "paging/ident_map.h"
#include "coco/sev.h"
#include "coco/sev_cpu.h"

#include <kavon/bootlib/cpu_flags.h>

namespace sim {

hypervisor hv;

namespace {

// The GHCB standard's layout, as the hypervisor side knows it (byte offsets in the page).
namespace off {
constexpr u64 rax = 0x1f8, rcx = 0x308, rdx = 0x310, rbx = 0x318;
constexpr u64 exit_code = 0x390, info1 = 0x398, info2 = 0x3a0, scratch = 0x3a8, xcr0 = 0x3e8;
// The shared buffer ends at 0x800 + 2032 = 0xff0, below the version and usage fields.
constexpr u64 bitmap = 0x3f0, shared = 0x800, version = 0xffa, usage = 0xffc;
constexpr u64 shared_size = 2032;
} // namespace off

// MSR numbers and protocol codes, from the GHCB standard.
constexpr u32 msr_ghcb = 0xc0010130, msr_status = 0xc0010131, msr_caa = 0xc001f000, msr_xss = 0xda0;

std::string hex(u64 v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

// Ends the guest's run: back to sim::run. Nothing with a destructor may be alive here, so the
// reason is stored first.
[[noreturn]] void jump()
{
    if (fake::boot.on_fatal)
        std::longjmp(*fake::boot.on_fatal, 1);
    ADD_FAILURE() << "guest stopped outside sim::run: " << fake::boot.fatal;
    std::abort();
}

[[noreturn]] void stop(const char *why)
{
    fake::boot.fatal = why;
    jump();
}

[[noreturn]] void terminated(u32 set, u32 reason)
{
    hv.terminated = {set, reason};
    // The temporary strings die with their own statements, so no destructor is pending in this
    // frame when jump() leaves it.
    fake::boot.fatal = "terminate " + std::to_string(set) + " " + std::to_string(reason);
    hv.log.push_back(fake::boot.fatal);
    jump();
}

// The GHCB page is a host object whose address doubles as its guest physical address, so a cast is
// the whole translation.
u8 *page_bytes(u64 gpa) { return reinterpret_cast<u8 *>(gpa); }
template <class T> T get(u64 gpa, u64 o)
{
    T v;
    std::memcpy(&v, page_bytes(gpa) + o, sizeof v);
    return v;
}
template <class T> void put(u64 gpa, u64 o, T v) { std::memcpy(page_bytes(gpa) + o, &v, sizeof v); }
// The bitmap has one bit for each 8-byte field. Field 0x390 is number 114, which is bit 2 of
// bitmap byte 14.
bool valid(u64 gpa, u64 field) { return (page_bytes(gpa)[off::bitmap + field / 64] >> (field / 8 % 8)) & 1; }
// The valid bits the guest sent with the exit being served (the page's own are cleared for the
// answer).
u8 sent_bitmap[16];
bool sent_valid(u64 field) { return (sent_bitmap[field / 64] >> (field / 8 % 8)) & 1; }
void set_valid(u64 gpa, u64 field) { page_bytes(gpa)[off::bitmap + field / 64] |= u8(1u << (field / 8 % 8)); }

// A page seen for the first time counts as private and validated, like memory the guest already
// owns. It must therefore be invalidated before it can be made shared.
page_state &state_of(u64 page)
{
    auto it = hv.pages.find(page);
    if (it == hv.pages.end())
        it = hv.pages.emplace(page, page_state{false, true}).first;
    return it->second;
}

// A subleaf that was not primed falls back to subleaf 0 of the same leaf. A leaf without either
// fails the test and answers zeros, so the guest can carry on.
cpuid_answer cpuid_of(u32 leaf, u32 subleaf)
{
    auto it = hv.cpuid.find({leaf, subleaf});
    if (it == hv.cpuid.end())
        it = hv.cpuid.find({leaf, 0});
    if (it == hv.cpuid.end()) {
        ADD_FAILURE() << "simulated hypervisor: CPUID leaf 0x" << std::hex << leaf << " not primed";
        return {0, 0, 0, 0};
    }
    return it->second;
}

// Serves a request held in the GHCB MSR itself: the low 12 bits are the code, and the reply
// overwrites the request. A scripted reply in hv takes the place of the computed one.
void msr_protocol(u64 v)
{
    u64 code = v & 0xfff;
    hv.log.push_back("msr " + hex(code));
    switch (code) {
    case 0x002:
        hv.negotiated_version = hv.version_max;
        // The highest version goes in bits 63 to 48 and the lowest in 47 to 32; versions 1 to 2
        // give 0x0002000100000001.
        hv.ghcb_msr = hv.sev_info_reply.value_or(u64{hv.version_max} << 48 | u64{hv.version_min} << 32 | 0x001);
        return;
    case 0x004: {
        hv.msr_cpuid_exchanges++;
        // One exchange returns one register, chosen by bits 31 and 30, and the request has no
        // field for a subleaf. Leaf 0x8000001f with register 1 and EBX 51 is answered with
        // 0x0000003340000005.
        u64 reg = (v >> 30) & 3;
        cpuid_answer a = cpuid_of(static_cast<u32>(v >> 32), 0);
        u32 value = reg == 0 ? a.eax : reg == 1 ? a.ebx : reg == 2 ? a.ecx : a.edx;
        hv.ghcb_msr = hv.cpuid_msr_reply.value_or(u64{value} << 32 | reg << 30 | 0x005);
        return;
    }
    case 0x012: {
        u64 gpa = v & ~0xfffull;
        // A scripted reply leaves registered_ghcb as it was, so it does not count as a
        // registration in the later page checks.
        if (hv.register_reply) {
            hv.ghcb_msr = *hv.register_reply;
            return;
        }
        hv.registered_ghcb = gpa;
        hv.ghcb_msr = gpa | 0x013;
        return;
    }
    case 0x014: {
        u64 gpa = v & 0x000ffffffffff000ull;
        u64 op = (v >> 52) & 0xf;
        // Replaces the plain "msr 14" entry logged above. A request of 0x0020000000005014 has
        // operation 2 and is logged as "psc shared 5000".
        hv.log.back() = std::string(op == 1 ? "psc private " : op == 2 ? "psc shared " : "psc ? ") + hex(gpa);
        if ((v >> 56) != 0 || (op != 1 && op != 2)) {
            ADD_FAILURE() << "simulated hypervisor: malformed page-state change 0x" << std::hex << v;
            hv.ghcb_msr = 1ull << 32 | 0x015;
            return;
        }
        page_state &st = state_of(gpa);
        if (hv.refuse_psc) {
            hv.ghcb_msr = 1ull << 32 | 0x015;
            return;
        }
        // The guest must invalidate a page before giving it up, through pvalidate_4k() or the
        // SVSM. The reply reports an error as a nonzero upper half and the page keeps its state.
        if (op == 2 && st.validated) {
            ADD_FAILURE() << "simulated hypervisor: page 0x" << std::hex << gpa << " made shared while still validated";
            hv.ghcb_msr = 1ull << 32 | 0x015;
            return;
        }
        // A page made private comes back unvalidated, so the guest has to validate it before use.
        st = op == 1 ? page_state{false, false} : page_state{true, false};
        hv.ghcb_msr = 0x015;
        return;
    }
    case 0x080:
        // The feature bits start at bit 12: features 0x21 give 0x21081.
        hv.ghcb_msr = hv.features_reply.value_or(hv.features << 12 | 0x081);
        return;
    case 0x100:
        // This does not return, so control cannot run on into the default case, and the request
        // stays in the MSR for tests to compare.
        terminated(static_cast<u32>((v >> 12) & 0xf), static_cast<u32>((v >> 16) & 0xff));
    default:
        ADD_FAILURE() << "simulated hypervisor: unknown MSR-protocol request 0x" << std::hex << v;
        hv.ghcb_msr = 0;
    }
}

// The checks every exit through the page passes before the hypervisor looks at it.
bool page_exit_acceptable(u64 gpa)
{
    // Registration and sharing are tracked for SNP guests alone; an SEV-ES guest passes these two
    // checks without either step.
    bool snp = hv.sev_status & 4;
    if (snp && hv.registered_ghcb != gpa) {
        ADD_FAILURE() << "simulated hypervisor: exit on a GHCB page that is not registered";
        return false;
    }
    if (snp && !state_of(gpa).shared) {
        ADD_FAILURE() << "simulated hypervisor: exit on a GHCB page that is private";
        return false;
    }
    if (hv.page_mapped_decrypted && !hv.page_mapped_decrypted(gpa)) {
        ADD_FAILURE() << "simulated hypervisor: the guest maps its GHCB page encrypted";
        return false;
    }
    if (get<u32>(gpa, off::usage) != 0) {
        ADD_FAILURE() << "simulated hypervisor: GHCB usage " << get<u32>(gpa, off::usage);
        return false;
    }
    u16 version = get<u16>(gpa, off::version);
    if (version == 0 || version < hv.version_min || version > hv.version_max || version > 2) {
        ADD_FAILURE() << "simulated hypervisor: GHCB protocol version " << version;
        return false;
    }
    // page_exit() clears the bitmap each time, so the guest has to mark these three fields again
    // for the next exit.
    for (u64 f : {off::exit_code, off::info1, off::info2})
        if (!valid(gpa, f)) {
            ADD_FAILURE() << "simulated hypervisor: exit field at 0x" << std::hex << f << " not marked valid";
            return false;
        }
    return true;
}

// The value is written even when omit_valid holds this exit and field number; just the valid bit
// is left out. A guest that skips the bit would take the value unnoticed.
void answer(u64 gpa, u64 exit_code, u64 field, u64 value)
{
    put<u64>(gpa, field, value);
    if (!hv.omit_valid.count({exit_code, static_cast<unsigned>(field / 8)}))
        set_valid(gpa, field);
}

void ioio_exit(u64 gpa, u64 info1, u64 info2)
{
    hv.last_ioio_info = info1;
    // The port is in bits 31 to 16, bit 0 means input and bit 2 string; sizes are one-hot.
    // 0x03f80211 is a one-byte input from port 0x3f8 with 32-bit addressing.
    u16 port = static_cast<u16>(info1 >> 16);
    bool in = info1 & 1, string = info1 & 4;
    u64 size_bits = (info1 >> 4) & 7, addr_bits = (info1 >> 7) & 7;
    u32 size = size_bits == 1 ? 1 : size_bits == 2 ? 2 : size_bits == 4 ? 4 : 0;
    if (size == 0 || (addr_bits != 1 && addr_bits != 2 && addr_bits != 4)) {
        ADD_FAILURE() << "simulated hypervisor: malformed IOIO information 0x" << std::hex << info1;
        return;
    }
    u64 count = string ? info2 : 1;
    u8 *data = nullptr;
    u8 reg[8] = {};
    if (string) {
        if (!sent_valid(off::scratch) || get<u64>(gpa, off::scratch) != gpa + off::shared) {
            ADD_FAILURE() << "simulated hypervisor: string I/O without the shared buffer in sw_scratch";
            return;
        }
        // The limit is in bytes, not elements: 508 elements of 4 bytes fill the 2032-byte buffer
        // exactly.
        if (count == 0 || count * size > off::shared_size) {
            ADD_FAILURE() << "simulated hypervisor: string I/O of " << count << " elements of " << size;
            return;
        }
        data = page_bytes(gpa) + off::shared;
    } else {
        if (!in && !sent_valid(off::rax)) {
            ADD_FAILURE() << "simulated hypervisor: OUT without RAX";
            return;
        }
        // Input starts from the RAX in the page as well, so a one-byte read replaces the low byte
        // and returns the other seven as they were.
        u64 rax = get<u64>(gpa, off::rax);
        std::memcpy(reg, &rax, 8);
        data = reg;
    }
    u64 bytes = count * size;
    if (in) {
        auto &src = hv.port_input[port];
        for (u64 i = 0; i < bytes; i++) {
            // The last queued byte is kept and repeats for ever, which suits a status port that is
            // polled; an empty queue reads as 0xff.
            data[i] = src.empty() ? 0xff : src.front();
            if (src.size() > 1)
                src.pop_front();
        }
        hv.port_input_exits.emplace_back(port, static_cast<u32>(count));
        if (!string) {
            u64 rax = 0;
            std::memcpy(&rax, reg, 8);
            answer(gpa, 0x7b, off::rax, rax);
        }
    } else {
        hv.port_output.emplace_back(port, std::vector<u8>(data, data + bytes));
    }
}

void page_exit(u64 gpa)
{
    // A refused exit is not logged or served. The guest sees 2 in the first information field and
    // no valid bits.
    if (!page_exit_acceptable(gpa)) {
        std::memset(page_bytes(gpa) + off::bitmap, 0, 16);
        put<u64>(gpa, off::info1, 2); // refused
        return;
    }
    u64 exit_code = get<u64>(gpa, off::exit_code);
    u64 info1 = get<u64>(gpa, off::info1), info2 = get<u64>(gpa, off::info2);
    hv.log.push_back("exit " + hex(exit_code));
    // The hypervisor takes what it reads, then marks valid only what it returns.
    std::memcpy(sent_bitmap, page_bytes(gpa) + off::bitmap, 16);
    std::memset(page_bytes(gpa) + off::bitmap, 0, 16);
    bool had_rax = sent_valid(off::rax), had_rcx = sent_valid(off::rcx), had_xcr0 = sent_valid(off::xcr0);
    switch (exit_code) {
    case 0x72: {
        if (!had_rax || !had_rcx || !had_xcr0) {
            ADD_FAILURE() << "simulated hypervisor: CPUID exit without RAX, RCX and XCR0";
            break;
        }
        // Both inputs are read before the first answer, because RAX and RCX are also output
        // fields.
        cpuid_answer a = cpuid_of(static_cast<u32>(get<u64>(gpa, off::rax)), static_cast<u32>(get<u64>(gpa, off::rcx)));
        // A hypervisor may hand back junk in the upper halves; the guest must not keep it.
        answer(gpa, exit_code, off::rax, 0xdead000000000000ull | a.eax);
        answer(gpa, exit_code, off::rbx, 0xdead000000000000ull | a.ebx);
        answer(gpa, exit_code, off::rcx, 0xdead000000000000ull | a.ecx);
        answer(gpa, exit_code, off::rdx, 0xdead000000000000ull | a.edx);
        break;
    }
    case 0x6e:
    case 0x87:
        // The counter comes back in two 32-bit halves under junk upper bits; exit 0x87 adds the
        // auxiliary value in RCX.
        answer(gpa, exit_code, off::rax, 0xbeef000000000000ull | (hv.tsc & 0xffffffff));
        answer(gpa, exit_code, off::rdx, 0xbeef000000000000ull | (hv.tsc >> 32));
        if (exit_code == 0x87)
            answer(gpa, exit_code, off::rcx, 0xbeef000000000000ull | hv.tsc_aux);
        break;
    case 0x7b:
        ioio_exit(gpa, info1, info2);
        break;
    case 0x8000fffe:
        hv.ghcb_terminate_info2 = info2;
        // The set is in the low 4 bits and the reason in the 8 above: 0x41 means set 1, reason 4.
        terminated(static_cast<u32>(info1 & 0xf), static_cast<u32>((info1 >> 4) & 0xff));
    default:
        ADD_FAILURE() << "simulated hypervisor: exit code 0x" << std::hex << exit_code << " not served";
    }
    u64 status = 0;
    // An injected event is used once and wins over exit_info_1_reply, which stays in force for
    // later exits.
    if (hv.inject_event) {
        status = 1;
        put<u64>(gpa, off::info2, *hv.inject_event);
        hv.inject_event.reset();
    } else if (hv.exit_info_1_reply) {
        status = *hv.exit_info_1_reply;
    }
    put<u64>(gpa, off::info1, status);
}

// The SVSM's validate call, as the core protocol defines it.
u64 svsm_validate(u64 rax, u64 rcx)
{
    hv.svsm_calls++;
    // Bit 9 is the interrupt flag. One call with it set leaves the record false until reset().
    if (hv.flags & (1u << 9))
        hv.interrupts_disabled_during_svsm = false;
    // The calling area is found through the guest's own variable, and the request list must start
    // 8 bytes into it.
    u64 caa = svsm_calling_area;
    if (rax != 1 || caa == 0 || rcx != caa + 8) {
        ADD_FAILURE() << "simulated SVSM: call 0x" << std::hex << rax << " with RCX 0x" << rcx;
        return 0x80000001;
    }
    u8 *ca = reinterpret_cast<u8 *>(caa);
    if (ca[0] != 1)
        ADD_FAILURE() << "simulated SVSM: call_pending not set";
    u16 entries, cur;
    u64 entry;
    std::memcpy(&entries, ca + 8, 2);
    std::memcpy(&cur, ca + 10, 2);
    std::memcpy(&entry, ca + 16, 8);
    // The list must hold one entry, with bit 2 the sole flag allowed: 0x5004 validates page 0x5000
    // and 0x5000 invalidates it.
    if (entries != 1 || cur != 0 || (entry & 0xffb) != 0) {
        ADD_FAILURE() << "simulated SVSM: malformed validate list";
        return 0x80000001;
    }
    u64 page = entry & ~0xfffull;
    bool validate = entry & 4;
    hv.log.push_back(std::string("svsm ") + (validate ? "validate " : "invalidate ") + hex(page));
    // Clearing the pending byte tells the guest that the call was taken. With svsm_takes_calls off
    // the byte and the page state stay as they were, although a result is still returned.
    if (hv.svsm_takes_calls)
        ca[0] = 0;
    u64 result = 0;
    if (!hv.svsm_results.empty()) {
        result = hv.svsm_results.front();
        hv.svsm_results.pop_front();
    }
    if (result == 0 && hv.svsm_takes_calls)
        state_of(page).validated = validate;
    return result;
}

} // namespace

// Puts hv and the guest's own globals back to their start values, since these outlive a test.
// RDRAND is left as the one CPU feature set, in flags already marked as loaded.
void reset()
{
    fake::reset();
    hv = hypervisor{};
    sev_status_copy = 0;
    cbit_check_value = 0;
    ghcb_protocol_version = 0;
    std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
    snp_cpuid_max_std_leaf = snp_cpuid_max_hyp_leaf = snp_cpuid_max_ext_leaf = 0;
    svsm_calling_area_phys = svsm_calling_area = 0;
    svsm_vmpl = 0;
    snp_guest_detected = 0;
    active_ghcb = nullptr;
    std::memset(&ghcb_scratch_page, 0, sizeof ghcb_scratch_page);
    std::memset(&boot_cpu_flags, 0, sizeof boot_cpu_flags);
    boot_cpu_flags.loaded = 1;
    boot_cpu_flags.words[cpu_feature_rdrand / 32] |= 1u << (cpu_feature_rdrand % 32);
}

// Runs the guest and returns why it stopped, or an empty string if it came back. The jump buffer
// lives in this frame, so on_fatal is cleared before returning; for the same reason calls must not
// nest, as the inner one would clear the outer's target.
std::string run(const std::function<void()> &body)
{
    std::jmp_buf jb;
    fake::boot.fatal.clear();
    fake::boot.on_fatal = &jb;
    if (setjmp(jb) == 0)
        body();
    fake::boot.on_fatal = nullptr;
    return fake::boot.fatal;
}

} // namespace sim

using sim::hv;

namespace sev_cpu {

u64 read_msr(u32 msr)
{
    switch (msr) {
    case sim::msr_ghcb: return hv.ghcb_msr;
    case sim::msr_status: return hv.sev_status;
    case sim::msr_caa: return hv.svsm_caa_msr;
    case sim::msr_xss: return hv.xss;
    default:
        ADD_FAILURE() << "simulated processor: RDMSR 0x" << std::hex << msr;
        return 0;
    }
}

void write_msr(u32 msr, u64 value)
{
    if (msr != sim::msr_ghcb) {
        ADD_FAILURE() << "simulated processor: WRMSR 0x" << std::hex << msr;
        return;
    }
    hv.ghcb_msr = value;
}

void vmgexit()
{
    // A GHCB page address is 4 KiB aligned and has its low 12 bits clear, so a nonzero value there
    // means an MSR-protocol code.
    if (hv.ghcb_msr & 0xfff)
        sim::msr_protocol(hv.ghcb_msr);
    else
        sim::page_exit(hv.ghcb_msr);
}

// Runs an SVSM call by either route: MSR code 0x016, before a GHCB page is in use, or exit
// 0x80000018 through the page. The last three register arguments are ignored.
u64 svsm_vmgexit(u64 rax, u64 rcx, u64, u64, u64)
{
    u64 v = hv.ghcb_msr;
    if ((v & 0xfff) == 0x016) {
        hv.log.push_back("msr 16");
        if (((v >> 32) & 0xff) != 0)
            ADD_FAILURE() << "simulated hypervisor: run at VMPL " << ((v >> 32) & 0xff);
        u64 r = sim::svsm_validate(rax, rcx);
        hv.ghcb_msr = 0x017;
        return r;
    }
    if ((v & 0xfff) != 0) {
        ADD_FAILURE() << "simulated hypervisor: SVSM call with GHCB MSR 0x" << std::hex << v;
        return 0x80000001;
    }
    if (!sim::page_exit_acceptable(v))
        return 0x80000001;
    if (sim::get<u64>(v, sim::off::exit_code) != 0x80000018)
        ADD_FAILURE() << "simulated hypervisor: SVSM call with exit code 0x" << std::hex
                      << sim::get<u64>(v, sim::off::exit_code);
    hv.log.push_back("exit 80000018");
    std::memset(sim::page_bytes(v) + sim::off::bitmap, 0, 16);
    u64 r = sim::svsm_validate(rax, rcx);
    u64 status = 0;
    // The event is reported after the SVSM has done its work, so the page state may have changed
    // even though the exit shows status 1.
    if (hv.inject_event) {
        status = 1;
        sim::put<u64>(v, sim::off::info2, *hv.inject_event);
        hv.inject_event.reset();
    } else if (hv.exit_info_1_reply) {
        status = *hv.exit_info_1_reply;
    }
    sim::put<u64>(v, sim::off::info1, status);
    return r;
}

pvalidate_result pvalidate_4k(u64 vaddr, bool validate)
{
    u64 page = vaddr & ~0xfffull;
    hv.log.push_back(std::string(validate ? "pvalidate " : "invalidate ") + sim::hex(page));
    sim::page_state &st = sim::state_of(page);
    if (st.shared)
        return {1, false}; // FAIL_INPUT: not a guest-owned page
    // Asking for the state a page already has succeeds but sets the second result. A fresh page
    // starts validated, so validating it gives {0, true}.
    if (st.validated == validate)
        return {0, true};
    st.validated = validate;
    return {0, false};
}

u64 rmpadjust_vmpl1(u64 vaddr)
{
    hv.log.push_back("rmpadjust " + sim::hex(vaddr & ~0xfffull));
    if (!(hv.sev_status & 4))
        ADD_FAILURE() << "simulated processor: RMPADJUST outside an SNP guest raises #UD";
    return hv.at_vmpl0 ? 0 : 6; // FAIL_PERMISSION below VMPL 0
}

bool rdrand64(u64 *value)
{
    if (hv.rdrand_failures) {
        hv.rdrand_failures--;
        return false;
    }
    if (hv.rdrand_values.empty()) {
        // The draw still counts as a success, with value 0, so a guest that retries until RDRAND
        // works does not loop for ever.
        ADD_FAILURE() << "simulated processor: RDRAND not primed";
        *value = 0;
        return true;
    }
    *value = hv.rdrand_values.front();
    hv.rdrand_values.pop_front();
    return true;
}

u64 xgetbv(u32 index)
{
    if (index != 0 || !(fake::processor.cr4 & cr4_osxsave))
        ADD_FAILURE() << "simulated processor: XGETBV raises #UD here";
    return hv.xcr0;
}

u64 save_flags_disable_interrupts()
{
    u64 f = hv.flags;
    hv.flags &= ~flags_if;
    return f;
}

void restore_interrupts(u64 saved_flags)
{
    // This can turn interrupts on but not off, so an inner save and restore pair leaves them
    // disabled for the outer one.
    if (saved_flags & flags_if)
        hv.flags |= flags_if;
}

void halt_forever() { sim::stop("<halt>"); }
void halt_forever_without_stack() { sim::stop("<halt without stack>"); }

} // namespace sev_cpu

// The decompressor's fatal printer, as the tests see it.
void boot_fatal_printf(const char *format, ...)
{
    // The format string is kept as it stands and the arguments are not expanded, so tests compare
    // against the raw format after "fatal: ".
    fake::boot.console += format;
    fake::boot.fatal = std::string("fatal: ") + format;
    sim::jump();
}
