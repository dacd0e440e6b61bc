// The SEV hooks as a machine without SEV answers them, recording what was asked: for the tests of
// the head's own code. The SEV tests link the real hooks instead.
#include "fakes.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "coco/sev_hooks.h"

// SEV hooks: a machine without SEV, recording what was asked.
u64 sev_status_copy;
void detect_and_enable_sev(boot_params *) { fake::boot.sev_calls.push_back("detect"); }
u64 map_cc_blob_for_sev(u64 top)
{
    fake::boot.sev_calls.push_back("map_cc_blob");
    return top;
}
void halt_on_unsupported_snp_features() { fake::boot.sev_calls.push_back("snp_features"); }
namespace {
void record_sev(const char *what, u64 address)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %llx", what, static_cast<unsigned long long>(address));
    fake::boot.sev_calls.push_back(buf);
    if (fake::boot.on_sev_call)
        fake::boot.on_sev_call(buf);
}
} // namespace
void snp_convert_page_shared(u64 address) { record_sev("shared", address); }
void snp_convert_page_private(u64 address) { record_sev("private", address); }
bool is_ghcb_page_fault(u64 address) { return (address & ~0xfffull) == fake::boot.ghcb_page; }
void release_boot_ghcb() { fake::boot.sev_calls.push_back("release_ghcb"); }
void do_vc_no_ghcb(pt_regs *, u64) { fake::boot.sev_calls.push_back("vc_early"); }
void handle_vc_exception(pt_regs *, u64) { fake::boot.sev_calls.push_back("vc"); }

