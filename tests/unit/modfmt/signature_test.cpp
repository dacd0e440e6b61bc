/*
 * Pins the layout of a signed module file. append_signature puts a signature blob, a 12-byte
 * record and a 28-byte marker behind the ELF data, and locate_signature reads the same trailer
 * back from the end of the file. The first test checks exact bytes and offsets of that round trip.
 * The second feeds hand-built files to locate_signature alone and checks which of the three states
 * each one gives.
 */
#include "signature.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kavon::modtools;
namespace mabi = kavon::module_abi;

namespace {
std::vector<uint8_t> bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }
// The length is given outright, so just the 28 bytes of the marker text go into the files built
// below, with no string terminator.
const std::vector<uint8_t> marker(mabi::signature_marker, mabi::signature_marker + 28);
} // namespace

TEST(Signature, AppendedPartsAreFoundAgain)
{
    auto elf = bytes(100, 0x7f), blob = bytes(37, 0x30);
    auto file = append_signature(elf, blob);
    // The total is 177: the blob starts at 100, the record at 137 and the marker at 149.
    ASSERT_EQ(file.size(), 100u + 37 + 12 + 28);
    // The record sits at file size - 40, sig_len big-endian, id_type PKCS#7, the rest 0.
    const uint8_t expect[12] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 37};
    EXPECT_EQ(std::memcmp(file.data() + file.size() - 40, expect, 12), 0);
    EXPECT_EQ(std::memcmp(file.data() + file.size() - 28, "~Module signature appended~\n", 28), 0);

    auto found = locate_signature(file);
    EXPECT_EQ(found.state, SignatureState::present);
    EXPECT_EQ(found.elf_size, 100u);
    EXPECT_EQ(found.blob_offset, 100u);
    EXPECT_EQ(found.blob_size, 37u);
}

TEST(Signature, TrailerCases)
{
    // Joins ELF filler, blob filler, record and marker in file order. blob_len is the real blob
    // size and is independent of the length stored in rec, so a case can make the two disagree.
    auto with_record = [](size_t elf_len, std::array<uint8_t, 12> rec, size_t blob_len) {
        std::vector<uint8_t> f(elf_len + blob_len, 0x11);
        f.insert(f.end(), rec.begin(), rec.end());
        f.insert(f.end(), marker.begin(), marker.end());
        return f;
    };
    std::array<uint8_t, 12> good = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 8};
    // Stores n big-endian in bytes 8 to 11, so 1000 becomes 0, 0, 3, 232. The record is passed by
    // value, which leaves good unchanged for the other cases.
    auto len = [](std::array<uint8_t, 12> r, uint32_t n) {
        r[8] = uint8_t(n >> 24); r[9] = uint8_t(n >> 16); r[10] = uint8_t(n >> 8); r[11] = uint8_t(n);
        return r;
    };
    auto set = [](std::array<uint8_t, 12> r, size_t at, uint8_t v) { r[at] = v; return r; };
    // The size limit is tested from both sides with sig_len 8: a 48-byte file leaves 48 - 40 - 8 =
    // 0 bytes of ELF data and is malformed, a 49-byte file leaves one and is present.
    struct Case {
        const char *what;
        std::vector<uint8_t> file;
        SignatureState state;
    } cases[] = {
        {"no marker: unsigned, not malformed", bytes(200, 0), SignatureState::unsigned_module},
        {"marker alone is not longer than the marker", marker, SignatureState::unsigned_module},
        {"last byte differs", [] { auto f = bytes(100, 0); f.insert(f.end(), marker.begin(), marker.end() - 1); f.push_back('\r'); return f; }(),
         SignatureState::unsigned_module},
        {"no room for the record", [] { auto f = bytes(12, 0); f.insert(f.end(), marker.begin(), marker.end()); return f; }(),
         SignatureState::malformed},
        {"well formed", with_record(64, good, 8), SignatureState::present},
        {"sig_len = size - 40: nothing left for ELF data", with_record(0, good, 8), SignatureState::malformed},
        {"sig_len beyond the file", with_record(64, len(good, 1000), 8), SignatureState::malformed},
        {"sig_len just fits", with_record(1, len(good, 8), 8), SignatureState::present},
        {"id_type 1", with_record(64, set(good, 2, 1), 8), SignatureState::malformed},
        {"algo set", with_record(64, set(good, 0, 4), 8), SignatureState::malformed},
        {"key_id_len set", with_record(64, set(good, 4, 1), 8), SignatureState::malformed},
        {"padding set", with_record(64, set(good, 7, 1), 8), SignatureState::malformed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(locate_signature(c.file).state, c.state) << c.what;
}
