// kavon-relocs KERNEL_ELF OUTPUT: the relocation lists of the kernel core, in the order the boot
// path walks them from the end of the decoded data.
#include "kernel_elf.h"

#include <cstdio>
#include <fstream>
#include <iterator>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s KERNEL_ELF OUTPUT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kimage::kernel_elf k;
    kimage::figures f;
    kimage::relocation_lists lists;
    std::string problem = kimage::parse(std::move(bytes), k);
    if (problem.empty())
        problem = kimage::check_segments(k);
    if (problem.empty())
        problem = kimage::measure(k, f);
    if (problem.empty())
        problem = kimage::collect_relocations(k, f, lists);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], problem.c_str());
        return 1;
    }
    std::vector<uint8_t> out = kimage::list_bytes(lists);
    std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!o) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
