// The signature step of a load: find the appended signature, check its record, verify the CMS
// blob over the ELF data against the key rings, and refuse a listed file hash.
#include "load_info.h"

#include <kavon/bootlib/string.h>
#include <kavon/error_numbers.h>

namespace kavon::modload {
namespace mabi = kavon::module_abi;

namespace {

// The record in front of the marker: the only accepted form is a PKCS#7 blob with every other
// field 0.
int mod_check_sig(module_loader &l, const module_signature &ms, size_t file_len, const char *name)
{
    // The caller has already ensured file_len > sizeof(ms), so this subtraction can't wrap. The >=
    // leaves at least one byte of ELF data: with 988 bytes in front of the record, a sig_len of
    // 987 passes and 988 is refused.
    if (mabi::module_signature_sig_len(ms) >= file_len - sizeof(ms))
        return -err::badmsg;
    // -ENOPKG leaves the decision to the policy in module_sig_check, while the -EBADMSG results
    // here end the load whatever the policy.
    if (ms.id_type != mabi::PKEY_ID_PKCS7) {
        l.printk("\0013%s: not signed with expected PKCS#7 message\n", name);
        return -err::nopkg;
    }
    if (ms.algo != 0 || ms.hash != 0 || ms.signer_len != 0 || ms.key_id_len != 0 ||
        ms.__pad[0] != 0 || ms.__pad[1] != 0 || ms.__pad[2] != 0) {
        l.printk("\0013%s: PKCS#7 signature info has unexpected non-zero params\n", name);
        return -err::badmsg;
    }
    return 0;
}

void hex_digest(const u8 (&digest)[modsig::sha256_size], char (&out)[2 * modsig::sha256_size + 1])
{
    // High nibble first, so byte 0xa7 becomes "a7".
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < modsig::sha256_size; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[2 * modsig::sha256_size] = 0;
}

} // namespace

static int mod_verify_sig(module_loader &l, load_info &info, const modsig::keyring *const *trusted,
                          size_t trusted_count, const modsig::keyring *platform,
                          const modsig::hash_blacklist &blacklist)
{
    size_t modlen = info.len;
    if (modlen <= sizeof(module_signature))
        return -err::badmsg;
    module_signature ms;
    // Copied out because the record sits at the very end of the file, at an offset with no
    // guaranteed alignment.
    memcpy(&ms, info.image + modlen - sizeof(ms), sizeof(ms));
    int rc = mod_check_sig(l, ms, modlen, "module");
    if (rc)
        return rc;
    size_t sig_len = mabi::module_signature_sig_len(ms);
    modlen -= sig_len + sizeof(ms);
    // Shortened before verification, so the signature bytes stay cut off even when the load goes
    // on as unsigned.
    info.len = modlen;

    modsig::bytes blob(info.image + modlen, sig_len);
    modsig::bytes elf_data(info.image, modlen);
    rc = modsig::pkcs7_verify(blob, elf_data, trusted, trusted_count);
    // The platform ring is tried only when no trusted ring has the key; any other failure stands.
    if (rc == -err::nokey)
        rc = modsig::pkcs7_verify(blob, elf_data, &platform, 1);
    if (rc)
        return rc;

    u8 digest[modsig::sha256_size];
    // Hashes info.file_len bytes, not the shortened info.len. A match returns -EKEYREJECTED, which
    // module_sig_check passes straight on, so a valid signature doesn't help.
    modsig::sha256(modsig::bytes(info.image, info.file_len), digest);
    if (blacklist.contains(digest)) {
        char hex[2 * modsig::sha256_size + 1];
        hex_digest(digest, hex);
        l.printk("\0013Module hash %s is blacklisted\n", hex);
        return -err::keyrejected;
    }
    return 0;
}

int module_loader::module_sig_check(load_info &info, int flags)
{
    // Stands for "no signature" and survives when the marker is absent or a force flag is set,
    // since either skips verification.
    int rc = -err::nodata;
    const size_t markerlen = mabi::signature_marker_len;
    const bool mangled = flags & (MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC);
    if (!mangled && info.len > markerlen &&
        memcmp(info.image + info.len - markerlen, mabi::signature_marker, markerlen) == 0) {
        info.len -= markerlen;
        const modsig::keyring *trusted[] = {&builtin_keys_, &secondary_keys_};
        rc = mod_verify_sig(*this, info, trusted, 2, &platform_keys_, blacklisted_hashes_);
        if (rc == 0) {
            info.sig_ok = true;
            return 0;
        }
    }
    const char *reason;
    // These three codes mean that no usable signature was found, which policy may tolerate; the
    // default covers failures that always refuse the load.
    switch (rc) {
    case -err::nodata:
        reason = "unsigned module";
        break;
    case -err::nopkg:
        reason = "module with unsupported crypto";
        break;
    case -err::nokey:
        reason = "module with unavailable key";
        break;
    default:
        return rc;
    }
    if (sig_enforce_) {
        printk("\0015Loading of %s is rejected\n", reason);
        return -err::keyrejected;
    }
    // A result of 0 lets the load continue with sig_ok not set here.
    return env_->lockdown_unsigned_module();
}

} // namespace kavon::modload
