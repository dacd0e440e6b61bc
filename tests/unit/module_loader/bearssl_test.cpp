// The BearSSL build answers the published SHA-256 test vectors (FIPS 180-2, appendix B).
#include <bearssl.h>
#include <gtest/gtest.h>

#include <string>

// Hashes the whole input with a single update and spells the 32 digest bytes as 64 lowercase
// digits, high half first, so that the byte 0xba gives "ba".
static std::string sha256_hex(const std::string &in)
{
    br_sha256_context ctx;
    br_sha256_init(&ctx);
    br_sha256_update(&ctx, in.data(), in.size());
    unsigned char out[32];
    br_sha256_out(&ctx, out);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : out) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The second input has 56 bytes: with the padding byte and the 8-byte length it needs 65, one more
// than a block, so the padding spills into a second block. The empty input hashes padding alone.
TEST(BearSSL, Sha256Vectors)
{
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
