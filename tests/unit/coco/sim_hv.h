// A simulated AMD hypervisor (with its SEV firmware and an SVSM) behind the SEV processor seam
// sev_cpu.h. It is written from the GHCB standard as a checker: it reads the GHCB page and the
// MSR values at the offsets and codes it knows itself, refuses what a real hypervisor refuses
// (an exit on a page that is not shared and registered, a wrong usage or version, a missing
// valid bit, a page-state change out of order) and fails the running test when it does.
#pragma once
#include <kavon/ktl/types.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

struct cpuid_answer {
    u32 eax, ebx, ecx, edx;
};

// The RMP's view of one guest page.
struct page_state {
    bool shared = false;
    bool validated = false;
};

struct hypervisor {
    // ---- configuration ----
    u64 sev_status = 0;               // SEV status MSR
    u16 version_min = 1, version_max = 2;
    std::optional<u64> sev_info_reply; // replaces the SEV-information response when set
    u64 features = 1;                 // hypervisor feature bits (bit 0 SNP)
    std::optional<u64> features_reply;
    std::optional<u64> register_reply;
    bool at_vmpl0 = true;             // RMPADJUST succeeds
    u64 svsm_caa_msr = 0;
    u64 xss = 0;
    u64 xcr0 = 1;
    u64 flags = 0x202;                // interrupts on
    u64 tsc = 0x1122334455667788ull;
    u32 tsc_aux = 0x7;
    std::deque<u64> rdrand_values;    // each draw takes one; empty: a draw fails
    unsigned rdrand_failures = 0;     // draws that fail before the values are handed out
    std::map<std::pair<u32, u32>, cpuid_answer> cpuid; // (leaf, subleaf) as the hypervisor answers
    std::optional<u64> cpuid_msr_reply; // replaces every MSR-protocol CPUID response when set
    // Exit codes whose answer leaves out a register's valid bit: (exit code, valid bit).
    std::set<std::pair<u64, unsigned>> omit_valid;
    // An event to report on the next GHCB exit (sw_exit_info_1 = 1, sw_exit_info_2 = event).
    std::optional<u64> inject_event;
    std::optional<u64> exit_info_1_reply; // any other status in sw_exit_info_1
    // Port input: each byte read from a port comes from here (repeats the last when empty).
    std::map<u16, std::deque<u8>> port_input;
    // Page-state changes the hypervisor answers with an error.
    bool refuse_psc = false;
    // SVSM: results of successive validate calls (0 when empty) and whether it takes them up.
    std::deque<u64> svsm_results;
    bool svsm_takes_calls = true;
    // Checks that the GHCB page's mapping is decrypted in the guest's tables (set by tests that
    // run the real identity map).
    std::function<bool(u64 gpa)> page_mapped_decrypted;

    // ---- state and observations ----
    u64 ghcb_msr = 0;
    std::optional<u64> registered_ghcb; // GPA registered through the MSR protocol
    u16 negotiated_version = 0;         // what the hypervisor answered (max it allows)
    std::map<u64, page_state> pages;     // pages not listed are private and validated
    std::vector<std::string> log;        // every exchange, in order
    std::vector<std::pair<u16, std::vector<u8>>> port_output; // (port, bytes) per exit
    std::vector<std::pair<u16, u32>> port_input_exits;        // (port, elements) per input exit
    unsigned msr_cpuid_exchanges = 0;
    unsigned svsm_calls = 0;
    bool interrupts_disabled_during_svsm = true;
    u64 last_ioio_info = 0;
    std::optional<std::pair<u32, u32>> terminated; // (set, reason)
    std::optional<u64> ghcb_terminate_info2;        // feature bits of a GHCB termination
};

extern hypervisor hv;

// Resets the hypervisor, the SEV globals and the fakes the SEV code runs on.
void reset();

// Runs body; returns "" when it returned, "terminate S R" after a termination request, the
// boot_error message, or "<halt>".
std::string run(const std::function<void()> &body);

} // namespace sim
