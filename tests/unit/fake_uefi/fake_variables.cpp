/*
 * Keeps UEFI variables in a plain vector and answers the firmware's GetVariable and SetVariable
 * from it. The constructor hooks both services into the runtime table; each then validates its
 * pointers, reads the name and GUID from firmware memory, logs the call, applies an injected
 * failure if there is one, and only then touches the store. Tests reach the same store directly
 * through put and get, which skip the log and the injected failures. SetVariable stores through
 * put too, so both routes replace an existing entry in the same way.
 */
#include "fake_uefi/fake_variables.h"

#include <gtest/gtest.h>

namespace fake_uefi {

Variables::Variables(Firmware &fw) : fw_(fw)
{
    // Both handlers hold this object's address, so it has to stay in place for as long as the
    // firmware may call them.
    fw.set_runtime_service(FAKE_UEFI_RT_SLOT(get_variable), "GetVariable",
                           [this](Args &a) { return get_variable(a); });
    fw.set_runtime_service(FAKE_UEFI_RT_SLOT(set_variable), "SetVariable",
                           [this](Args &a) { return set_variable(a); });
}

void Variables::put(const std::u16string &name, const efi_guid &vendor, std::vector<u8> data, u32 attributes)
{
    // Replacing in place keeps at most one entry per name and GUID, which lets lookup and deletion
    // stop at the first match.
    for (auto &v : store_)
        if (v.first.first == name && same_guid(v.first.second, vendor)) {
            v.second = {attributes, std::move(data)};
            return;
        }
    store_.push_back({{name, vendor}, {attributes, std::move(data)}});
}

std::optional<Variables::Variable> Variables::get(const std::u16string &name, const efi_guid &vendor) const
{
    for (auto &v : store_)
        if (v.first.first == name && same_guid(v.first.second, vendor))
            return v.second;
    return std::nullopt;
}

bool Variables::any_set() const
{
    for (auto &c : calls_)
        if (c.set)
            return true;
    return false;
}

// Checks each two-byte unit before reading it, so a name that runs out of valid memory ends there
// and yields the units read so far. A name that reaches 1025 units without a NUL fails the test
// instead of looping on.
std::u16string Variables::read_name(u64 address)
{
    std::u16string s;
    for (u64 p = address; fw_.check_address(p, 2, "variable name"); p += 2) {
        char16_t c;
        memcpy(&c, fw_.at<void>(p), 2);
        if (c == 0)
            return s;
        s.push_back(c);
        if (s.size() > 1024) {
            ADD_FAILURE() << "fake firmware: variable name without its NUL";
            break;
        }
    }
    return s;
}

efi_status_t Variables::get_variable(Args &a)
{
    u64 name_ptr = a.word(), guid_ptr = a.word(), attr_ptr = a.word(), size_ptr = a.word(), data = a.word();
    if (!fw_.check_address(name_ptr, 2, "GetVariable name") || !fw_.check_address(guid_ptr, 16, "GetVariable GUID") ||
        !fw_.check_address(size_ptr, fw_.is32() ? 4 : 8, "GetVariable size"))
        return EFI_INVALID_PARAMETER;
    std::u16string name = read_name(name_ptr);
    efi_guid vendor = fw_.read_guid(guid_ptr);
    u64 room = fw_.read_uintn(size_ptr);
    // Logged ahead of the injected failure and the lookup, so calls that end in an error are
    // recorded too; those turned away for a bad pointer are not.
    calls_.push_back({false, name, 0, room});
    // Matches by name alone, whatever the GUID, and stays in force for later calls because nothing
    // removes the entry.
    if (auto f = get_failures_.find(name); f != get_failures_.end())
        return f->second;
    auto v = get(name, vendor);
    if (!v)
        return EFI_NOT_FOUND;
    // With 5 bytes stored and room for 0, the caller gets 5 back in its size. The data pointer is
    // not looked at before this point, so a size query may pass null.
    if (room < v->data.size()) {
        fw_.write_uintn(size_ptr, v->data.size());
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!fw_.check_address(data, v->data.size(), "GetVariable buffer"))
        return EFI_INVALID_PARAMETER;
    memcpy(fw_.at<void>(data), v->data.data(), v->data.size());
    fw_.write_uintn(size_ptr, v->data.size());
    if (attr_ptr && fw_.check_address(attr_ptr, 4, "GetVariable attributes"))
        memcpy(fw_.at<void>(attr_ptr), &v->attributes, 4);
    return EFI_SUCCESS;
}

efi_status_t Variables::set_variable(Args &a)
{
    u64 name_ptr = a.word(), guid_ptr = a.word();
    u32 attributes = u32(a.word());
    u64 size = a.word(), data = a.word();
    if (!fw_.check_address(name_ptr, 2, "SetVariable name") || !fw_.check_address(guid_ptr, 16, "SetVariable GUID"))
        return EFI_INVALID_PARAMETER;
    std::u16string name = read_name(name_ptr);
    efi_guid vendor = fw_.read_guid(guid_ptr);
    calls_.push_back({true, name, attributes, size});
    if (auto f = set_failures_.find(name); f != set_failures_.end())
        return f->second;
    // Deletion is settled before the attribute and data checks, so it needs no valid data pointer.
    // Deleting a variable that is not stored gives EFI_NOT_FOUND.
    if (attributes == 0 || size == 0) {
        for (auto it = store_.begin(); it != store_.end(); ++it)
            if (it->first.first == name && same_guid(it->first.second, vendor)) {
                store_.erase(it);
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    }
    if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
        return EFI_INVALID_PARAMETER;
    if (!fw_.check_address(data, size, "SetVariable data"))
        return EFI_INVALID_PARAMETER;
    const u8 *p = fw_.at<u8>(data);
    put(name, vendor, std::vector<u8>(p, p + size), attributes);
    return EFI_SUCCESS;
}

} // namespace fake_uefi
