/*
 * Builds cpio archives in memory and checks what the reader, the lookup by path and the archive
 * scan make of them, whole, joined, cut short or damaged. archive_writer collects the records in a
 * string, exact copies them to a buffer without slack, and list runs a cpio_reader over that
 * buffer until it stops. The damaged inputs come from overwriting header fields of a valid
 * archive, so their offsets depend on the layout that entry writes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "initrd/cpio.h"

namespace {
// Writes newc records as the cpio tool does: header, name, padding to 4, data, padding to 4.
struct archive_writer {
    std::string bytes;
    // The outer remainder turns a pad of 4 into 0 when the size is aligned already: size 117 gets
    // 3 bytes, size 120 none. Padding counts from the start of this string, so an archive appended
    // to another keeps its alignment only if the first one's length is a multiple of 4.
    void pad() { bytes.append((4 - bytes.size() % 4) % 4, '\0'); }
    void entry(const std::string &name, const std::string &data, unsigned mode = 0100644,
               const char *magic = "070701")
    {
        // The magic takes 6 characters and the 13 fields 8 hex digits each, 110 in all; the last
        // byte is for the NUL of snprintf, which is not appended to the archive.
        char h[111];
        std::snprintf(h, sizeof(h), "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", magic,
                      1u, mode, 0u, 0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                      static_cast<unsigned>(name.size() + 1), 0u);
        bytes.append(h, 110);
        bytes.append(name);
        bytes.push_back('\0');
        pad();
        bytes.append(data);
        pad();
    }
    void trailer() { entry("TRAILER!!!", "", 0); }
};

// The archive in a buffer of exactly its size, so that any read past it trips the sanitizer.
std::vector<uint8_t> exact(const std::string &s) { return {s.begin(), s.end()}; }

// Gives each entry as "name:data". The status that ended the loop is left in end, and trailer is
// asked for only after the loop, when the reader has gone as far as it will.
std::vector<std::string> list(const std::vector<uint8_t> &buf, cpio_status &end, bool &trailer)
{
    cpio_reader r({buf.data(), buf.size()});
    cpio_entry e;
    std::vector<std::string> names;
    while ((end = r.next(e)) == cpio_status::ok)
        names.push_back(std::string(e.name, e.name_len) + ":" +
                        std::string(reinterpret_cast<const char *>(e.data.data()), e.data.size()));
    trailer = r.trailer_seen();
    return names;
}

TEST(cpio, ListsEntriesAndStopsAtTheTrailer)
{
    archive_writer w;
    w.entry(".", "", 040755);
    w.entry("init.script", "echo hi\n");
    w.entry("d/f", "abc");
    w.trailer();
    w.bytes.append(512 - w.bytes.size() % 512, '\0'); // the tool pads to blocks
    auto buf = exact(w.bytes);
    cpio_status end;
    bool trailer;
    EXPECT_EQ((std::vector<std::string>{".:", "init.script:echo hi\n", "d/f:abc"}), list(buf, end, trailer));
    EXPECT_EQ(cpio_status::end, end);
    EXPECT_TRUE(trailer);
}

TEST(cpio, ConcatenatedArchivesAreReadOnAndTheLastEntryWins)
{
    archive_writer w;
    w.entry("a", "1");
    w.trailer();
    // Zero bytes between two archives must be skipped, and the trailer before them must not end
    // the reading.
    w.bytes.append(16, '\0');
    w.entry("a", "2", 0100644, "070702");
    w.entry("b", "3");
    w.trailer();
    auto buf = exact(w.bytes);
    cpio_status end;
    bool trailer;
    EXPECT_EQ((std::vector<std::string>{"a:1", "a:2", "b:3"}), list(buf, end, trailer));
    cpio_entry e;
    // Both records named "a" are in the buffer; the lookup has to go on past the first match to
    // return the one holding "2".
    ASSERT_EQ(cpio_status::ok, cpio_find({buf.data(), buf.size()}, "/a", e));
    EXPECT_EQ('2', e.data[0]);
}

TEST(cpio, PathSpellingsNameTheSameEntry)
{
    archive_writer w;
    w.entry("./etc/x", "v");
    w.trailer();
    auto buf = exact(w.bytes);
    for (const char *path : {"etc/x", "/etc/x", "./etc/x", "//./etc/x"}) {
        cpio_entry e;
        EXPECT_EQ(cpio_status::ok, cpio_find({buf.data(), buf.size()}, path, e)) << path;
    }
    cpio_entry e;
    // A leading part of a stored path is not an entry of its own, so the search runs to the end.
    EXPECT_EQ(cpio_status::end, cpio_find({buf.data(), buf.size()}, "/etc", e));
}

// Every prefix of a valid archive: never a read outside it, never a success past the cut.
TEST(cpio, EveryTruncationIsAnErrorOrAnEndWithoutTrailer)
{
    archive_writer w;
    w.entry("first", "0123456789");
    w.entry("second", std::string(300, 's'));
    w.trailer();
    // The longest prefixes lack only the padding after the trailer's name, and even those must not
    // count as a complete archive.
    for (size_t len = 0; len < w.bytes.size(); len++) {
        auto buf = exact(w.bytes.substr(0, len));
        cpio_status end;
        bool trailer;
        auto names = list(buf, end, trailer);
        EXPECT_FALSE(end == cpio_status::end && trailer) << len;
        // An entry is listed with all its data or not at all; a shortened one would match neither
        // string.
        for (auto &n : names)
            EXPECT_TRUE(n == "first:0123456789" || n == "second:" + std::string(300, 's')) << len;
    }
}

// One damaged header: the first record of a valid archive has one field replaced, and the first
// call of next must give the expected status.
struct hostile_case {
    const char *what;
    size_t field;       // index of the 8-digit field to overwrite, or 99 for the magic
    const char *value;
    cpio_status expect;
};

class cpio_hostile : public ::testing::TestWithParam<hostile_case> {};

TEST_P(cpio_hostile, IsRefused)
{
    const hostile_case &c = GetParam();
    archive_writer w;
    w.entry("victim", "data");
    w.trailer();
    std::string s = w.bytes;
    if (c.field == 99)
        s.replace(0, 6, c.value);
    else
        s.replace(6 + c.field * 8, 8, c.value);
    auto buf = exact(s);
    cpio_reader r({buf.data(), buf.size()});
    cpio_entry e;
    EXPECT_EQ(c.expect, r.next(e)) << c.what;
}

// The archive is 248 bytes and the data of "victim" starts at 120, so a file size of 0x81 (129)
// ends at 249, one byte too far. The right name size is 7: with 6 the NUL falls outside the name,
// and with 8 the first padding byte becomes the last character, leaving the real NUL inside.
INSTANTIATE_TEST_SUITE_P(
    cases, cpio_hostile,
    ::testing::Values(hostile_case{"old binary magic", 99, "070707", cpio_status::bad_magic},
                      hostile_case{"garbage magic", 99, "hello!", cpio_status::bad_magic},
                      hostile_case{"file size past the end", 6, "FFFFFFFF", cpio_status::truncated},
                      hostile_case{"file size just past", 6, "00000081", cpio_status::truncated},
                      hostile_case{"name size past the end", 11, "7FFFFFFF", cpio_status::truncated},
                      hostile_case{"name size 0", 11, "00000000", cpio_status::bad_name},
                      hostile_case{"name without NUL", 11, "00000006", cpio_status::bad_name},
                      hostile_case{"name with inner NUL", 11, "00000008", cpio_status::bad_name},
                      hostile_case{"non-hex digit", 1, "0000010G", cpio_status::bad_field},
                      hostile_case{"sign in field", 6, "-0000001", cpio_status::bad_field}));

// A bad record anywhere after good ones: the entries before it stay readable, and the scan says
// where and why reading stopped.
TEST(cpio, WhatWasReadBeforeABadRecordIsKept)
{
    struct Case {
        const char *what;
        std::string tail;
        cpio_status stop;
    };
    archive_writer zero_name;
    zero_name.entry("x", "1");
    std::string zero_size = zero_name.bytes;
    // Byte 94 is the start of the name size field; the rest of the record stays well formed.
    zero_size.replace(6 + 11 * 8, 8, "00000000");
    const Case cases[] = {
        {"garbage after the trailer", "garbage!", cpio_status::bad_magic},
        {"a second file that is not cpio", std::string("\x28\xb5\x2f\xfd") + std::string(200, 'z'),
         cpio_status::bad_magic},
        {"a record of name size 0", zero_size, cpio_status::bad_name},
        {"a header cut short", "070701000000", cpio_status::truncated},
    };
    for (const Case &c : cases) {
        archive_writer w;
        w.entry("a", "1");
        w.entry("init.script", "echo first\n");
        w.trailer();
        w.bytes.append(8, '\0');
        archive_writer second; // a later archive overrides a file, as the EFI stub joins them
        second.entry("init.script", "echo second\n");
        second.trailer();
        // The bad tail starts here, so this is also the offset up to which the scan must call the
        // archive readable. The first part is a multiple of 4 long, which keeps the second
        // archive's padding right after joining.
        const size_t good = w.bytes.size() + second.bytes.size();
        auto buf = exact(w.bytes + second.bytes + c.tail);
        cpio_scan scan = cpio_scan_archive({buf.data(), buf.size()});
        EXPECT_EQ(c.stop, scan.stop) << c.what;
        EXPECT_EQ(good, scan.readable) << c.what;
        // "a" and both copies of "init.script" count; the two trailers do not.
        EXPECT_EQ(3u, scan.entries) << c.what;
        // A lookup must give the same answers with the bad tail present and with the buffer cut at
        // the readable length.
        for (ktl::span<const u8> part : {ktl::span<const u8>(buf.data(), buf.size()),
                                         ktl::span<const u8>(buf.data(), scan.readable)}) {
            cpio_entry e;
            ASSERT_EQ(cpio_status::ok, cpio_find(part, "/init.script", e)) << c.what;
            EXPECT_EQ("echo second\n", std::string(reinterpret_cast<const char *>(e.data.data()), e.data.size()));
            EXPECT_EQ(cpio_status::ok, cpio_find(part, "a", e)) << c.what;
        }
        // Cut at that length, the archive ends normally, which shows that the offset lies on a
        // record boundary.
        EXPECT_EQ(cpio_status::end, cpio_scan_archive({buf.data(), scan.readable}).stop) << c.what;
    }
    // Nothing before the bad record: the error itself.
    auto bad = exact("garbage!");
    cpio_entry e;
    EXPECT_EQ(cpio_status::bad_magic, cpio_find({bad.data(), bad.size()}, "a", e));
    EXPECT_EQ(0u, cpio_scan_archive({bad.data(), bad.size()}).readable);
}

TEST(cpio, EmptyAndZeroFilledInputsEndCleanlyWithoutTrailer)
{
    // These sizes include an empty buffer and ones shorter than a magic, where zero bytes must
    // still read as padding and not as a cut header.
    for (size_t n : {0, 1, 3, 4, 512}) {
        std::vector<uint8_t> buf(n, 0);
        cpio_reader r({buf.data(), buf.size()});
        cpio_entry e;
        EXPECT_EQ(cpio_status::end, r.next(e)) << n;
        EXPECT_FALSE(r.trailer_seen());
    }
}
} // namespace
