/*
 * Builds an export table in memory from a list of names and CRCs. The constructor sorts the
 * entries and lays out one block: symbol records, CRCs, strings, then 64-byte target slots. Index
 * i stands for the same symbol in entries_ and in each of these arrays, so entries_ must keep its
 * order after construction; address_of relies on that.
 */
#include "kernel_table.h"

#include "version_crc.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace kavon::modload;

std::vector<table_entry> read_export_list(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string error;
    // A list that doesn't parse gives an empty result and its message is dropped, so callers have
    // to test for emptiness.
    auto list = kavon::modtools::parse_export_list(ss.str(), &error);
    std::vector<table_entry> out;
    if (list)
        for (auto &e : *list)
            out.push_back({e.name, e.crc});
    return out;
}

kernel_table::kernel_table(const std::function<void *(size_t)> &low_alloc, std::vector<table_entry> entries)
    : entries_(std::move(entries))
{
    // Sorting comes first because each position below follows from the index.
    std::sort(entries_.begin(), entries_.end(),
              [](const table_entry &a, const table_entry &b) { return a.name < b.name; });
    size_t n = entries_.size();
    size_t strings = 0;
    for (auto &e : entries_)
        strings += e.name.size() + 2; // name, NUL, empty namespace
    size_t syms_size = n * sizeof(kernel_symbol), crcs_size = n * 4, targets_size = n * 64;
    // The last 64 bytes make up for rounding the start of the slots up to a multiple of 64, which
    // can skip up to 63 bytes: tables of 100 bytes put the slots at 128.
    u8 *base = static_cast<u8 *>(low_alloc(syms_size + crcs_size + strings + targets_size + 64));
    auto *syms = reinterpret_cast<kernel_symbol *>(base);
    auto *crcs = reinterpret_cast<u32 *>(base + syms_size);
    char *str = reinterpret_cast<char *>(base + syms_size + crcs_size);
    targets_ = base + ((syms_size + crcs_size + strings + 63) & ~size_t(63));
    // Gives the distance from a field to its target. The records are therefore valid only at the
    // address where they are filled in and can't be copied elsewhere.
    auto rel = [](const void *field, const void *target) {
        return s32(reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(field));
    };
    for (size_t i = 0; i < n; i++) {
        const table_entry &e = entries_[i];
        memcpy(str, e.name.c_str(), e.name.size() + 1);
        u8 *target = targets_ + 64 * i;
        if (e.name == "param_ops_int")
            memcpy(target, &param_ops_int, sizeof param_ops_int);
        else
            target[0] = 0xc3; // a routine that returns, should anything ever call it
        syms[i].value_offset = rel(&syms[i].value_offset, target);
        syms[i].name_offset = rel(&syms[i].name_offset, str);
        // The empty namespace is the byte after the name's NUL. It isn't written here, so
        // low_alloc has to return zeroed memory. "kfree" takes 7 bytes in all.
        syms[i].namespace_offset = rel(&syms[i].namespace_offset, str + e.name.size() + 1);
        crcs[i] = e.crc;
        str += e.name.size() + 2;
    }
    table_ = export_table{syms, crcs, n};
}

// An unknown name gives 0, which param_ops() hands on as a null pointer.
u64 kernel_table::address_of(const std::string &name) const
{
    for (size_t i = 0; i < entries_.size(); i++)
        if (entries_[i].name == name)
            return reinterpret_cast<u64>(targets_ + 64 * i);
    return 0;
}
