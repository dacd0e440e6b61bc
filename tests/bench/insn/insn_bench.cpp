// Decoding throughput of the freestanding build of the decoder (the boot64 objects of the image, run
// on the host) against Zydis decoding the same bytes in the same run: the executable sections of
// a shared library (the C library by default) walked instruction by instruction.
//   insn_bench [ELF64 FILE]
#include <kavon/insn/insn.h>

#include <Zydis/Zydis.h>

#include <elf.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of every executable section of an ELF64 file, one after the other.
bool executable_bytes(const char *path, Bytes *out)
{
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr eh;
    if (file.size() < sizeof eh)
        return false;
    memcpy(&eh, file.data(), sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > file.size() ||
        eh.e_shnum > (file.size() - eh.e_shoff) / sizeof(Elf64_Shdr))
        return false;
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        if (sh.sh_type != SHT_PROGBITS || !(sh.sh_flags & SHF_EXECINSTR) || sh.sh_offset > file.size() ||
            sh.sh_size > file.size() - sh.sh_offset)
            continue;
        out->insert(out->end(), file.begin() + long(sh.sh_offset),
                    file.begin() + long(sh.sh_offset + sh.sh_size));
    }
    return !out->empty();
}

// Walks the bytes instruction by instruction (a byte at a time over what does not decode) and
// returns the instructions decoded; the best of several runs goes to *seconds.
template <typename Decode> uint64_t walk(const Bytes &text, Decode decode, double *seconds)
{
    uint64_t count = 0;
    *seconds = 1e9;
    for (int run = 0; run < 5; run++) {
        count = 0;
        auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < text.size();) {
            size_t left = text.size() - at;
            int length = decode(text.data() + at, left < 15 ? left : 15);
            if (length > 0) {
                count++;
                at += size_t(length);
            } else {
                at++;
            }
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < *seconds)
            *seconds = took.count();
    }
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : KAVON_INSN_BENCH_LIBC;
    Bytes text;
    if (!executable_bytes(path, &text)) {
        fprintf(stderr, "insn_bench: %s: no executable sections of an ELF64 file\n", path);
        return 1;
    }
    decoder_tables_init();
    ZydisDecoder zydis;
    ZydisDecoderInit(&zydis, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);

    double ours_s, zydis_s;
    uint64_t ours = walk(
        text,
        [](const uint8_t *p, size_t n) {
            insn in;
            return insn_decode(&in, p, int(n), INSN_MODE_64) == 0 ? int(in.length) : 0;
        },
        &ours_s);
    uint64_t theirs = walk(
        text,
        [&zydis](const uint8_t *p, size_t n) {
            ZydisDecoderContext context;
            ZydisDecodedInstruction insn;
            return ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&zydis, &context, p, n, &insn))
                       ? int(insn.length)
                       : 0;
        },
        &zydis_s);
    printf("instruction decoding over %s (%.1f MiB of code), best of 5:\n", path,
           double(text.size()) / (1 << 20));
    printf("  insn_decode, freestanding build: %9llu instructions, %8.1f M/s\n", (unsigned long long)ours,
           double(ours) / ours_s / 1e6);
    printf("  Zydis (no operands):             %9llu instructions, %8.1f M/s\n", (unsigned long long)theirs,
           double(theirs) / zydis_s / 1e6);
    printf("  ratio (insn_decode / Zydis):     %8.3f\n",
           (double(ours) / ours_s) / (double(theirs) / zydis_s));
    return 0;
}
