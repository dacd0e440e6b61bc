// Kernel core unpacking. The decoded data is an ELF executable followed by three relocation
// lists; this file decodes it, moves the loadable segments to their link offsets inside the
// output area and adjusts every listed site for the chosen virtual placement.
#include "unpack/unpack.h"

#include "unpack/boot_heap.h"
#include "console/console.h"
#include "phys_mem.h"

#include <kavon/elf64.h>
#include <kavon/zstd_workspace.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

static_assert(KAVON_ZSTD_DCTX_WORKSPACE_SIZE + 8 < boot_heap_size,
              "the zstd decompression context must fit the boot heap");
static_assert(KAVON_ZSTD_DCTX_WORKSPACE_SIZE <= 0x7fffffff);

namespace {

// The kernel core's text is mapped at this virtual address; relocation entries hold the low 32
// bits of virtual addresses in that mapping.
constexpr u64 kernel_text_virtual = 0xffffffff81000000;

constexpr char message_no_memory[] = "Out of memory while allocating zstd_dctx";
constexpr char message_not_elf[] = "Kernel is not a valid ELF file";

// Offset of a relocation site from the start of the output area (modulo 2^64, so a site below
// the output comes out huge).
constexpr u64 site_offset(u32 entry)
{
    return static_cast<u64>(static_cast<s64>(static_cast<s32>(entry))) - kernel_text_virtual;
}
static_assert(site_offset(0x81000010) == 0x10);
static_assert(site_offset(0x80fffff0) > 0xffffffff00000000);

struct relocation_walk {
    u8 *output;
    u64 window;
    // Byte offset of the current list word, and the lowest offset the lists may reach: the end
    // of the ELF data they are appended to. A walk that would pass it has lost its terminator.
    u64 position;
    u64 floor;
};

enum class site_kind { add32, sub32, add64 };

constexpr const char *site_message(site_kind kind)
{
    switch (kind) {
    case site_kind::add32:
        return "32-bit relocation outside of kernel!\n";
    case site_kind::sub32:
        return "inverse 32-bit relocation outside of kernel!\n";
    case site_kind::add64:
        break;
    }
    return "64-bit relocation outside of kernel!\n";
}

u32 load32(const u8 *p)
{
    u32 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}
u64 load64(const u8 *p)
{
    u64 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}
void store32(u8 *p, u32 v) { __builtin_memcpy(p, &v, sizeof(v)); }
void store64(u8 *p, u64 v) { __builtin_memcpy(p, &v, sizeof(v)); }

// Applies one list, from the current word downwards to its zero word, and leaves the walk on
// that zero word.
void apply_list(relocation_walk &walk, site_kind kind, u64 delta)
{
    for (;;) {
        if (walk.position < walk.floor)
            boot_error(site_message(kind));
        u32 entry = load32(walk.output + walk.position);
        if (entry == 0)
            return;
        u64 offset = site_offset(entry);
        if (offset > walk.window)
            boot_error(site_message(kind));
        u8 *site = walk.output + offset;
        switch (kind) {
        case site_kind::add32:
            store32(site, load32(site) + static_cast<u32>(delta));
            break;
        case site_kind::sub32:
            store32(site, load32(site) - static_cast<u32>(delta));
            break;
        case site_kind::add64:
            store64(site, load64(site) + delta);
            break;
        }
        walk.position -= 4;
    }
}

bool same_magic(const elf::header &h)
{
    for (int i = 0; i < 4; ++i)
        if (h.ident[i] != elf::magic[i])
            return false;
    return true;
}

// Decodes the frame straight into the output. Returns false after reporting the failure.
bool decompress_frame(const kernel_payload &payload, u8 *output, decompress_error_fn error)
{
    void *workspace = boot_heap_alloc(static_cast<int>(KAVON_ZSTD_DCTX_WORKSPACE_SIZE));
    if (!workspace) {
        error(message_no_memory);
        return false;
    }
    ZSTD_DCtx *context = ZSTD_initStaticDCtx(workspace, KAVON_ZSTD_DCTX_WORKSPACE_SIZE);
    if (!context) {
        error(message_no_memory);
        boot_heap_free(workspace);
        return false;
    }
    size_t frame = ZSTD_findFrameCompressedSize(payload.frame, payload.compressed_size);
    if (ZSTD_isError(frame)) {
        handle_zstd_error(frame, error);
        boot_heap_free(workspace);
        return false;
    }
    size_t result = ZSTD_decompressDCtx(context, output, payload.decompressed_size, payload.frame,
                                        frame);
    if (ZSTD_isError(result)) {
        handle_zstd_error(result, error);
        boot_heap_free(workspace);
        return false;
    }
    boot_heap_free(workspace);
    // The relocation walk starts at the last word the build says was written: a shorter frame
    // would leave it on stale memory, so a length other than the expected one is corruption.
    if (result != payload.decompressed_size) {
        handle_zstd_error(static_cast<size_t>(-ZSTD_error_corruption_detected), error);
        return false;
    }
    return true;
}

} // namespace

extern "C" int handle_zstd_error(size_t result, decompress_error_fn error)
{
    switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_prefix_unknown:
        error("Input is not in the ZSTD format (wrong magic bytes)");
        break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
        error("ZSTD-compressed data is corrupt");
        break;
    case ZSTD_error_memory_allocation:
        error("ZSTD decompressor ran out of memory");
        break;
    default:
        error("ZSTD-compressed data is probably corrupt");
        break;
    }
    return -1;
}

s64 unpack_kernel_payload(const kernel_payload &payload, u64 output, u64 virt_addr,
                          decompress_error_fn error)
{
    if (boot_heap_start == 0)
        boot_heap_setup();

    // A size of 0 would leave the decoder without a bound and the relocation walk without a
    // start: the build never writes it, so it can only mean a damaged image.
    u64 area = kernel_output_size(payload);
    if (payload.decompressed_size < sizeof(elf::header) + 4) {
        error("ZSTD-compressed data is corrupt");
        return -1;
    }
    u8 *out = phys_ptr(output, area);
    if (!decompress_frame(payload, out, error))
        return -1;

    const u64 size = payload.decompressed_size;
    elf::header ehdr;
    __builtin_memcpy(&ehdr, out, sizeof(ehdr));
    if (!same_magic(ehdr))
        boot_error(message_not_elf);

    u32 phdr_bytes = static_cast<u32>(ehdr.phnum) * sizeof(elf::program_header);
    auto *phdrs = static_cast<elf::program_header *>(boot_heap_alloc(static_cast<int>(phdr_bytes)));
    if (!phdrs)
        boot_error("Failed to allocate space for phdrs");
    if (ehdr.phoff > size || phdr_bytes > size - ehdr.phoff)
        boot_error(message_not_elf);
    __builtin_memcpy(phdrs, out + ehdr.phoff, phdr_bytes);

    // The lists start right after the ELF data; the last segment byte bounds their walk.
    u64 data_end = ehdr.phoff + phdr_bytes;
    for (u32 i = 0; i < ehdr.phnum; ++i) {
        const elf::program_header &ph = phdrs[i];
        if (ph.type != elf::pt_load)
            continue;
        if ((static_cast<u32>(ph.align) & 0x1fffff) != 0)
            boot_error("Alignment of LOAD segment isn't multiple of 2MB");
        // The build keeps every segment inside the decoded data and its destination inside the
        // output area; a cheap check here keeps a damaged image from moving memory elsewhere.
        u64 dest = ph.paddr - kernel_link_address;
        if (ph.paddr < kernel_link_address || ph.offset > size || ph.filesz > size - ph.offset ||
            dest > area || ph.filesz > area - dest)
            boot_error(message_not_elf);
        __builtin_memmove(out + dest, out + ph.offset, ph.filesz);
        if (ph.offset + ph.filesz > data_end)
            data_end = ph.offset + ph.filesz;
    }
    boot_heap_free(phdrs);
    s64 entry_offset = static_cast<s64>(ehdr.entry - kernel_link_address);

    u64 delta = virt_addr - kernel_link_address;
    if (delta == 0)
        return entry_offset;

    relocation_walk walk{out, payload.relocation_window, size - 4, data_end};
    apply_list(walk, site_kind::add32, delta);
    walk.position -= 4;
    apply_list(walk, site_kind::sub32, delta);
    walk.position -= 4;
    apply_list(walk, site_kind::add64, delta);
    return entry_offset;
}
