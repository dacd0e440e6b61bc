// libFuzzer target: the placement code's readers of firmware and loader data (the ACPI root
// pointer search, the SRAT, the EFI configuration tables and memory map, the e820 table, setup_data
// and the command-line options) over arbitrary bytes. Built with clang when it is installed; ctest
// runs a bounded number of inputs from a fixed seed.
//
// The input is: one length byte and that many bytes of command line, then the boot parameter
// block, then firmware memory F. Physical memory below 1 MiB repeats F over and over (so the BIOS
// data area, the EBDA and the BIOS area hold input wherever they are looked at); from 1 MiB on it
// is F once, and a read beyond that ends the input's run (a machine would read whatever is there).
// A loop over a declared length thus walks out of the input within about 1 MiB.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <kavon/bootlib/boot_cmdline.h>
#include <kavon/cpu_ops.h>

#include "efi_options.h"
#include "paging/ident_map.h"
#include "phys_mem.h"
#include "fresh_state.h"
#include "placement/kaslr.h"
#include "port_io.h"
#include "unpack/boot_heap.h"

namespace {
constexpr u64 low_memory_end = 0x100000;
std::vector<u8> firmware;
std::jmp_buf stop;

void copy_out(u64 addr, void *dst, u64 len)
{
    u8 *out = static_cast<u8 *>(dst);
    for (u64 i = 0; i < len; i++) {
        u64 a = addr + i;
        if (a < addr || firmware.empty())
            std::longjmp(stop, 1);
        if (a < low_memory_end)
            out[i] = firmware[a % firmware.size()];
        else if (a - low_memory_end < firmware.size())
            out[i] = firmware[a - low_memory_end];
        else
            std::longjmp(stop, 1);
    }
}
template <class T> T load(u64 addr)
{
    T v;
    copy_out(addr, &v, sizeof(T));
    return v;
}
} // namespace

u8 phys_read8(u64 addr) { return load<u8>(addr); }
u16 phys_read16(u64 addr) { return load<u16>(addr); }
u32 phys_read32(u64 addr) { return load<u32>(addr); }
u64 phys_read64(u64 addr) { return load<u64>(addr); }
void phys_read_bytes(u64 src, void *dst, u64 len) { copy_out(src, dst, len); }

extern "C" void boot_warn(const char *) {}
extern "C" void boot_error(const char *) { std::longjmp(stop, 1); }
port_io_ops port_io_hooks;
u32 five_level_paging;
bool efi_soft_reserve_honoured(void) { return true; }
extern "C" bool test_cpu_feature_bit(u32) { return true; }
namespace cpu_ops {
bool rdrand64(u64 *value)
{
    *value = 0x0123456789abcdefull;
    return true;
}
u64 rdtsc() { return 42; }
} // namespace cpu_ops

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t line_len = data[0] < size - 1 ? data[0] : size - 1;
    std::string line(reinterpret_cast<const char *>(data + 1), line_len);
    size_t rest = 1 + line_len;
    boot_params bp{};
    size_t bp_len = size - rest < sizeof(bp) ? size - rest : sizeof(bp);
    std::memcpy(&bp, data + rest, bp_len);
    rest += bp_len;
    firmware.assign(data + rest, data + size);

    u64 cmdline = reinterpret_cast<u64>(line.c_str());
    bp.hdr.cmd_line_ptr = static_cast<u32>(cmdline);
    bp.ext_cmd_line_ptr = static_cast<u32>(cmdline >> 32);
    current_boot_params = &bp;
    placement_fresh_state();

    if (setjmp(stop) == 0) {
        bp.acpi_rsdp_addr = find_rsdp_address();
        u64 output = 0x1000000, virt = 0x1000000;
        choose_load_addresses(0x1000000, 0, &output, 0x4000000, &virt);
        if (output & 0x1fffff || virt & 0x1fffff)
            __builtin_trap();
    }
    current_boot_params = nullptr;
    return 0;
}
