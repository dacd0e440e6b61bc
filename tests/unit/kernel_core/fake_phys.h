// Sparse fake physical memory for the boot-data seams: regions at chosen addresses; any access
// outside them is refused (and counted), so a test sees every stray read.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "boot/phys_access.h"

class fake_phys {
public:
    std::vector<uint8_t> &region(uint64_t phys, size_t size, uint8_t fill = 0)
    {
        auto &r = regions_[phys];
        r.assign(size, fill);
        return r;
    }
    void put(uint64_t phys, const void *data, size_t len)
    {
        std::memcpy(region(phys, len).data(), data, len);
    }
    phys_access access() { return {&fake_phys::map, this}; }
    int refused = 0;

private:
    static const void *map(void *ctx, uint64_t phys, uint64_t len)
    {
        auto *self = static_cast<fake_phys *>(ctx);
        for (auto &[base, bytes] : self->regions_)
            if (phys >= base && phys - base <= bytes.size() && len <= bytes.size() - (phys - base))
                return bytes.data() + (phys - base);
        self->refused++;
        return nullptr;
    }
    std::map<uint64_t, std::vector<uint8_t>> regions_;
};
