// kavon-modcheck: the module format checker.
//   kavon-modcheck [--unsigned-ok] [--summary] MODULE.ko...
// Prints each problem and exits 1 when a file has any.
#include "check.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace kavon::modtools;

// Problems go to stderr and summaries to stdout, and one bad file does not stop the rest: the
// status turns to 1 at the first failure and stays there while the loop goes on. Exit status 2 is
// kept for a call that names no file.
int main(int argc, char **argv)
{
    CheckOptions opt;
    bool summary = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Options hold for the whole run wherever they stand, because checking starts only after
        // the last argument is read.
        if (a == "--unsigned-ok") opt.require_signature = false;
        else if (a == "--summary") summary = true;
        else files.push_back(a);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: kavon-modcheck [--unsigned-ok] [--summary] MODULE.ko...\n");
        return 2;
    }
    int status = 0;
    for (const auto &f : files) {
        std::string error;
        auto bytes = read_file(f, &error);
        if (!bytes) {
            std::fprintf(stderr, "kavon-modcheck: %s: %s\n", f.c_str(), error.c_str());
            status = 1;
            continue;
        }
        CheckReport rep = check_module(*bytes, opt);
        for (const auto &p : rep.problems)
            std::fprintf(stderr, "kavon-modcheck: %s: %s\n", f.c_str(), p.c_str());
        if (!rep.ok())
            status = 1;
        // Printed for a file with problems as well, from the counts check_module gathered.
        if (summary) {
            std::printf("%s: %zu version records, %zu exports", f.c_str(), rep.versions.size(),
                        rep.ksymtab_names.size());
            for (const auto &[name, n] : rep.record_counts)
                std::printf(", %s %zu", name.c_str(), n);
            std::printf("\n");
        }
    }
    return status;
}
