// CMS SignedData (RFC 5652) as module signatures carry it, and its check against the key rings.
//
//   ContentInfo  ::= SEQUENCE { contentType OID signedData, [0] EXPLICIT SignedData }
//   SignedData   ::= SEQUENCE { version, digestAlgorithms SET, encapContentInfo SEQUENCE,
//                               certificates [0] OPTIONAL, crls [1] OPTIONAL, signerInfos SET }
//   SignerInfo   ::= SEQUENCE { version, sid, digestAlgorithm, signedAttrs [0] OPTIONAL,
//                               signatureAlgorithm, signature OCTET STRING, unsignedAttrs [1] OPTIONAL }
#include "pkcs7.h"

#include <kavon/bootlib/string.h>
#include <kavon/error_numbers.h>

#include <bearssl.h>

namespace kavon::modsig {
namespace {

using der::element;
using der::reader;

constexpr u8 oid_signed_data[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr u8 oid_data[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
constexpr u8 oid_sha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr u8 oid_rsa_encryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr u8 oid_sha256_with_rsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
constexpr u8 oid_ec_public_key[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr u8 oid_ecdsa_with_sha256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
constexpr u8 oid_message_digest[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};

// Compares the tag and the encoded contents; the length octets are not part of the table.
template <size_t N> bool is_oid(const element &e, const u8 (&oid)[N])
{
    return e.tag == der::tag_oid && der::bytes_equal(e.value, bytes(oid, N));
}

constexpr int bad = -err::badmsg;

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }. None of the
// algorithms used here takes parameters: they are absent or NULL.
bool read_algorithm(reader &r, element &oid)
{
    element seq;
    if (!r.expect(der::tag_sequence, seq))
        return false;
    reader a = der::enter(seq);
    if (!a.expect(der::tag_oid, oid))
        return false;
    element params;
    bool has_params;
    // A NULL with contents is refused here, and whatever else follows the OID is refused by the
    // check for an empty reader below.
    if (!a.optional(der::tag_null, params, has_params) || !params.value.empty())
        return false;
    return a.empty();
}

// A version INTEGER of one byte, with the value among those allowed.
bool read_version(reader &r, u8 lowest, u8 highest)
{
    element v;
    // The size test comes before value[0], so an INTEGER without contents is never indexed.
    return r.expect(der::tag_integer, v) && v.value.size() == 1 && v.value[0] >= lowest &&
           v.value[0] <= highest;
}

// digestAlgorithms: well-formed identifiers, SHA-256 among them.
int check_digest_algorithms(const element &set)
{
    reader r = der::enter(set);
    bool sha256_listed = false;
    // The loop goes on after SHA-256 is found, so a malformed identifier later in the set still
    // gives -EBADMSG. An empty set ends with -ENOPKG.
    while (!r.empty()) {
        element oid;
        if (!read_algorithm(r, oid))
            return bad;
        sha256_listed |= is_oid(oid, oid_sha256);
    }
    return sha256_listed ? 0 : -err::nopkg;
}

// Reads the SignerInfo fields in their fixed order, each step starting where the last one stopped.
// The views stored in out point into the blob, which must outlive them, and out is complete only
// when 0 is returned.
int parse_signer_info(const element &info, pkcs7_signer &out)
{
    reader s = der::enter(info);
    element sid, digest, sig_alg, signature, attrs;
    // Version 1 names the signer by issuer and serial number, 3 by subject key identifier.
    if (!read_version(s, 1, 3))
        return bad;
    // This look ahead has to precede the expect below, which would report the other form of signer
    // name as malformed instead of as a missing key.
    if (s.peek() == der::tag_context(0, false))
        return -err::nokey; // subjectKeyIdentifier: no ring here is indexed by it
    if (!s.expect(der::tag_sequence, sid))
        return bad;
    reader id = der::enter(sid);
    element issuer, serial;
    if (!id.expect(der::tag_sequence, issuer) || !id.expect(der::tag_integer, serial) || !id.empty())
        return bad;
    if (serial.value.empty())
        return bad;
    if (!read_algorithm(s, digest))
        return bad;
    if (!is_oid(digest, oid_sha256))
        return -err::nopkg;
    bool has_attrs;
    if (!s.optional(der::tag_context(0, true), attrs, has_attrs))
        return bad;
    if (!read_algorithm(s, sig_alg))
        return bad;
    // Signers write either the bare key algorithm or the one combined with SHA-256. Both forms
    // mean the same here, because the digest was already required to be SHA-256.
    if (is_oid(sig_alg, oid_ecdsa_with_sha256) || is_oid(sig_alg, oid_ec_public_key))
        out.algorithm = signature_algorithm::ecdsa;
    else if (is_oid(sig_alg, oid_rsa_encryption) || is_oid(sig_alg, oid_sha256_with_rsa))
        out.algorithm = signature_algorithm::rsa_pkcs1;
    else
        return -err::nopkg;
    if (!s.expect(der::tag_octet_string, signature) || signature.value.empty())
        return bad;
    element unsigned_attrs;
    bool has_unsigned;
    if (!s.optional(der::tag_context(1, true), unsigned_attrs, has_unsigned) || !s.empty())
        return bad;
    // The issuer keeps its tag and length while the serial is contents only.
    // keyring::add_certificate stores them in the same two forms, and find compares bytes, so a
    // change on one side would stop keys from matching.
    out.issuer = issuer.whole;
    out.serial = serial.value;
    // An empty view tells pkcs7_verify that the signature covers the content's digest directly.
    // Otherwise the whole element is kept, since its length octets are hashed too.
    out.signed_attrs = has_attrs ? attrs.whole : bytes();
    out.signature = signature.value;
    return 0;
}

// The signed attributes must carry the content's digest; the signature is then over the
// attributes' DER with the SET tag in place of the implicit [0] (RFC 5652, 5.4).
int digest_signed_attributes(bytes attrs_whole, const u8 (&content_digest)[sha256_size],
                             u8 (&out)[sha256_size])
{
    reader top(attrs_whole);
    element attrs;
    if (!top.next(attrs))
        return bad;
    reader list = der::enter(attrs);
    bool found = false;
    while (!list.empty()) {
        element attr, type, values;
        if (!list.expect(der::tag_sequence, attr))
            return bad;
        reader a = der::enter(attr);
        if (!a.expect(der::tag_oid, type) || !a.expect(der::tag_set, values) || !a.empty())
            return bad;
        // Other attributes are not interpreted, but they are still covered by the signature
        // because the whole set is hashed below.
        if (!is_oid(type, oid_message_digest))
            continue;
        reader v = der::enter(values);
        element digest;
        // There must be one message digest attribute with exactly one value; a repeated attribute
        // or a second value is malformed.
        if (found || !v.expect(der::tag_octet_string, digest) || !v.empty())
            return bad;
        if (!der::bytes_equal(digest.value, bytes(content_digest, sha256_size)))
            return -err::keyrejected;
        found = true;
    }
    // Without this attribute nothing would tie the signed bytes to the module's content, so its
    // absence is an error even if the signature itself would verify.
    if (!found)
        return bad;
    br_sha256_context ctx;
    br_sha256_init(&ctx);
    // Only the one-byte tag differs between the two encodings, so the SET tag is hashed first and
    // then everything after the original tag, length octets included. The subtraction can't wrap,
    // as an element was just read from attrs_whole.
    const u8 set_tag = der::tag_set;
    br_sha256_update(&ctx, &set_tag, 1);
    br_sha256_update(&ctx, attrs_whole.data() + 1, attrs_whole.size() - 1);
    br_sha256_out(&ctx, out);
    return 0;
}

// Checks the size before copying; on failure neither the buffer nor len is touched.
bool copy_into(u8 *dst, size_t capacity, u32 &len, const unsigned char *src, size_t n)
{
    if (n > capacity)
        return false;
    memcpy(dst, src, n);
    len = u32(n);
    return true;
}

// The key's type decides the check, and the signature must declare the matching algorithm: an EC
// key with an RSA signature is rejected before any arithmetic. The hash is the one the signature
// covers, either of the content or of the signed attributes.
int verify_with_key(const signing_key &key, const pkcs7_signer &signer, const u8 (&hash)[sha256_size])
{
    if (key.type == key_type::ec) {
        if (signer.algorithm != signature_algorithm::ecdsa)
            return -err::keyrejected;
        br_ec_public_key pk{key.curve, const_cast<unsigned char *>(key.ec_q), key.ec_q_len};
        // P-256 gets its dedicated implementation, every other curve the generic one for prime
        // curves.
        const br_ec_impl *impl = key.curve == BR_EC_secp256r1 ? &br_ec_p256_m31 : &br_ec_prime_i31;
        // supported_curves is a bit mask indexed by curve identifier. For secp256r1, identifier
        // 23, the shift brings bit 23 to the bottom, where 1 means supported. The test comes first
        // so that an unsupported curve is reported as -ENOPKG and not as a bad signature.
        if (!(impl->supported_curves >> key.curve & 1))
            return -err::nopkg;
        // This verifier takes the signature as an ASN.1 SEQUENCE of two INTEGERs, the form CMS
        // carries, so no conversion is needed.
        u32 ok = br_ecdsa_i31_vrfy_asn1(impl, hash, sha256_size, &pk, signer.signature.data(),
                                        signer.signature.size());
        return ok == 1 ? 0 : -err::keyrejected;
    }
    if (key.type == key_type::rsa) {
        if (signer.algorithm != signature_algorithm::rsa_pkcs1)
            return -err::keyrejected;
        br_rsa_public_key pk{const_cast<unsigned char *>(key.rsa_n), key.rsa_n_len,
                             const_cast<unsigned char *>(key.rsa_e), key.rsa_e_len};
        u8 recovered[sha256_size];
        // BearSSL checks the padding and the SHA-256 identifier and hands back the digest found in
        // the signature. It does not compare that digest with ours, so the memcmp below is what
        // ties the signature to this data.
        u32 ok = br_rsa_i31_pkcs1_vrfy(signer.signature.data(), signer.signature.size(),
                                       BR_HASH_OID_SHA256, sha256_size, &pk, recovered);
        if (ok != 1 || memcmp(recovered, hash, sha256_size) != 0)
            return -err::keyrejected;
        return 0;
    }
    // Reached for key_type::none, the value of a slot that was never filled.
    return -err::nopkg;
}

} // namespace

void sha256(bytes data, u8 (&out)[sha256_size])
{
    br_sha256_context ctx;
    br_sha256_init(&ctx);
    br_sha256_update(&ctx, data.data(), data.size());
    br_sha256_out(&ctx, out);
}

// Goes down one nesting level per reader and requires each of the wrapping levels to be used up,
// so extra data after an element is malformed rather than ignored.
int pkcs7_parse(bytes blob, pkcs7_signer &out)
{
    reader top(blob);
    element content_info, type, explicit0, signed_data;
    if (!top.expect(der::tag_sequence, content_info) || !top.empty())
        return bad;
    reader ci = der::enter(content_info);
    if (!ci.expect(der::tag_oid, type) || !is_oid(type, oid_signed_data))
        return bad;
    if (!ci.expect(der::tag_context(0, true), explicit0) || !ci.empty())
        return bad;
    reader ex = der::enter(explicit0);
    if (!ex.expect(der::tag_sequence, signed_data) || !ex.empty())
        return bad;

    reader sd = der::enter(signed_data);
    element digest_algorithms, encap, certificates, crls, signer_infos;
    if (!read_version(sd, 1, 5) || !sd.expect(der::tag_set, digest_algorithms))
        return bad;
    if (!sd.expect(der::tag_sequence, encap))
        return bad;
    reader ec = der::enter(encap);
    element encap_type;
    if (!ec.expect(der::tag_oid, encap_type) || !is_oid(encap_type, oid_data))
        return bad;
    if (!ec.empty())
        return bad; // the content travels inside: a module signature is always detached
    bool present;
    // Certificates and revocation lists in the blob are stepped over and never used: keys come
    // only from the rings given to pkcs7_verify.
    if (!sd.optional(der::tag_context(0, true), certificates, present) ||
        !sd.optional(der::tag_context(1, true), crls, present))
        return bad;
    if (!sd.expect(der::tag_set, signer_infos) || !sd.empty())
        return bad;

    reader signers = der::enter(signer_infos);
    element info;
    if (!signers.expect(der::tag_sequence, info) || !signers.empty())
        return bad; // exactly one signer
    // The signer's error takes precedence over that of the digest list. As the list is checked
    // last, out may be filled in although the result is an error.
    int rc = parse_signer_info(info, out);
    if (rc)
        return rc;
    return check_digest_algorithms(digest_algorithms);
}

int pkcs7_verify(bytes blob, bytes content, const keyring *const *rings, size_t ring_count)
{
    pkcs7_signer signer;
    int rc = pkcs7_parse(blob, signer);
    if (rc)
        return rc;
    const signing_key *key = nullptr;
    // Rings are searched in the order given and a null entry is skipped; the first ring that holds
    // the signer's key ends the search. This precedes the hashing, so an unknown signer doesn't
    // cost a pass over the whole content.
    for (size_t i = 0; i < ring_count && !key; i++)
        if (rings[i])
            key = rings[i]->find(signer.issuer, signer.serial);
    if (!key)
        return -err::nokey;

    u8 hash[sha256_size];
    sha256(content, hash);
    if (!signer.signed_attrs.empty()) {
        // hash is both the input and the output of this step: the copy holds the content's digest
        // for comparison, while hash receives the digest of the attributes. verify_with_key then
        // handles both cases alike.
        u8 content_digest[sha256_size];
        memcpy(content_digest, hash, sha256_size);
        rc = digest_signed_attributes(signer.signed_attrs, content_digest, hash);
        if (rc)
            return rc;
    }
    return verify_with_key(*key, signer, hash);
}

// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber INTEGER,
//                            signature AlgorithmIdentifier, issuer Name, ... }, ... }
// The issuer and serial number name the key as CMS signers do; BearSSL's decoder takes the key.
int keyring::add_certificate(bytes certificate)
{
    if (count_ == capacity)
        return -err::nospc;
    reader top(certificate);
    element cert, tbs, version, serial, issuer;
    if (!top.expect(der::tag_sequence, cert) || !top.empty())
        return bad;
    reader c = der::enter(cert);
    if (!c.expect(der::tag_sequence, tbs))
        return bad;
    reader t = der::enter(tbs);
    bool has_version;
    if (!t.optional(der::tag_context(0, true), version, has_version))
        return bad;
    element sig_alg;
    if (!t.expect(der::tag_integer, serial) || !read_algorithm(t, sig_alg) ||
        !t.expect(der::tag_sequence, issuer))
        return bad;

    // The next free slot is filled in place but counts only after count_++ at the end. An error on
    // the way leaves the ring's visible keys as they were, and the next call overwrites the slot.
    signing_key &key = keys_[count_];
    if (!copy_into(key.issuer, sizeof key.issuer, key.issuer_len, issuer.whole.data(),
                   issuer.whole.size()) ||
        !copy_into(key.serial, sizeof key.serial, key.serial_len, serial.value.data(),
                   serial.value.size()))
        return bad;

    br_x509_decoder_context dc;
    br_x509_decoder_init(&dc, nullptr, nullptr);
    br_x509_decoder_push(&dc, certificate.data(), certificate.size());
    // The key returned here points into the decoder context, a local, so its parts are copied into
    // the slot before this function returns.
    const br_x509_pkey *pk = br_x509_decoder_get_pkey(&dc);
    // The error code is 0 only when the certificate was decoded to its end, so a truncated one is
    // refused too.
    if (br_x509_decoder_last_error(&dc) != 0 || !pk)
        return bad;
    // The slot may still carry lengths from a failed attempt or from before clear(), which only
    // resets the count.
    key.ec_q_len = key.rsa_n_len = key.rsa_e_len = 0;
    if (pk->key_type == BR_KEYTYPE_EC) {
        key.type = key_type::ec;
        key.curve = pk->key.ec.curve;
        // An uncompressed P-521 point takes 1 + 2 * 66 = 133 bytes, exactly the buffer's size.
        // Anything longer is refused as unsupported.
        if (!copy_into(key.ec_q, sizeof key.ec_q, key.ec_q_len, pk->key.ec.q, pk->key.ec.qlen))
            return -err::nopkg;
    } else if (pk->key_type == BR_KEYTYPE_RSA) {
        key.type = key_type::rsa;
        if (!copy_into(key.rsa_n, sizeof key.rsa_n, key.rsa_n_len, pk->key.rsa.n, pk->key.rsa.nlen) ||
            !copy_into(key.rsa_e, sizeof key.rsa_e, key.rsa_e_len, pk->key.rsa.e, pk->key.rsa.elen))
            return -err::nopkg;
    } else {
        return -err::nopkg;
    }
    count_++;
    return 0;
}

// Both issuer and serial must match byte for byte. The pointer leads into the ring's own storage,
// so it must not be used after the ring is cleared and refilled. Of two equal entries, the earlier
// one is returned.
const signing_key *keyring::find(bytes issuer, bytes serial) const
{
    for (size_t i = 0; i < count_; i++) {
        const signing_key &k = keys_[i];
        if (der::bytes_equal(bytes(k.issuer, k.issuer_len), issuer) &&
            der::bytes_equal(bytes(k.serial, k.serial_len), serial))
            return &k;
    }
    return nullptr;
}

// Duplicates are not looked for, so adding the same digest twice uses two slots.
int hash_blacklist::add(const u8 (&digest)[sha256_size])
{
    if (count_ == capacity)
        return -err::nospc;
    memcpy(digests_[count_++], digest, sha256_size);
    return 0;
}

// The pointer carries no length: the caller must supply sha256_size readable bytes.
bool hash_blacklist::contains(const u8 *digest) const
{
    for (size_t i = 0; i < count_; i++)
        if (memcmp(digests_[i], digest, sha256_size) == 0)
            return true;
    return false;
}

} // namespace kavon::modsig
