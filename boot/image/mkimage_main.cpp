// kavon-mkimage --setup SETUP_ELF --protected-mode PM_ELF --payload PAYLOAD --version TEXT --out IMAGE
// kavon-mkimage --checksum IMAGE
// The first form assembles the boot image; the second rewrites its PE checksum in place, after a
// signer has appended the certificate table.
#include "file_io.h"
#include "image_builder.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

// Returns the exit status so that main can report and leave in one statement; 1 marks a failed
// job, against 2 from usage for a wrong command line.
int fail(const char *what, const std::string &problem)
{
    std::fprintf(stderr, "kavon-mkimage: %s: %s\n", what, problem.c_str());
    return 1;
}

int usage()
{
    std::fprintf(stderr, "usage: kavon-mkimage --setup ELF --protected-mode ELF --payload FILE --version TEXT --out IMAGE\n"
                         "       kavon-mkimage --checksum IMAGE\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--checksum") == 0) {
        std::vector<uint8_t> file;
        if (!image::read_file(argv[2], file))
            return fail(argv[2], "cannot read");
        std::string problem = image::update_pe_checksum(file);
        if (!problem.empty())
            return fail(argv[2], problem);
        // Reached only after the update succeeded, so a file that is not a boot image is left as
        // it was.
        return image::write_file(argv[2], file) ? 0 : fail(argv[2], "cannot write");
    }
    std::map<std::string, std::string> opt;
    // Takes the arguments as flag and value pairs; a repeated flag keeps its last value, and an
    // unknown one is stored but not reported.
    for (int i = 1; i + 1 < argc; i += 2)
        opt[argv[i]] = argv[i + 1];
    // argc counts the program name, so complete pairs make it odd: five pairs give 11. An even
    // count means a flag without its value.
    if (argc % 2 == 0 || !opt.count("--setup") || !opt.count("--protected-mode") || !opt.count("--payload") ||
        !opt.count("--version") || !opt.count("--out"))
        return usage();

    image::build_inputs in;
    in.version_text = opt["--version"];
    std::vector<uint8_t> bytes;
    // Both ELF files go through the same steps; bytes can be shared because read_file replaces its
    // contents.
    for (auto [flag, piece] : {std::pair{"--setup", &in.setup}, std::pair{"--protected-mode", &in.protected_mode}}) {
        if (!image::read_file(opt[flag], bytes))
            return fail(opt[flag].c_str(), "cannot read");
        std::string problem = image::read_linked_piece(bytes, *piece);
        if (!problem.empty())
            return fail(opt[flag].c_str(), problem);
    }
    if (!image::read_file(opt["--payload"], in.payload))
        return fail(opt["--payload"].c_str(), "cannot read");
    std::vector<uint8_t> file;
    image::layout l;
    std::string problem = image::build_image(in, file, l);
    // Reported under the output's name, since the problem may lie between the inputs. Nothing has
    // been written yet, so an earlier image survives.
    if (!problem.empty())
        return fail(opt["--out"].c_str(), problem);
    if (!image::write_file(opt["--out"], file))
        return fail(opt["--out"].c_str(), "cannot write");
    std::printf("kavon-mkimage: %s: setup 0x%x, protected-mode part 0x%x, payload 0x%x (decoded 0x%x), "
                "init_size 0x%x\n",
                opt["--out"].c_str(), l.setup_size, l.protected_mode_size, l.payload_length, l.decompressed_size,
                l.init_size);
    return 0;
}
