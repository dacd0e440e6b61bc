// kavon-modpost: the module post-processor (see postprocess.h).
//   kavon-modpost [--verbose] -o OUT.o IN.o
#include "postprocess.h"

#include <cstdio>
#include <string>

using namespace kavon::modtools;

// Reads the object, changes it in memory through postprocess and writes it out last, so a failure
// in parsing or processing leaves before OUT.o is touched. Status 2 means a wrong command line, 1
// a failed step.
int main(int argc, char **argv)
{
    std::string input, output;
    bool verbose = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // A trailing -o without a value fails this test and, starting with a dash, ends as a bad
        // argument; a second input file ends there too.
        if (a == "-o" && i + 1 < argc) output = argv[++i];
        else if (a == "--verbose") verbose = true;
        else if (a.rfind("-", 0) != 0 && input.empty()) input = a;
        else {
            std::fprintf(stderr, "kavon-modpost: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    if (input.empty() || output.empty()) {
        std::fprintf(stderr, "usage: kavon-modpost [--verbose] -o OUT.o IN.o\n");
        return 2;
    }
    std::string error;
    auto bytes = read_file(input, &error);
    // When the read fails, parse is skipped, so error still holds the message of the read for the
    // shared report below.
    auto obj = bytes ? ElfObject::parse(*bytes, &error) : std::nullopt;
    PostprocessCounts counts;
    if (!obj || !postprocess(*obj, &counts, &error)) {
        std::fprintf(stderr, "kavon-modpost: %s: %s\n", input.c_str(), error.c_str());
        return 1;
    }
    auto out = obj->write();
    if (!write_file(output, out, &error)) {
        std::fprintf(stderr, "kavon-modpost: %s\n", error.c_str());
        return 1;
    }
    if (verbose)
        std::printf("%s: %zu __pfx_, %zu retpoline, %zu return, %zu call, %zu static call sites, %zu unwind entries\n",
                    output.c_str(), counts.prefixes, counts.retpoline_sites, counts.return_sites,
                    counts.call_sites, counts.static_call_sites, counts.orc_entries);
    return 0;
}
