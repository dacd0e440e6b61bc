// Module signatures: a CMS (PKCS#7) SignedData blob with a detached signature over the module's
// ELF data, read by our own parser over the DER reader, checked with BearSSL against the key rings.
#pragma once
#include "der_reader.h"

namespace kavon::modsig {

using der::bytes;

enum class signature_algorithm : u8 { ecdsa, rsa_pkcs1 };

// What the one signer of a SignedData blob says; views into the blob.
struct pkcs7_signer {
    bytes issuer;       // the issuer's Name, whole element
    bytes serial;       // the serial number's INTEGER contents
    bytes signed_attrs; // the [0] signed attributes, whole element; empty when absent
    bytes signature;
    signature_algorithm algorithm = signature_algorithm::ecdsa;
};

// 0; -EBADMSG for a malformed or unexpected structure (content carried inside, several signers);
// -ENOPKG for a digest other than SHA-256 or an unknown signature algorithm; -ENOKEY for a signer
// named by key identifier, which no key ring here indexes.
int pkcs7_parse(bytes blob, pkcs7_signer &out);

enum class key_type : u8 { none, ec, rsa };

// A public key of a key ring, named as a CMS signer names it: issuer and serial number of its
// certificate. Fixed buffers, so that loading a certificate and checking a signature never
// allocate: 512 bytes hold a 4096-bit modulus and any issuer our build writes.
struct signing_key {
    u8 issuer[512];
    u32 issuer_len;
    u8 serial[32];
    u32 serial_len;
    key_type type;
    int curve;    // BearSSL curve identifier (ec)
    u8 ec_q[133]; // uncompressed point, up to P-521
    u32 ec_q_len;
    u8 rsa_n[512];
    u32 rsa_n_len;
    u8 rsa_e[8];
    u32 rsa_e_len;
};

class keyring {
public:
    // The few keys a kernel core trusts for modules: the built-in certificate and what the
    // platform or a secondary ring adds. A fixed capacity keeps the check allocation-free.
    static constexpr size_t capacity = 4;

    // 0; -EBADMSG when the certificate can't be read; -ENOPKG for a key type other than EC or RSA;
    // -ENOSPC when the ring is full.
    int add_certificate(bytes certificate);
    const signing_key *find(bytes issuer, bytes serial) const;
    size_t size() const { return count_; }
    void clear() { count_ = 0; }

private:
    signing_key keys_[capacity] = {};
    size_t count_ = 0;
};

inline constexpr size_t sha256_size = 32;

// SHA-256 digests of module files that must not load.
class hash_blacklist {
public:
    static constexpr size_t capacity = 16;
    int add(const u8 (&digest)[sha256_size]);
    bool contains(const u8 *digest) const;
    void clear() { count_ = 0; }

private:
    u8 digests_[capacity][sha256_size] = {};
    size_t count_ = 0;
};

void sha256(bytes data, u8 (&out)[sha256_size]);

// Verifies a detached SignedData blob over content against the keys of the given rings.
// 0; -EBADMSG, -ENOPKG as pkcs7_parse; -ENOKEY when no ring holds the signer's key;
// -EKEYREJECTED when the digest or the signature does not match.
int pkcs7_verify(bytes blob, bytes content, const keyring *const *rings, size_t ring_count);

} // namespace kavon::modsig
