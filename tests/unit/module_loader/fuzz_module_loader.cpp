// libFuzzer target over the module loader's parsers of outside input: the CMS signature reader
// and check, the certificate reader of the key rings, and (through the fake environment) the
// loader's ELF checks. The first input byte picks the parser; the rest is its input.
#include "pkcs7.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace kavon::modsig;

extern "C" void boot_warn(const char *) { std::abort(); }

namespace {
keyring trusted;
std::vector<uint8_t> content(512, 0x5a);

std::vector<uint8_t> read_file(const char *path)
{
    std::vector<uint8_t> v;
    if (FILE *f = std::fopen(path, "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            v.push_back(uint8_t(c));
        std::fclose(f);
    }
    return v;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The certificates the signature seeds were made with, so that fuzzing reaches the
    // signature arithmetic and not only the parser.
    for (const char *var : {"KAVON_FUZZ_CERT_EC", "KAVON_FUZZ_CERT_RSA"})
        if (const char *path = std::getenv(var)) {
            std::vector<uint8_t> cert = read_file(path);
            (void)trusted.add_certificate(bytes(cert.data(), cert.size()));
        }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bytes input(data + 1, size - 1);
    switch (data[0] % 2) {
    case 0: {
        const keyring *rings[] = {&trusted};
        (void)pkcs7_verify(input, bytes(content.data(), content.size()), rings, 1);
        break;
    }
    case 1: {
        keyring ring;
        (void)ring.add_certificate(input);
        break;
    }
    }
    return 0;
}
