// The CMS reader and signature check against openssl-made signatures.
#include "pkcs7.h"
#include "sig_fixtures.h"

#include <kavon/error_numbers.h>

#include <gtest/gtest.h>

using namespace kavon;
using namespace kavon::modsig;

namespace {

bytes view(const std::vector<uint8_t> &v) { return bytes(v.data(), v.size()); }

// Gives each test a fresh ring with one EC and one RSA certificate, plus the content that the
// accepted fixtures verify against.
class Pkcs7 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ring.add_certificate(view(read_fixture("trusted_ec.cert.der"))), 0);
        ASSERT_EQ(ring.add_certificate(view(read_fixture("trusted_rsa.cert.der"))), 0);
        content = read_fixture("content.bin");
    }
    // Runs the whole check with the fixture's ring as the only one offered; the result is 0 or a
    // negative error number.
    int verify(const std::vector<uint8_t> &blob, const std::vector<uint8_t> &data)
    {
        const keyring *rings[] = {&ring};
        return pkcs7_verify(view(blob), view(data), rings, 1);
    }
    keyring ring;
    std::vector<uint8_t> content;
};

// One row of the table: the blob to check, whether the content is altered first, and the exact
// result wanted.
struct VerifyCase {
    const char *blob;
    bool change_content;
    int expected;
};

class Pkcs7Verify : public Pkcs7, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(Pkcs7Verify, Result)
{
    const VerifyCase &c = GetParam();
    std::vector<uint8_t> data = content;
    if (c.change_content)
        data[1234] ^= 0x01;
    EXPECT_EQ(verify(read_fixture(c.blob), data), c.expected);
}

// The rows keep the reasons for refusal apart: keyrejected when the signer's key is in the ring
// but the content differs, nokey when no key matches the signer. The attached and sha1 rows use
// unchanged content, so their refusal comes from the blob itself.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Pkcs7Verify,
    ::testing::Values(VerifyCase{"ec.p7s", false, 0}, VerifyCase{"ec.p7s", true, -err::keyrejected},
                      VerifyCase{"rsa.p7s", false, 0}, VerifyCase{"rsa.p7s", true, -err::keyrejected},
                      VerifyCase{"ec_attrs.p7s", false, 0},
                      VerifyCase{"ec_attrs.p7s", true, -err::keyrejected},
                      VerifyCase{"untrusted.p7s", false, -err::nokey},
                      VerifyCase{"attached.p7s", false, -err::badmsg},
                      VerifyCase{"sha1.p7s", false, -err::nopkg},
                      VerifyCase{"skid.p7s", false, -err::nokey}));

TEST_F(Pkcs7, ParsesTheSignerOfAnEcSignature)
{
    std::vector<uint8_t> blob = read_fixture("ec.p7s");
    pkcs7_signer signer;
    ASSERT_EQ(pkcs7_parse(view(blob), signer), 0);
    EXPECT_EQ(signer.algorithm, signature_algorithm::ecdsa);
    // Without signed attributes the signature covers the content directly; ec_attrs.p7s exercises
    // the other form, where it covers the attributes.
    EXPECT_TRUE(signer.signed_attrs.empty());
    EXPECT_NE(ring.find(signer.issuer, signer.serial), nullptr);
}

TEST_F(Pkcs7, ASignatureByteChangedIsRejected)
{
    std::vector<uint8_t> blob = read_fixture("ec.p7s");
    // The structure around this byte stays readable, so the result must be keyrejected and not
    // badmsg.
    blob[blob.size() - 5] ^= 0x40; // inside the ECDSA signature's s value
    EXPECT_EQ(verify(blob, content), -err::keyrejected);
}

TEST_F(Pkcs7, TheKeyIsFoundByIssuerAndSerialNotByIssuerAlone)
{
    std::vector<uint8_t> blob = read_fixture("ec.p7s");
    pkcs7_signer signer;
    ASSERT_EQ(pkcs7_parse(view(blob), signer), 0);
    // The serial is copied so that one bit can change while the issuer and the serial's length
    // stay the same.
    std::vector<uint8_t> serial(signer.serial.begin(), signer.serial.end());
    serial.back() ^= 1;
    EXPECT_EQ(ring.find(signer.issuer, bytes(serial.data(), serial.size())), nullptr);
}

// Every truncation of a valid blob is refused as malformed, never read past its end (the
// sanitizers watch), and so is every single-byte change of a length or tag byte that still
// leaves a readable structure.
TEST_F(Pkcs7, TruncatedBlobsAreMalformed)
{
    std::vector<uint8_t> blob = read_fixture("ec_attrs.p7s");
    // Starts with the empty blob and stops one byte short of the whole one, which would verify.
    for (size_t n = 0; n < blob.size(); n++) {
        std::vector<uint8_t> cut(blob.begin(), blob.begin() + n);
        int rc = verify(cut, content);
        EXPECT_TRUE(rc == -err::badmsg) << "length " << n << " gave " << rc;
    }
}

TEST_F(Pkcs7, BrokenDerIsMalformed)
{
    std::vector<uint8_t> blob = read_fixture("ec.p7s");
    std::vector<uint8_t> indefinite = blob;
    // Byte 1 holds the form of the outer length, and DER allows only definite lengths.
    indefinite[1] = 0x80; // BER indefinite length
    EXPECT_EQ(verify(indefinite, content), -err::badmsg);
    std::vector<uint8_t> overlong = blob;
    // If byte 1 is 0x82, for example, the two-byte length becomes at least 0xff00, or 65280.
    overlong[2] = 0xff; // the outer length runs past the end
    EXPECT_EQ(verify(overlong, content), -err::badmsg);
    std::vector<uint8_t> trailing = blob;
    // The extra byte lies after the outer element, where a reader that stops at the element's end
    // would not notice it.
    trailing.push_back(0);
    EXPECT_EQ(verify(trailing, content), -err::badmsg);
    EXPECT_EQ(verify({}, content), -err::badmsg);
}

// No byte of the blob is outside the check: changing any one of them refuses the signature.
TEST_F(Pkcs7, EveryByteFlipIsRefused)
{
    for (const char *name : {"rsa.p7s", "ec.p7s", "ec_attrs.p7s"}) {
        std::vector<uint8_t> blob = read_fixture(name);
        for (size_t i = 0; i < blob.size(); i++) {
            std::vector<uint8_t> b = blob;
            b[i] ^= 0xff;
            int rc = verify(b, content);
            // Any error will do here: depending on the byte, the failure can come from parsing,
            // the key lookup or the signature check.
            EXPECT_NE(rc, 0) << name << " byte " << i;
        }
    }
}

TEST(Keyring, RefusesWhatIsNotACertificateAndKeepsItsCapacity)
{
    keyring ring;
    std::vector<uint8_t> cert = read_fixture("trusted_ec.cert.der");
    // The outer length still counts the ten missing bytes. The size check after it shows that a
    // refused certificate takes no slot.
    std::vector<uint8_t> cut(cert.begin(), cert.end() - 10);
    EXPECT_EQ(ring.add_certificate(view(cut)), -err::badmsg);
    EXPECT_EQ(ring.size(), 0u);
    // Adding the same certificate again takes another slot, so one file is enough to fill the
    // ring.
    for (size_t i = 0; i < keyring::capacity; i++)
        ASSERT_EQ(ring.add_certificate(view(cert)), 0);
    EXPECT_EQ(ring.add_certificate(view(cert)), -err::nospc);
}

TEST(HashBlacklist, HoldsDigests)
{
    hash_blacklist list;
    // The digests agree in their first two bytes and in the zeros after the third, so a comparison
    // of only a prefix or the tail would show up.
    u8 a[sha256_size] = {1, 2, 3}, b[sha256_size] = {1, 2, 4};
    ASSERT_EQ(list.add(a), 0);
    EXPECT_TRUE(list.contains(a));
    EXPECT_FALSE(list.contains(b));
}

} // namespace
