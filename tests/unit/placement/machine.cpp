/*
 * Sets up a fake PC for one run of the load-address choice and collects what it did. Construction
 * resets the shared globals, then the setters fill the boot parameter block, fake physical memory
 * and the processor's answers, and choose() runs the real code and returns its console text. The
 * slot areas are read from the global table, so they describe the latest run. Since nearly all of
 * this state is global, only the machine made last can be run, and tests change the paging and
 * soft-reserve switches after construction.
 */
#include "machine.h"

#include "bootlib/cpu_ops_fake.h"
#include "decompressor/fakes.h"

#include <gtest/gtest.h>

#include <kavon/bootlib/boot_cmdline.h>
#include <kavon/bootlib/cpu_flags.h>

#include <cstring>

#include "unpack/boot_heap.h"
#include "paging/ident_map.h"
#include "efi_options.h"
#include "placement/kaslr.h"
#include "fresh_state.h"

bool soft_reserve_honoured = true;
bool efi_soft_reserve_honoured(void) { return soft_reserve_honoured; }
u32 five_level_paging;

namespace placement_test {

machine::machine(std::optional<std::string> line) : bp(std::make_unique<boot_params>())
{
    std::memset(bp.get(), 0, sizeof(*bp));
    fake::mem = fake::memory{};
    fake::serial_console_on_bus();
    current_boot_params = bp.get();
    placement_fresh_state();
    soft_reserve_honoured = true;
    five_level_paging = 0;

    bp->hdr.init_size = 0x3000000;
    if (line) {
        cmdline = *line;
        // The block keeps the address of this object's own string, so cmdline must not be changed
        // afterwards nor the machine moved. Without a line the pointer stays 0.
        u64 at = reinterpret_cast<u64>(cmdline.c_str());
        bp->hdr.cmd_line_ptr = static_cast<u32>(at);
        bp->ext_cmd_line_ptr = static_cast<u32>(at >> 32);
    }
    processor(true, true, {0x1234}, 0x5678);
}

machine::~machine()
{
    // A machine made later may have put its own block here, and that one must stay in place.
    if (current_boot_params == bp.get())
        current_boot_params = nullptr;
}

void machine::e820(const std::vector<e820_range> &ranges)
{
    // The count field is 8 bits wide, so 256 ranges would be stored as 0.
    bp->e820_entries = static_cast<u8>(ranges.size());
    for (size_t i = 0; i < ranges.size(); i++)
        bp->e820_table[i] = {ranges[i].addr, ranges[i].size, ranges[i].type};
}

void machine::efi_map(const std::vector<efi_range> &ranges, u32 stride, u64 map_addr)
{
    bp->efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
    bp->efi_info.efi_memmap = static_cast<u32>(map_addr);
    bp->efi_info.efi_memmap_hi = static_cast<u32>(map_addr >> 32);
    bp->efi_info.efi_memdesc_size = stride;
    bp->efi_info.efi_memmap_size = static_cast<u32>(ranges.size() * stride);
    // The extra descriptor covers the last entry when the stride is shorter than a descriptor, and
    // a stride of 0 still gets some RAM.
    fake::mem.add_ram(map_addr, ranges.size() * (stride ? stride : 1) + sizeof(efi_memory_desc_t));
    for (size_t i = 0; i < ranges.size(); i++) {
        efi_memory_desc_t d{};
        d.type = ranges[i].type;
        d.phys_addr = ranges[i].start;
        d.num_pages = ranges[i].pages;
        d.attribute = ranges[i].attribute;
        fake::mem.put(map_addr + i * stride, d);
    }
}

void machine::ramdisk(u64 addr, u64 size)
{
    bp->hdr.ramdisk_image = static_cast<u32>(addr);
    bp->ext_ramdisk_image = static_cast<u32>(addr >> 32);
    bp->hdr.ramdisk_size = static_cast<u32>(size);
    bp->ext_ramdisk_size = static_cast<u32>(size >> 32);
}

void machine::processor(bool rdrand, bool tsc, std::vector<std::optional<u64>> rdrand_answers, u64 tsc_value)
{
    cpu_ops_fake::reset();
    std::memset(&boot_cpu_flags, 0, sizeof(boot_cpu_flags));
    boot_cpu_flags.loaded = 1;
    // The feature number divided by 32 selects the word and the remainder the bit; number 35, for
    // instance, would be bit 3 of word 1.
    if (rdrand)
        boot_cpu_flags.words[cpu_feature_rdrand / 32] |= 1u << (cpu_feature_rdrand % 32);
    if (tsc)
        boot_cpu_flags.words[cpu_feature_tsc / 32] |= 1u << (cpu_feature_tsc % 32);
    // Enough answers for every draw of a test; each draw takes the first that is ready.
    std::vector<std::optional<u64>> answers;
    for (int i = 0; i < 4; i++)
        answers.insert(answers.end(), rdrand_answers.begin(), rdrand_answers.end());
    cpu_ops_fake::prime_rdrand(answers);
    cpu_ops_fake::prime_tsc(tsc_value);
}

std::string machine::choose()
{
    // The bus keeps everything sent since the reset, so the length before the call separates this
    // run's text from earlier output.
    size_t before = fake::bus.transmitted.size();
    choose_load_addresses(input, 0x800000, &output, image_size, &virt);
    std::string text;
    for (char c : fake::bus.transmitted.substr(before))
        if (c != '\r')
            text += c;
    return text;
}

std::vector<std::pair<u64, u64>> machine::slot_areas() const
{
    std::vector<std::pair<u64, u64>> out;
    for (u32 i = 0; i < kaslr_slot_area_count; i++)
        out.emplace_back(kaslr_slot_table[i].address, kaslr_slot_table[i].slot_count);
    return out;
}

std::string console_text()
{
    std::string text;
    for (char c : fake::bus.transmitted)
        if (c != '\r')
            text += c;
    return text;
}

} // namespace placement_test
