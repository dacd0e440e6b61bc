// kavon-modsign: signs a finished module object and appends the signature.
//   kavon-modsign [--openssl PATH] --key KEY.pem --cert CERT.pem -o OUT.ko IN.o
#include "elf_object.h"
#include "signature.h"

#include <cstdio>
#include <string>

using namespace kavon::modtools;

// Signs the input and writes its bytes followed by the signature. cms_sign gets the path of the
// input while append_signature gets the bytes read here, so the input must not change between the
// two, or the signature would cover other contents.
int main(int argc, char **argv)
{
    std::string openssl = "openssl", key, cert, input, output;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has = i + 1 < argc;
        if (a == "--openssl" && has) openssl = argv[++i];
        else if (a == "--key" && has) key = argv[++i];
        else if (a == "--cert" && has) cert = argv[++i];
        else if (a == "-o" && has) output = argv[++i];
        else if (a.rfind("-", 0) != 0 && input.empty()) input = a;
        else {
            std::fprintf(stderr, "kavon-modsign: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    if (key.empty() || cert.empty() || input.empty() || output.empty()) {
        std::fprintf(stderr, "usage: kavon-modsign [--openssl PATH] --key KEY --cert CERT -o OUT IN\n");
        return 2;
    }
    std::string error;
    auto elf = read_file(input, &error);
    if (!elf) {
        std::fprintf(stderr, "kavon-modsign: %s: %s\n", input.c_str(), error.c_str());
        return 1;
    }
    // Any state but unsigned_module is refused, which keeps a second signature from being stacked
    // on a first.
    if (locate_signature(*elf).state != SignatureState::unsigned_module) {
        std::fprintf(stderr, "kavon-modsign: %s already ends with a signature\n", input.c_str());
        return 1;
    }
    // The third path is a side file named after the output: -o a.ko gives a.ko.p7s. It is removed
    // once the output is written, so two runs must not share an output name.
    auto blob = cms_sign(openssl, input, key, cert, output + ".p7s", &error);
    if (!blob) {
        std::fprintf(stderr, "kavon-modsign: %s\n", error.c_str());
        return 1;
    }
    auto signed_file = append_signature(*elf, *blob);
    if (!write_file(output, signed_file, &error)) {
        std::fprintf(stderr, "kavon-modsign: %s\n", error.c_str());
        return 1;
    }
    std::remove((output + ".p7s").c_str());
    return 0;
}
