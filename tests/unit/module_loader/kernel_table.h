// A stand-in for the kernel core's export table, built in memory below 2 GiB from an export
// list (the one the fixture module was built against), so that the module's 32-bit relocations
// to it fit. Every function name gets a small routine slot of its own; param_ops_int is the
// loader's real operations record.
#pragma once
#include "module_loader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct table_entry {
    std::string name;
    uint32_t crc;
};

class kernel_table {
public:
    // Entries in any order; they are sorted by name here. low_alloc gives memory below 2 GiB.
    kernel_table(const std::function<void *(size_t)> &low_alloc, std::vector<table_entry> entries);
    kavon::modload::export_table table() const { return table_; }
    u64 address_of(const std::string &name) const;
    // The copy of param_ops_int the table names.
    const kernel_param_ops *param_ops() const
    {
        return reinterpret_cast<const kernel_param_ops *>(address_of("param_ops_int"));
    }

private:
    kavon::modload::export_table table_;
    std::vector<table_entry> entries_;
    u8 *targets_ = nullptr;
};

// The entries of an export list file ("name signature" lines), with their version CRCs; empty
// when the file can't be read.
std::vector<table_entry> read_export_list(const std::string &path);
