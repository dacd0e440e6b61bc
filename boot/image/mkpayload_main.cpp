// kavon-mkpayload KERNEL_ELF PAYLOAD_OUT ASSEMBLY_OUT [LEVEL]
// Turns the kernel core (linked with --emit-relocs) into the compressed payload and the assembly
// that links it into the protected-mode part with the figures the boot path reads.
#include "file_io.h"
#include "payload.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s KERNEL_ELF PAYLOAD_OUT ASSEMBLY_OUT [LEVEL]\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> kernel;
    if (!image::read_file(argv[1], kernel)) {
        std::perror(argv[1]);
        return 1;
    }
    image::payload_build p;
    std::string problem = image::build_payload(kernel, argc == 5 ? std::atoi(argv[4]) : 19, p);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], problem.c_str());
        return 1;
    }
    std::string assembly = image::payload_assembly(p, argv[2]);
    if (!image::write_file(argv[2], p.payload) || !image::write_file(argv[3], assembly.data(), assembly.size())) {
        std::perror("kavon-mkpayload: write");
        return 1;
    }
    return 0;
}
