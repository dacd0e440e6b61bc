/*
 * Makes a synthetic kernel, serialises it into the bytes the unpacker decodes, and separately
 * computes the memory those bytes must turn into. A kernel_image passes from standard_kernel
 * through decoded, compress and describe, while expected_output starts again from the same
 * kernel_image, so a test can compare the unpacker with a second model. Both paths rely on the
 * link base 0x1000000 and the entry base 0x81000000. Nothing is kept between calls.
 */
#include "kernel_fixture.h"

#include <kavon/elf64.h>

#include <zstd.h>

#include <cstring>
#include <random>
#include <cstdlib>

namespace fixture {

namespace {

// Cycles every 0x9000 bytes through random bytes, repeated text and nearly all zeros, so poorly
// and well compressible data share a buffer. A size of 0x8000 stays in the first stretch and is
// wholly random. The fixed seed makes a run repeatable.
std::vector<uint8_t> mixed_bytes(uint64_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    const char text[] = "kernel text with repeats: mov, call, ret, jmp; ";
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t block = i / 0x9000;
        if (block % 3 == 0)
            v[i] = static_cast<uint8_t>(rng()); // incompressible stretches
        else if (block % 3 == 1)
            v[i] = static_cast<uint8_t>(text[i % (sizeof(text) - 1)]);
        else
            v[i] = static_cast<uint8_t>(i % 251 == 0 ? rng() : 0);
    }
    return v;
}

// memcpy allows unaligned offsets; the caller must keep the whole field inside v.
void put32(std::vector<uint8_t> &v, uint64_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }
void put64(std::vector<uint8_t> &v, uint64_t at, uint64_t x) { std::memcpy(v.data() + at, &x, 8); }
uint32_t get32(const std::vector<uint8_t> &v, uint64_t at)
{
    uint32_t x;
    std::memcpy(&x, v.data() + at, 4);
    return x;
}
uint64_t get64(const std::vector<uint8_t> &v, uint64_t at)
{
    uint64_t x;
    std::memcpy(&x, v.data() + at, 8);
    return x;
}

} // namespace

// With bulk 0 the destinations are 0, 0x40000, 0x60000 and 0x68000 for file offsets 0x1000,
// 0x42000, 0x62000 and 0x6a000, giving a window of 0x78000 and a footprint of 0xf8000. Tests pick
// segments by index (0 A, 1 note, 2 B, 3 C, 4 D), so their order matters.
kernel_image standard_kernel(uint64_t bulk)
{
    kernel_image k;
    uint64_t a_size = 0x40000 + bulk;
    // Destinations (offset from the output): A 0, B after A, C (per-CPU template) and D after.
    uint64_t a_off = 0x1000, a_dest = 0;
    uint64_t note_off = a_off + a_size;
    uint64_t b_off = note_off + 0x1000, b_dest = a_dest + a_size;
    uint64_t c_off = b_off + 0x20000, c_dest = b_dest + 0x20000;
    uint64_t d_off = c_off + 0x8000, d_dest = c_dest + 0x8000;
    k.segments.push_back({elf::pt_load, a_off, 0x1000000 + a_dest, mixed_bytes(a_size, 1)});
    k.segments.push_back({elf::pt_note, note_off, 0x1000000 + note_off, std::vector<uint8_t>(0x100, 7), 4});
    k.segments.push_back({elf::pt_load, b_off, 0x1000000 + b_dest, mixed_bytes(0x20000, 2)});
    k.segments.push_back({elf::pt_load, c_off, 0x1000000 + c_dest, mixed_bytes(0x8000, 3)});
    k.segments.push_back({elf::pt_load, d_off, 0x1000000 + d_dest, mixed_bytes(0x10000, 4)});
    k.relocation_window = static_cast<uint32_t>(d_dest + 0x10000);
    k.footprint = k.relocation_window + 0x80000;

    // Sites: 32-bit fields hold sign-extended kernel addresses, inverse fields a value that
    // moves opposite to the kernel, 64-bit fields full kernel addresses.
    auto &a = k.segments[0].bytes;
    auto &b = k.segments[2].bytes;
    // For i = 1 the sites are 0x1100 and 0x1108 in A and 0x41100 from the output for B.
    for (uint64_t i = 0; i < 8; ++i) {
        uint64_t at = 0x100 + i * 0x1000;
        put32(a, at, 0x81000000 + 0x2000 * i);
        k.relocs32.push_back(site_entry(a_dest + at));
        put32(a, at + 8, 0x40000000 - 0x10 * i);
        k.relocs_inverse32.push_back(site_entry(a_dest + at + 8));
        put64(b, at, 0xffffffff81000000 + 0x3000 * i);
        k.relocs64.push_back(site_entry(b_dest + at));
    }
    return k;
}

// Each zero word stands before its list, so a reader going down from the last word meets the
// 32-bit entries first and the 64-bit ones last. The standard kernel's ELF part ends at 0x7a000,
// and 3 zeros plus 24 entries add 108 bytes.
std::vector<uint8_t> decoded(const kernel_image &k)
{
    uint64_t end = sizeof(elf::header) + k.segments.size() * sizeof(elf::program_header);
    for (auto &s : k.segments)
        end = std::max<uint64_t>(end, s.offset + s.bytes.size());
    std::vector<uint8_t> v(end);
    elf::header h{};
    std::memcpy(h.ident, elf::magic, 4);
    h.ident[4] = elf::class64;
    h.ident[5] = elf::data_lsb;
    h.ident[6] = 1;
    h.type = elf::et_exec;
    h.machine = elf::em_x86_64;
    h.version = 1;
    h.entry = k.entry;
    h.phoff = sizeof(elf::header);
    h.ehsize = sizeof(elf::header);
    h.phentsize = sizeof(elf::program_header);
    h.phnum = static_cast<uint16_t>(k.segments.size());
    std::memcpy(v.data(), &h, sizeof(h));
    for (size_t i = 0; i < k.segments.size(); ++i) {
        const segment &s = k.segments[i];
        elf::program_header ph{};
        ph.type = s.type;
        ph.flags = 6;
        ph.offset = s.offset;
        ph.vaddr = 0xffffffff80000000 + s.paddr;
        ph.paddr = s.paddr;
        ph.filesz = s.bytes.size();
        ph.memsz = s.bytes.size();
        ph.align = s.align;
        std::memcpy(v.data() + h.phoff + i * sizeof(ph), &ph, sizeof(ph));
        std::memcpy(v.data() + s.offset, s.bytes.data(), s.bytes.size());
    }
    auto word = [&](uint32_t w) { v.insert(v.end(), reinterpret_cast<uint8_t *>(&w), reinterpret_cast<uint8_t *>(&w) + 4); };
    word(0);
    for (auto e : k.relocs64)
        word(e);
    word(0);
    for (auto e : k.relocs_inverse32)
        word(e);
    word(0);
    for (auto e : k.relocs32)
        word(e);
    return v;
}

std::vector<uint8_t> compress(const std::vector<uint8_t> &data, int level, int workers)
{
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers); // refused without threads: one then
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    // Without a size in the frame header, the decoder depends on the size given beside the frame.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 4);
    size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(n))
        std::abort();
    out.resize(n);
    uint32_t size = static_cast<uint32_t>(data.size());
    out.insert(out.end(), reinterpret_cast<uint8_t *>(&size), reinterpret_cast<uint8_t *>(&size) + 4);
    return out;
}

std::vector<uint8_t> expected_output(const kernel_image &k, uint64_t virt, uint64_t area_size)
{
    std::vector<uint8_t> data = decoded(k);
    std::vector<uint8_t> out(area_size);
    // Bytes that no segment move covers stay as decoded, so the whole buffer is copied first;
    // area_size must be at least data.size().
    std::memcpy(out.data(), data.data(), data.size());
    // B's destination starts at 0x40000 while A's file bytes run to 0x41000, so A has to move
    // before B overwrites its tail.
    for (auto &s : k.segments)
        if (s.type == elf::pt_load)
            std::memmove(out.data() + (s.paddr - 0x1000000), out.data() + s.offset, s.bytes.size());
    // For virt 0x1400000 delta is 0x400000: a 32-bit 0x81000000 becomes 0x81400000 and an inverse
    // 0x40000000 becomes 0x3fc00000.
    uint64_t delta = virt - 0x1000000;
    if (delta == 0)
        return out;
    auto offset = [](uint32_t e) { return static_cast<uint64_t>(e) - 0x81000000; };
    for (auto e : k.relocs32)
        put32(out, offset(e), get32(out, offset(e)) + static_cast<uint32_t>(delta));
    for (auto e : k.relocs_inverse32)
        put32(out, offset(e), get32(out, offset(e)) - static_cast<uint32_t>(delta));
    for (auto e : k.relocs64)
        put64(out, offset(e), get64(out, offset(e)) + delta);
    return out;
}

// The descriptor points into compressed, which must outlive it without reallocating; the
// compressed size includes the trailer.
kernel_payload describe(const std::vector<uint8_t> &compressed, const kernel_image &k,
                        uint32_t decompressed_size)
{
    return kernel_payload{compressed.data(), static_cast<uint32_t>(compressed.size()),
                          decompressed_size, k.footprint, k.relocation_window};
}

} // namespace fixture
