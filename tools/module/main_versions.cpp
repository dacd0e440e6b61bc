// kavon-modversions: generates the build-made parts of a module (see modversions.h).
//   kavon-modversions --name N --imports FILE --exporters LIST [--exporters LIST...]
//                     [--exports LIST] --vermagic TEXT --release TEXT [--depends TEXT]
//                     [--layout-crc 0xCRC] -o OUT.S MODULE.o
#include "modversions.h"
#include "sha1.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace kavon::modtools;

static std::string text_of(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

// Collects the options, reads the facts from the linked object and lets generate_module_source
// check and write the assembly. List files are read while the arguments are parsed, so an
// unreadable list ends the run before a later bad argument is noticed.
int main(int argc, char **argv)
{
    ModuleOptions opt;
    std::string output, input;
    std::string error;
    // Appends instead of replacing, so repeated --exporters add up in command-line order; that
    // order matters because the first entry for a name wins later. It returns nothing, hence the
    // direct exit on failure.
    auto list = [&](const char *path, std::vector<ExportEntry> *out) {
        auto bytes = read_file(path, &error);
        auto l = bytes ? parse_export_list(text_of(*bytes), &error) : std::nullopt;
        if (!l) {
            std::fprintf(stderr, "kavon-modversions: %s: %s\n", path, error.c_str());
            std::exit(1);
        }
        out->insert(out->end(), l->begin(), l->end());
    };
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has = i + 1 < argc;
        if (a == "--name" && has) opt.name = argv[++i];
        else if (a == "--vermagic" && has) opt.vermagic = argv[++i];
        else if (a == "--release" && has) opt.release = argv[++i];
        else if (a == "--depends" && has) opt.depends = argv[++i];
        else if (a == "--layout-crc" && has) opt.layout_crc = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--exporters" && has) list(argv[++i], &opt.exporters);
        else if (a == "--exports" && has) list(argv[++i], &opt.exports);
        else if (a == "--imports" && has) {
            const char *path = argv[++i];
            auto bytes = read_file(path, &error);
            if (!bytes) {
                std::fprintf(stderr, "kavon-modversions: %s: %s\n", path, error.c_str());
                return 1;
            }
            // Assigned, not appended: a repeated --imports replaces the earlier list.
            opt.imports = parse_name_list(text_of(*bytes));
        } else if (a == "-o" && has) output = argv[++i];
        else if (a.rfind("-", 0) != 0 && input.empty()) input = a;
        else {
            std::fprintf(stderr, "kavon-modversions: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    // The module name is not tested here, since generate_module_source refuses an empty one
    // itself.
    if (input.empty() || output.empty() || opt.vermagic.empty() || opt.release.empty()) {
        std::fprintf(stderr, "kavon-modversions: needs MODULE.o, -o, --vermagic and --release\n");
        return 2;
    }
    auto bytes = read_file(input, &error);
    auto obj = bytes ? ElfObject::parse(*bytes, &error) : std::nullopt;
    if (!obj) {
        std::fprintf(stderr, "kavon-modversions: %s: %s\n", input.c_str(), error.c_str());
        return 1;
    }
    // The identifier is the SHA-1 of the input object's bytes, so the same object gives the same
    // identifier on each run.
    opt.build_id = sha1(*bytes);
    auto source = generate_module_source(module_facts(*obj), opt, &error);
    if (!source) {
        // Printed bare because each problem line already carries the module name and a newline.
        std::fprintf(stderr, "%s", error.c_str());
        return 1;
    }
    if (!write_file(output, {reinterpret_cast<const uint8_t *>(source->data()), source->size()}, &error)) {
        std::fprintf(stderr, "kavon-modversions: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
