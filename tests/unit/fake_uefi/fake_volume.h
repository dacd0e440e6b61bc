// A simple file system for the fake firmware: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL with a root
// directory of named files, in either table width.
#pragma once
#include "fake_uefi/fake_uefi.h"

namespace fake_uefi {

class Volume {
public:
    explicit Volume(Firmware &fw);
    // reported_size: the FileSize GetInfo reports, when it is to differ from the data's size.
    void add_file(const std::u16string &name, std::vector<u8> data, u64 reported_size = ~u64(0));
    // The EFI_SIMPLE_FILE_SYSTEM_PROTOCOL instance.
    u64 protocol() const { return fs_; }

    // Knobs.
    u64 max_read = ~u64(0);          // bytes one Read hands out at most
    bool zero_reads = false;         // every Read succeeds with 0 bytes
    efi_status_t open_volume_status = EFI_SUCCESS;
    efi_status_t get_info_status = EFI_SUCCESS;
    efi_status_t read_status = EFI_SUCCESS;

    // What happened.
    std::vector<std::u16string> opened;  // names passed to Open, in order
    std::vector<u64> read_requests;      // buffer sizes passed to Read, in order
    unsigned volumes_opened = 0;
    int open_handles() const { return int(handles_.size()); }

private:
    struct OpenFile {
        bool root;
        size_t file;
        u64 position;
    };
    u64 new_instance(bool root, size_t file);
    OpenFile *find(u64 instance);

    Firmware &fw_;
    struct File {
        std::u16string name;
        std::vector<u8> data;
        u64 reported_size;
    };
    std::vector<File> files_;
    std::map<u64, OpenFile> handles_;
    std::vector<u64> slots_; // the file protocol's functions, shared by every instance
    u64 fs_ = 0;
};

} // namespace fake_uefi
