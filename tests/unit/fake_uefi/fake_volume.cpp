/*
 * Builds a file system out of function tables in low memory, so that code under test can call it
 * through firmware pointers of either width. OpenVolume hands out a root instance, Open on the
 * root hands out file instances, and Read, GetInfo and Close find their state by the instance
 * address they are given. That state lives in handles_, which makes the number of open handles a
 * leak check for tests. Files are referred to by index into files_, and the public knobs are
 * consulted on each call, so a test can change them midway.
 */
#include "fake_uefi/fake_volume.h"

#include <gtest/gtest.h>

namespace fake_uefi {

namespace {
std::u16string read_name(Firmware &fw, u64 address)
{
    std::u16string s;
    for (u64 p = address; fw.check_address(p, 2, "file name"); p += 2) {
        char16_t c;
        memcpy(&c, fw.at<void>(p), 2);
        if (c == 0)
            break;
        s.push_back(c);
        if (s.size() > 4096) {
            ADD_FAILURE() << "fake volume: file name without end";
            break;
        }
    }
    return s;
}
} // namespace

Volume::Volume(Firmware &fw) : fw_(fw)
{
    // Fills table slots that have no behaviour here: a call through one fails the test and returns
    // EFI_UNSUPPORTED rather than jumping to a null pointer.
    auto unprimed = [](const char *name) {
        return [name](Args &) -> efi_status_t {
            ADD_FAILURE() << "fake volume: unprimed " << name << " was called";
            return EFI_UNSUPPORTED;
        };
    };
    // The order of these push_back calls is the layout of the file protocol's table, since
    // new_instance copies slot i to offset 8 + i * pointer width. Moving or dropping one would
    // send callers to the wrong function.
    slots_.push_back(fw.make_function("File.Open", [this](Args &a) -> efi_status_t {
        u64 self = a.word(), out = a.word(), name_addr = a.word();
        // These two parameters are 64 bits wide in both table widths, hence u64v instead of word.
        u64 mode = a.u64v(), attributes = a.u64v();
        OpenFile *dir = find(self);
        if (!dir || !dir->root) {
            ADD_FAILURE() << "fake volume: Open on something that is not the root";
            return EFI_INVALID_PARAMETER;
        }
        if (mode != EFI_FILE_MODE_READ || attributes != 0)
            ADD_FAILURE() << "fake volume: Open with mode " << mode << " attributes " << attributes;
        std::u16string name = read_name(fw_, name_addr);
        opened.push_back(name);
        for (size_t i = 0; i < files_.size(); i++)
            if (files_[i].name == name) {
                // Each Open creates its own instance at position 0, so one file opened twice is
                // read independently through each.
                fw_.write_uintn(out, new_instance(false, i));
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    }));
    slots_.push_back(fw.make_function("File.Close", [this](Args &a) -> efi_status_t {
        u64 self = a.word();
        // Erasing the entry makes a second Close of the same instance fail the test.
        if (handles_.erase(self) == 0) {
            ADD_FAILURE() << "fake volume: Close of something not open";
            return EFI_INVALID_PARAMETER;
        }
        return EFI_SUCCESS;
    }));
    slots_.push_back(fw.make_function("File.Delete", unprimed("File.Delete")));
    slots_.push_back(fw.make_function("File.Read", [this](Args &a) -> efi_status_t {
        u64 self = a.word(), size_ptr = a.word(), buffer = a.word();
        OpenFile *f = find(self);
        if (!f || f->root)
            return EFI_INVALID_PARAMETER;
        u64 want = fw_.read_uintn(size_ptr);
        // Recorded before read_status is applied, so refused reads show up in the list as well.
        read_requests.push_back(want);
        if (read_status != EFI_SUCCESS)
            return read_status;
        const auto &data = files_[f->file].data;
        u64 left = f->position < data.size() ? data.size() - f->position : 0;
        // For a 10-byte file at position 8, a request for 4 bytes has 2 left and returns 2. The
        // next one has 0 left and succeeds with 0 bytes, which is how the end of a file is
        // signalled.
        u64 n = std::min<u64>({want, left, max_read});
        if (zero_reads)
            n = 0;
        if (n && fw_.check_address(buffer, n, "read buffer"))
            memcpy(fw_.at<void>(buffer), data.data() + f->position, size_t(n));
        f->position += n;
        fw_.write_uintn(size_ptr, n);
        return EFI_SUCCESS;
    }));
    slots_.push_back(fw.make_function("File.Write", unprimed("File.Write")));
    slots_.push_back(fw.make_function("File.GetPosition", unprimed("File.GetPosition")));
    slots_.push_back(fw.make_function("File.SetPosition", unprimed("File.SetPosition")));
    slots_.push_back(fw.make_function("File.GetInfo", [this](Args &a) -> efi_status_t {
        u64 self = a.word(), guid = a.word(), size_ptr = a.word(), buffer = a.word();
        OpenFile *f = find(self);
        if (!f || f->root)
            return EFI_INVALID_PARAMETER;
        if (!same_guid(fw_.read_guid(guid), EFI_FILE_INFO_GUID))
            return EFI_UNSUPPORTED;
        if (get_info_status != EFI_SUCCESS)
            return get_info_status;
        const auto &name = files_[f->file].name;
        // The name follows the fixed part together with its NUL, two bytes per unit: a
        // three-letter name adds 8 bytes. A smaller buffer gets this figure back in its size.
        u64 need = sizeof(efi_file_info) + (name.size() + 1) * 2;
        if (fw_.read_uintn(size_ptr) < need) {
            fw_.write_uintn(size_ptr, need);
            return EFI_BUFFER_TOO_SMALL;
        }
        if (!fw_.check_address(buffer, need, "file info"))
            return EFI_INVALID_PARAMETER;
        efi_file_info info{};
        info.size = need;
        // May differ from the real data size, while Read goes on using the real one; that lets a
        // test present a file whose length is misreported.
        info.file_size = files_[f->file].reported_size;
        info.physical_size = info.file_size;
        memcpy(fw_.at<void>(buffer), &info, sizeof(info));
        memcpy(fw_.at<u8>(buffer) + sizeof(info), name.c_str(), (name.size() + 1) * 2);
        fw_.write_uintn(size_ptr, need);
        return EFI_SUCCESS;
    }));
    slots_.push_back(fw.make_function("File.SetInfo", unprimed("File.SetInfo")));
    slots_.push_back(fw.make_function("File.Flush", unprimed("File.Flush")));

    size_t w = fw.is32() ? 4 : 8;
    // The table is an 8-byte revision followed by one function pointer, 12 bytes for 32-bit
    // firmware and 16 for 64-bit. It comes from low memory so that a 32-bit pointer can reach it.
    u8 *fs = static_cast<u8 *>(fw.alloc_low(8 + w));
    u64 open_volume = fw.make_function("OpenVolume", [this](Args &a) -> efi_status_t {
        a.word(); // This
        u64 out = a.word();
        if (open_volume_status != EFI_SUCCESS)
            return open_volume_status;
        volumes_opened++;
        fw_.write_uintn(out, new_instance(true, 0));
        return EFI_SUCCESS;
    });
    u64 revision = 0x10000;
    memcpy(fs, &revision, 8);
    memcpy(fs + 8, &open_volume, w);
    fs_ = fw.low_address(fs);
}

void Volume::add_file(const std::u16string &name, std::vector<u8> data, u64 reported_size)
{
    // Taken before the data is moved away on the next line. All bits set is the default and stands
    // for the data's own size.
    u64 size = reported_size == ~u64(0) ? data.size() : reported_size;
    files_.push_back({name, std::move(data), size});
}

u64 Volume::new_instance(bool root, size_t file)
{
    size_t w = fw_.is32() ? 4 : 8;
    u8 *p = static_cast<u8 *>(fw_.alloc_low(8 + slots_.size() * w));
    u64 revision = 0x10000;
    memcpy(p, &revision, 8);
    for (size_t i = 0; i < slots_.size(); i++)
        memcpy(p + 8 + i * w, &slots_[i], w);
    u64 address = fw_.low_address(p);
    // The table's address doubles as the key, and Close removes only this entry, not the table
    // memory.
    handles_[address] = {root, file, 0};
    return address;
}

Volume::OpenFile *Volume::find(u64 instance)
{
    // Gives null for an instance that was never handed out or is already closed. The pointer stays
    // valid while others are opened, since std::map does not move its elements.
    auto it = handles_.find(instance);
    return it == handles_.end() ? nullptr : &it->second;
}

} // namespace fake_uefi
