// The signature appended to a module file: a detached PKCS#7 (CMS signedData, DER) blob over the
// ELF data, the module_signature record (sig_len big-endian) and the marker, in that order.
#pragma once
#include <kavon/module/records.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavon::modtools {

// The finished file: ELF data, blob, record, marker.
std::vector<uint8_t> append_signature(std::span<const uint8_t> elf, std::span<const uint8_t> blob);

enum class SignatureState { unsigned_module, malformed, present };
struct LocatedSignature {
    SignatureState state = SignatureState::unsigned_module;
    module_signature record{};
    size_t elf_size = 0;  // bytes of ELF data (the whole file when unsigned)
    size_t blob_offset = 0;
    size_t blob_size = 0;
    std::string problem;  // why it is malformed
};
// Finds the signature the way the loader does: a file longer than the marker that ends with it is
// signed; the record precedes the marker and the blob the record.
LocatedSignature locate_signature(std::span<const uint8_t> file);

// Runs `openssl cms -sign` for a detached SHA-256 signature without signed attributes and without
// certificates, the signer named by issuer and serial number. Returns the DER blob, or nothing
// with *error set.
std::optional<std::vector<uint8_t>> cms_sign(const std::string &openssl, const std::string &data_path,
                                             const std::string &key_path, const std::string &cert_path,
                                             const std::string &scratch_path, std::string *error);

} // namespace kavon::modtools
