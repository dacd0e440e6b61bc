// kavon-btf's reader of a base section, fed arbitrary bytes: it must refuse or accept without
// reading outside them, and a split section made on an accepted base must be well formed.
#include "btf_writer.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kavon::btf::writer w;
    std::vector<uint8_t> base(data, data + size);
    if (!w.set_base(base).empty())
        return 0;
    using namespace kavon::btf;
    std::vector<uint8_t> bits;
    append(bits, int_data(int_signed, 32));
    uint32_t id = w.add({w.str("fuzz"), info(kind_int, 0), 4}, bits);
    w.add_unique({0, info(kind_ptr, 0), id});
    std::vector<uint8_t> out = w.section();
    header h;
    std::memcpy(&h, out.data(), sizeof(h));
    if (h.magic != magic || sizeof(h) + h.str_off + h.str_len != out.size())
        std::abort();
    return 0;
}
