/*
 * Checks two linked pieces and a compressed payload against each other and lays them out as one
 * bootable file. build_image first resolves symbols, tests the pieces and derives the sizes,
 * returning an error text at the first mismatch; only then does it fill the output buffer, so a
 * failed build leaves that buffer untouched. The pieces are copied first, the headers go over
 * them, and the checksum comes last because it sums the finished bytes. Symbols of the
 * protected-mode part count from its own start, so setup_size is added wherever a file offset or
 * PE address is wanted.
 */
#include "image_builder.h"

#include "image_records.h"
#include "init_size.h"

#include <kavon/boot_params.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>

namespace image {

namespace {

constexpr uint32_t page = 0x1000;
constexpr uint32_t sector = 512;
constexpr uint32_t file_alignment = 0x200;
constexpr uint32_t setup_code_start = 0x26c;
constexpr uint32_t pe_headers_end = pe_headers_offset + sizeof(pe_headers);
constexpr uint32_t handover64_distance = 0x200;

constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// A range that runs past the end counts as not zero, so callers use this as a bounds check too.
// Comparing len with the bytes left after off avoids overflow in off + len.
bool all_zero(const std::vector<uint8_t> &b, uint64_t off, uint64_t len)
{
    if (off > b.size() || len > b.size() - off)
        return false;
    for (uint64_t i = 0; i < len; ++i)
        if (b[off + i])
            return false;
    return true;
}

// Copying bytes means off needs no alignment, as for the header at 0x1f1. Neither put nor get
// checks bounds; the caller must have done so.
template <class T> void put(std::vector<uint8_t> &b, uint64_t off, const T &v) { std::memcpy(b.data() + off, &v, sizeof(T)); }
template <class T> T get(const std::vector<uint8_t> &b, uint64_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

// Lets a group of lookups run without a test after each: an absent symbol yields 0 and the first
// absent name is kept. Since 0 is also a valid address, test missing before using the values.
struct symbols_needed {
    const linked_piece &piece;
    const char *piece_name;
    std::string missing;
    uint64_t operator()(const char *name)
    {
        auto v = piece.symbol(name);
        if (!v && missing.empty())
            missing = std::string(piece_name) + " has no symbol " + name;
        return v.value_or(0);
    }
};

void section(pe_section_header &s, const char *name, uint32_t va, uint32_t vsize, uint32_t raw, uint32_t rsize,
             uint32_t characteristics)
{
    std::memset(&s, 0, sizeof(s));
    std::strncpy(s.name, name, sizeof(s.name));
    s.virtual_address = va;
    s.virtual_size = vsize;
    s.pointer_to_raw_data = raw;
    s.size_of_raw_data = rsize;
    s.characteristics = characteristics;
}

} // namespace

std::string build_image(const build_inputs &in, std::vector<uint8_t> &file, layout &out)
{
    out = layout{};
    // --- check the setup program ---
    const linked_piece &setup = in.setup;
    symbols_needed ss{setup, "the setup program", {}};
    // The setup program may name its reservation of the table either way.
    auto own_compat = setup.symbol("setup_compat_table");
    uint64_t compat = own_compat ? *own_compat : ss("compat_entry_table");
    uint64_t tail = ss("setup_tail_marker");
    if (!ss.missing.empty())
        return ss.missing;
    if (!all_zero(setup.bytes, 0, SETUP_HEADER_OFFSET) || setup.bytes.size() <= setup_code_start)
        return "the setup program must leave [0, 0x1f1) to the headers and have code after 0x26c";
    // The headers take the first page and .setup needs at least one page before the table, hence
    // 0x2000. Passing this also proves the piece has at least 0x2020 bytes, which covers the
    // header read below.
    if (compat % page != 0 || compat < 2 * page || !all_zero(setup.bytes, compat, compat_entry_table_size))
        return "compat_entry_table must be 0x20 free bytes at a page boundary from 0x2000";

    // A setup program either brings its own header with the values it fixes (the builder then
    // adds what depends on the rest of the image) or leaves the header to the builder, with room
    // for the version text.
    setup_header own = get<setup_header>(setup.bytes, SETUP_HEADER_OFFSET);
    bool own_header = !all_zero(setup.bytes, SETUP_HEADER_OFFSET, sizeof(setup_header));
    uint64_t version = 0;
    if (own_header) {
        // 0x6aeb is stored as eb 6a, a short jump of 0x6a from 0x202, the address after it, to the
        // code at 0x26c.
        if (own.boot_flag != SETUP_BOOT_FLAG || own.header != SETUP_HEADER_MAGIC ||
            own.version != BOOT_PROTOCOL_VERSION || own.jump != 0x6aeb || own.kernel_version == 0)
            return "the setup program's own header lacks boot_flag, jump, \"HdrS\", version or kernel_version";
        if (own.setup_sects || own.syssize || own.payload_offset || own.payload_length || own.init_size ||
            own.handover_offset || own.kernel_info_offset || own.xloadflags)
            return "the setup program's header must leave the builder's fields 0";
        // The field counts from 0x200, so a stored 0x2e00 means offset 0x3000.
        if (own.kernel_version + 0x200u >= setup.bytes.size())
            return "the setup program's kernel_version points outside it";
    } else {
        version = ss("kernel_version_text");
        uint64_t version_end = ss("kernel_version_text_end");
        if (!ss.missing.empty())
            return ss.missing;
        // The extra byte is the terminator, which is not written separately because the room must
        // already be zero: 10 characters need 11 bytes.
        if (version_end <= version || version_end - version < in.version_text.size() + 1 ||
            !all_zero(setup.bytes, version, version_end - version))
            return "the version text does not fit the setup program's room for it";
    }
    if (tail + 4 != setup.bytes.size() || get<uint32_t>(setup.bytes, tail) != setup_tail_marker_value)
        return "setup_tail_marker must hold 0x5a5aaa55 and end the setup program";
    // With 0x3010 bytes and the table at 0x2000, setup_size is 0x4000: 32 sectors, stored as 31 in
    // the one-byte setup_sects, whose limit the next test enforces.
    uint64_t setup_size = std::max(align_up(setup.bytes.size(), page), compat + page);
    if (setup_size / sector - 1 > 0xff)
        return "the setup program is larger than 255 sectors after the first";

    // --- check the protected-mode part ---
    const linked_piece &pm = in.protected_mode;
    symbols_needed ps{pm, "the protected-mode part", {}};
    uint64_t head = ps("_head"), payload_at = ps("compressed_payload");
    uint64_t csize_at = ps("compressed_image_size"), dsize_at = ps("decompressed_image_size");
    uint64_t footprint_at = ps("kernel_core_footprint");
    uint64_t pe_entry = ps("efi_pe_image_entry"), pe32_entry = ps("firmware32_pe_entry");
    uint64_t handover32 = ps("firmware32_handover_entry"), handover64 = ps("efi_handover64_entry");
    uint64_t kinfo = ps("kernel_info"), data = ps("_data"), end = ps("_end");
    if (!ps.missing.empty())
        return ps.missing;
    if (head != 0)
        return "the protected-mode part must be linked with _head at 0";
    // The required order is _data <= file bytes <= _end <= memory image. Page alignment lets .data
    // start its own PE section right after .text; anything between the file bytes and _end exists
    // only in memory.
    if (data % page != 0 || data > pm.bytes.size() || end < pm.bytes.size() || end > pm.memory_end)
        return "_data must be page-aligned inside the file bytes and _end at or past them";
    // The setup header stores only the 32-bit handover entry; a 64-bit loader adds 0x200 to it, so
    // the distance is fixed.
    if (handover64 != handover32 + handover64_distance)
        return "efi_handover64_entry must lie 0x200 after firmware32_handover_entry";
    for (uint64_t at : {pe_entry, pe32_entry, handover32, handover64})
        if (at >= data)
            return "an entry point lies outside the code at " + hex(at);
    if (!all_zero(pm.bytes, kinfo, kernel_info_reserved_size))
        return "kernel_info must be 20 free bytes";
    for (uint64_t at : {csize_at, dsize_at, footprint_at})
        if (at + 4 > pm.bytes.size())
            return "a payload constant lies outside the file bytes";

    // --- check the payload against what the part carries ---
    const std::vector<uint8_t> &payload = in.payload;
    // The length test leaves room for the four-byte trailer, and the offset test keeps the
    // subtraction from wrapping before the comparison reads the bytes.
    if (payload.size() < 8 || payload_at > pm.bytes.size() || payload.size() > pm.bytes.size() - payload_at ||
        std::memcmp(pm.bytes.data() + payload_at, payload.data(), payload.size()) != 0)
        return "the protected-mode part does not carry this payload at compressed_payload";
    uint64_t frame_size = payload.size() - 4;
    // zstd's error codes are size_t values near the maximum, so this one comparison rejects a
    // damaged frame as well as a wrong length.
    if (ZSTD_findFrameCompressedSize(payload.data(), payload.size()) != frame_size)
        return "the payload is not one zstd frame followed by the size trailer";
    uint32_t decompressed = get<uint32_t>(payload, frame_size);
    if (get<uint32_t>(pm.bytes, csize_at) != payload.size() || get<uint32_t>(pm.bytes, dsize_at) != decompressed)
        return "compressed_image_size or decompressed_image_size does not match the payload";
    // Gets the frame without the trailer, since the function walks its whole input and would try
    // to parse those four bytes as another frame.
    size_t margin = ZSTD_decompressionMargin(payload.data(), frame_size);
    if (ZSTD_isError(margin))
        return "zstd cannot give the frame's in-place margin";
    uint32_t footprint = get<uint32_t>(pm.bytes, footprint_at);
    // The decoded kernel core overwrites what the moved copy holds before the payload, so the
    // code that runs after the decoding (relocated_head onwards) must lie after it.
    if (auto relocated = pm.symbol("relocated_head"); relocated && *relocated < payload_at + payload.size())
        return "relocated_head lies before the end of the payload, where the decoded kernel core overwrites it";
    auto own_init_size = pm.symbol("image_init_size");
    if (own_init_size && *own_init_size + 4 > pm.bytes.size())
        return "image_init_size lies outside the file bytes";

    // Rounded up to 2 MiB: 0x1234000 decoded bytes with a footprint of 0x1500000 give 0x1600000.
    uint64_t needed = align_up(std::max<uint64_t>(decompressed, footprint), 0x200000);
    // Continuing those numbers, a margin of 0x10000, _end at 0x900000 and a frame end at 0x800000
    // need 0x1234000 + 0x10000 + 0x100000 = 0x1344000 for decoding in place, so 0x1600000 wins.
    uint64_t init_size = init_size_for({needed, decompressed, margin, end, payload_at + frame_size});
    uint64_t pm_size = align_up(pm.bytes.size(), file_alignment);
    uint64_t size_of_image = align_up(setup_size + end, page);
    if (init_size > 0xffffffff || setup_size + pm_size > 0xffffffff)
        return "the image is too large for its 32-bit header fields";

    // --- commit: lay out the file and write the headers ---
    file.assign(setup_size + pm_size, 0);
    std::memcpy(file.data(), setup.bytes.data(), setup.bytes.size());
    std::memcpy(file.data() + setup_size, pm.bytes.data(), pm.bytes.size());
    if (!own_header)
        std::memcpy(file.data() + version, in.version_text.data(), in.version_text.size());
    if (own_init_size) // the head's fallback when a loader's value is unusable
        put(file, setup_size + *own_init_size, static_cast<uint32_t>(init_size));

    mz_header mz{};
    mz.magic[0] = 'M', mz.magic[1] = 'Z';
    mz.stub_marker = 0x818223cd;
    mz.e_lfanew = pe_headers_offset;
    put(file, 0, mz);

    pe_headers pe{};
    std::memcpy(pe.signature, "PE\0\0", 4);
    pe.coff.machine = 0x8664;
    pe.coff.number_of_sections = pe_section_count;
    pe.coff.number_of_symbols = 1;
    pe.coff.size_of_optional_header = sizeof(pe32plus_optional_header);
    pe.coff.characteristics = 0x206; // executable image, line numbers and debug information stripped
    pe32plus_optional_header &o = pe.optional;
    o.magic = 0x20b;
    o.major_linker_version = 0x02;
    o.minor_linker_version = 0x14;
    o.size_of_code = static_cast<uint32_t>(data);
    o.size_of_initialized_data = static_cast<uint32_t>(size_of_image - (setup_size + data));
    o.address_of_entry_point = static_cast<uint32_t>(setup_size + pe_entry);
    o.base_of_code = static_cast<uint32_t>(setup_size);
    o.section_alignment = page;
    o.file_alignment = file_alignment;
    o.major_image_version = 3;
    o.size_of_image = static_cast<uint32_t>(size_of_image);
    o.size_of_headers = page;
    o.subsystem = 10;            // EFI application
    o.dll_characteristics = 0x100; // NX compatible
    o.number_of_rva_and_sizes = pe_directory_count;
    // Each section uses its file offset as its virtual address as well, so an offset into the file
    // can serve directly as an RVA.
    section(pe.sections[0], ".setup", page, static_cast<uint32_t>(compat - page), page,
            static_cast<uint32_t>(compat - page), 0x42000040);
    section(pe.sections[1], ".compat", static_cast<uint32_t>(compat), page, static_cast<uint32_t>(compat), page,
            0x42000040);
    section(pe.sections[2], ".text", static_cast<uint32_t>(setup_size), static_cast<uint32_t>(data),
            static_cast<uint32_t>(setup_size), static_cast<uint32_t>(data), 0x60000020);
    // The virtual size exceeds the raw size by the memory that has no file bytes. With setup_size
    // 0x4000, _data 0x4000, 0x5100 file bytes and _end 0x7800, the section has 0x1200 raw bytes
    // and 0x4000 in memory.
    section(pe.sections[3], ".data", static_cast<uint32_t>(setup_size + data),
            static_cast<uint32_t>(size_of_image - (setup_size + data)), static_cast<uint32_t>(setup_size + data),
            static_cast<uint32_t>(pm_size - data), 0xc0000040);
    put(file, pe_headers_offset, pe);
    // Fills 0x198 up to the setup header at 0x1f1. The length is unsigned: at 40 bytes a section
    // header, six sections would still end at 0x1e8, but a seventh would reach 0x210 and wrap it.
    std::memset(file.data() + pe_headers_end, 0xff, SETUP_HEADER_OFFSET - pe_headers_end);

    // An all-zero header serves as a blank whose fields stay 0 unless set below; otherwise the
    // setup program's own values carry over.
    setup_header h = own;
    if (!own_header) {
        h.root_flags = 1;
        h.vid_mode = 0xffff;
        h.boot_flag = SETUP_BOOT_FLAG;
        h.jump = static_cast<u16>(0xeb | (setup_code_start - 0x202) << 8); // jmp short to the setup code
        h.header = SETUP_HEADER_MAGIC;
        h.version = BOOT_PROTOCOL_VERSION;
        h.start_sys_seg = 0x1000;
        h.kernel_version = static_cast<u16>(version - 0x200);
        h.loadflags = LOADFLAG_LOADED_HIGH;
        h.setup_move_size = 0x8000;
        h.code32_start = 0x100000;
        h.heap_end_ptr = 0x5c00;
        h.initrd_addr_max = 0x7fffffff;
        h.kernel_alignment = 0x200000;
        h.relocatable_kernel = 1;
        h.min_alignment = 21;
        h.cmdline_size = 0x7ff;
        h.pref_address = 0x1000000;
    }
    h.setup_sects = static_cast<u8>(setup_size / sector - 1);
    // Counts 16-byte units; pm_size is a multiple of 0x200, so the division is exact.
    h.syssize = static_cast<u32>(pm_size / 16);
    h.xloadflags = XLOADFLAG_KERNEL_64 | XLOADFLAG_ABOVE_4G | XLOADFLAG_EFI_HANDOVER_32 | XLOADFLAG_EFI_HANDOVER_64 |
                   XLOADFLAG_EFI_KEXEC | XLOADFLAG_5LEVEL | XLOADFLAG_5LEVEL_ENABLED;
    // Relative to the protected-mode part, not to the file; the length includes the trailer.
    h.payload_offset = static_cast<u32>(payload_at);
    h.payload_length = static_cast<u32>(payload.size());
    h.init_size = static_cast<u32>(init_size);
    h.handover_offset = static_cast<u32>(handover32);
    h.kernel_info_offset = static_cast<u32>(kinfo);
    put(file, SETUP_HEADER_OFFSET, h);

    compat_entry ce{compat_entry_pe_entry, sizeof(compat_entry), pe_machine_i386,
                    static_cast<uint32_t>(setup_size + pe32_entry)};
    put(file, compat, ce); // the byte after it, 0, ends the table

    kernel_info_record ki{kernel_info_magic, sizeof(kernel_info_record), sizeof(kernel_info_record), 0x80000009};
    put(file, setup_size + kinfo, ki);

    put(file, pe_checksum_offset, pe_checksum(file));

    out.setup_size = static_cast<uint32_t>(setup_size);
    out.protected_mode_size = static_cast<uint32_t>(pm_size);
    out.payload_offset = static_cast<uint32_t>(payload_at);
    out.payload_length = static_cast<uint32_t>(payload.size());
    out.decompressed_size = decompressed;
    out.needed_size = static_cast<uint32_t>(needed);
    out.margin = static_cast<uint32_t>(margin);
    out.init_size = static_cast<uint32_t>(init_size);
    out.image_memory_size = static_cast<uint32_t>(end);
    return {};
}

uint32_t pe_checksum(const std::vector<uint8_t> &file)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        // Skipping the field gives the same sum whatever it holds, so an image can be summed again
        // after a change. Its offset 0x98 is even, so exactly two words drop out.
        if (i >= pe_checksum_offset && i < pe_checksum_offset + 4)
            continue;
        uint32_t word = file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
        sum += word;
        // Adds the carry back at once: 0xffff + 0x0002 = 0x10001 becomes 0x0002.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint32_t>(sum + file.size());
}

std::string update_pe_checksum(std::vector<uint8_t> &file)
{
    // The length test comes first so that the reads after it stay in range. The signature is
    // expected where build_image puts it; e_lfanew is not consulted.
    if (file.size() < pe_checksum_offset + 4 || file[0] != 'M' || file[1] != 'Z' ||
        std::memcmp(file.data() + pe_headers_offset, "PE\0\0", 4) != 0)
        return "not a boot image";
    put(file, pe_checksum_offset, pe_checksum(file));
    return {};
}

} // namespace image
