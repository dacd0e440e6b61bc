// Reading the openssl-made signature fixtures of this folder (make_sig_fixtures.sh).
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<uint8_t> read_fixture(const std::string &name)
{
    std::ifstream f(std::string(SIGFIX_DIR) + "/" + name, std::ios::binary);
    // Stops the whole run, because an empty vector would look like malformed input to the tests
    // that expect a refusal.
    if (!f) {
        std::fprintf(stderr, "missing fixture %s\n", name.c_str());
        std::abort();
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
