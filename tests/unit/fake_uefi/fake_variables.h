// A variable store for the fake firmware: GetVariable and SetVariable with the UEFI rules the
// stub depends on (size query, buffer too small, delete by attributes 0 or size 0, runtime access
// only with boot-service access), per-variable failure injection and a log of every call.
#pragma once
#include "fake_uefi/fake_uefi.h"

#include <optional>

namespace fake_uefi {

class Variables {
public:
    // Installs both services in fw's runtime-services table.
    explicit Variables(Firmware &fw);

    struct Variable {
        u32 attributes;
        std::vector<u8> data;
    };
    struct Call {
        bool set;
        std::u16string name;
        u32 attributes; // SetVariable's
        u64 size;       // the size asked for (GetVariable) or written (SetVariable)
    };

    void put(const std::u16string &name, const efi_guid &vendor, std::vector<u8> data,
             u32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    std::optional<Variable> get(const std::u16string &name, const efi_guid &vendor) const;
    // The next calls of that variable's GetVariable or SetVariable answer status.
    void fail_get(const std::u16string &name, efi_status_t status) { get_failures_[name] = status; }
    void fail_set(const std::u16string &name, efi_status_t status) { set_failures_[name] = status; }
    const std::vector<Call> &calls() const { return calls_; }
    bool any_set() const;

private:
    efi_status_t get_variable(Args &a);
    efi_status_t set_variable(Args &a);
    std::u16string read_name(u64 address);

    Firmware &fw_;
    std::vector<std::pair<std::pair<std::u16string, efi_guid>, Variable>> store_;
    std::map<std::u16string, efi_status_t> get_failures_, set_failures_;
    std::vector<Call> calls_;
};

} // namespace fake_uefi
