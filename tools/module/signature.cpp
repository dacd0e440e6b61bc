/*
 * Builds, finds and creates the signature at the end of a module file. cms_sign has an external
 * openssl process write a blob to a scratch file and reads it back; append_signature puts that
 * blob, a record and the marker behind the ELF bytes. locate_signature undoes the layout from the
 * end backwards, since only the marker has a known position. It checks the structure only and does
 * not verify the blob cryptographically.
 */
#include "signature.h"

#include "elf_object.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

extern char **environ;

namespace kavon::modtools {
namespace mabi = kavon::module_abi;

std::vector<uint8_t> append_signature(std::span<const uint8_t> elf, std::span<const uint8_t> blob)
{
    std::vector<uint8_t> out(elf.begin(), elf.end());
    out.insert(out.end(), blob.begin(), blob.end());
    // Value initialisation zeroes the fields not set below, which locate_signature requires to be
    // zero.
    module_signature rec{};
    rec.id_type = mabi::PKEY_ID_PKCS7;
    uint32_t n = uint32_t(blob.size());
    // The length is stored most significant byte first whatever the host order: a 418-byte blob
    // (0x1A2) gives 00 00 01 A2.
    rec.sig_len_be[0] = uint8_t(n >> 24);
    rec.sig_len_be[1] = uint8_t(n >> 16);
    rec.sig_len_be[2] = uint8_t(n >> 8);
    rec.sig_len_be[3] = uint8_t(n);
    const auto *p = reinterpret_cast<const uint8_t *>(&rec);
    out.insert(out.end(), p, p + sizeof rec);
    out.insert(out.end(), mabi::signature_marker, mabi::signature_marker + mabi::signature_marker_len);
    return out;
}

LocatedSignature locate_signature(std::span<const uint8_t> file)
{
    LocatedSignature r;
    r.elf_size = file.size();
    const size_t marker = mabi::signature_marker_len;
    if (file.size() <= marker ||
        std::memcmp(file.data() + file.size() - marker, mabi::signature_marker, marker) != 0)
        return r;
    size_t len = file.size() - marker;
    // Set before the checks so that each early return below reports malformed; elf_size then still
    // holds the whole file size.
    r.state = SignatureState::malformed;
    if (len <= sizeof(module_signature)) {
        r.problem = "no room for the signature record";
        return r;
    }
    std::memcpy(&r.record, file.data() + len - sizeof(module_signature), sizeof(module_signature));
    uint32_t sig_len = mabi::module_signature_sig_len(r.record);
    // Comparing before subtracting keeps elf_size from wrapping below zero, and refusing equality
    // guarantees at least one byte of ELF data. With 1000 bytes before the record, 999 is the
    // largest length accepted.
    if (sig_len >= len - sizeof(module_signature)) {
        r.problem = "sig_len not smaller than what precedes the record";
        return r;
    }
    if (r.record.id_type != mabi::PKEY_ID_PKCS7) {
        r.problem = "id_type is not PKCS#7";
        return r;
    }
    if (r.record.algo || r.record.hash || r.record.signer_len || r.record.key_id_len ||
        r.record.__pad[0] || r.record.__pad[1] || r.record.__pad[2]) {
        r.problem = "non-zero signature parameters";
        return r;
    }
    r.state = SignatureState::present;
    r.blob_size = sig_len;
    r.elf_size = len - sizeof(module_signature) - sig_len;
    r.blob_offset = r.elf_size;
    return r;
}

std::optional<std::vector<uint8_t>> cms_sign(const std::string &openssl, const std::string &data_path,
                                             const std::string &key_path, const std::string &cert_path,
                                             const std::string &scratch_path, std::string *error)
{
    std::vector<std::string> args = {openssl, "cms", "-sign", "-binary", "-noattr", "-nocerts",
                                     "-md", "sha256", "-outform", "DER",
                                     "-in", data_path, "-signer", cert_path, "-inkey", key_path,
                                     "-out", scratch_path};
    // The pointers refer to the strings inside args, so args must not change or go away before the
    // spawn. No shell is involved, so a path with blanks stays one argument.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, openssl.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        if (error)
            *error = "cannot run " + openssl;
        return std::nullopt;
    }
    int status = 0;
    // A child ended by a signal counts as a failure, just like a non-zero exit status. Waiting
    // also ensures the scratch file is complete before it is read.
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error)
            *error = "openssl cms -sign failed";
        return std::nullopt;
    }
    auto signature = read_file(scratch_path, error);
    if (!signature && error)
        *error = scratch_path + ": " + *error;
    return signature;
}

} // namespace kavon::modtools
