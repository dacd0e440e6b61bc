/*
 * Walks the records front to back without allocating or copying: the names and data handed out
 * point into the archive, which must outlive them. The reader's next() does the parsing and bounds
 * checks for both the path search and the scan. They differ in what a bad record means: the search
 * settles for what it has found, the scan reports where the sound part ends.
 */
#include "initrd/cpio.h"
#include "lib/klib.h"

namespace {
constexpr size_t HEADER_SIZE = 110;
constexpr const char TRAILER[] = "TRAILER!!!";

bool hex_field(const u8 *p, u32 &out)
{
    u32 v = 0;
    for (int i = 0; i < 8; i++) {
        u8 c = p[i];
        u32 d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Eight digits of four bits fill the u32 exactly, so no digit is shifted out.
        v = (v << 4) | d;
    }
    out = v;
    return true;
}

size_t pad4(size_t v) { return (v + 3) & ~size_t{3}; }

// Strips "/" and "./" prefixes.
const char *normalise(const char *p)
{
    // Loops because prefixes can be mixed: "/./a" and ".//a" both come down to "a", while "../a"
    // is left alone.
    for (;;) {
        if (p[0] == '/')
            p++;
        else if (p[0] == '.' && p[1] == '/')
            p += 2;
        else
            return p;
    }
}
} // namespace

const char *cpio_status_text(cpio_status s)
{
    switch (s) {
    case cpio_status::ok: return "ok";
    case cpio_status::end: return "end of archive";
    case cpio_status::truncated: return "truncated archive";
    case cpio_status::bad_magic: return "bad magic";
    case cpio_status::bad_field: return "bad header field";
    case cpio_status::bad_name: return "bad file name";
    }
    return "?";
}

cpio_status cpio_reader::next(cpio_entry &out)
{
    const size_t size = archive_.size();
    const u8 *base = archive_.data();
    for (;;) {
        // Zero padding between concatenated archives, in 4-byte steps.
        while (pos_ + 4 <= size && base[pos_] == 0 && base[pos_ + 1] == 0 && base[pos_ + 2] == 0 &&
               base[pos_ + 3] == 0)
            pos_ += 4;
        // One to three leftover bytes starting with a zero are too short for a padding step and
        // count as the end too.
        if (pos_ >= size || (size - pos_ < 4 && base[pos_] == 0))
            return cpio_status::end;
        const u8 *h = base + pos_;
        // The magic first, as far as it is there: a short tail of garbage is garbage, not a cut
        // header.
        const size_t magic_len = size - pos_ < 6 ? size - pos_ : 6;
        if (memcmp(h, "07070", magic_len < 5 ? magic_len : 5) != 0 ||
            (magic_len == 6 && h[5] != '1' && h[5] != '2'))
            return cpio_status::bad_magic;
        if (size - pos_ < HEADER_SIZE)
            return cpio_status::truncated;
        u32 fields[13];
        for (int i = 0; i < 13; i++)
            if (!hex_field(h + 6 + i * 8, fields[i]))
                return cpio_status::bad_field;
        const u32 ino = fields[0], mode = fields[1], filesize = fields[6], namesize = fields[11];
        // From here each size is compared with what remains, so a huge field cannot wrap a sum
        // past the check.
        size_t left = size - pos_ - HEADER_SIZE;
        if (namesize == 0)
            return cpio_status::bad_name;
        if (namesize > left)
            return cpio_status::truncated;
        const char *name = reinterpret_cast<const char *>(h + HEADER_SIZE);
        // The first NUL must be the last counted byte. This keeps later string compares inside the
        // archive and refuses names with an embedded NUL.
        if (name[namesize - 1] != 0 || strnlen(name, namesize) != namesize - 1)
            return cpio_status::bad_name;
        // Padding counts from the record's start, header and name together: a name size of 11
        // gives 121, so the data begins at 124.
        size_t data_off = pad4(HEADER_SIZE + size_t{namesize});
        if (data_off > size - pos_)
            return cpio_status::truncated;
        if (filesize > size - pos_ - data_off)
            return cpio_status::truncated;
        size_t record_end = data_off + pad4(filesize);
        if (record_end > size - pos_)
            record_end = size - pos_; // the last record's data padding may be cut off
        // Kept because the data span below is built after pos_ has moved to the next record.
        const size_t start = pos_;
        pos_ += record_end;
        if (namesize - 1 == sizeof(TRAILER) - 1 && memcmp(name, TRAILER, sizeof(TRAILER)) == 0)
        {
            trailer_seen_ = true;
            continue; // another archive may follow
        }
        out.name = name;
        out.name_len = namesize - 1;
        out.mode = mode;
        out.ino = ino;
        out.data = archive_.subspan(start + data_off, filesize);
        return cpio_status::ok;
    }
}

cpio_status cpio_find(ktl::span<const u8> archive, const char *path, cpio_entry &out)
{
    const char *want = normalise(path);
    cpio_reader reader(archive);
    cpio_entry e;
    bool found = false;
    for (;;) {
        cpio_status s = reader.next(e);
        if (s == cpio_status::end)
            break;
        if (s != cpio_status::ok)
            return found ? cpio_status::ok : s;
        if (strcmp(normalise(e.name), want) == 0) {
            // The search goes on, since a later record may replace this one; without a match, out
            // stays untouched.
            out = e;
            found = true;
        }
    }
    // A path that is absent from a well-formed archive yields end, so callers must test for ok.
    return found ? cpio_status::ok : cpio_status::end;
}

cpio_scan cpio_scan_archive(ktl::span<const u8> archive)
{
    cpio_reader reader(archive);
    cpio_entry e;
    cpio_scan scan{0, 0, cpio_status::end};
    // Two good records followed by a cut header give entries 2 and readable at that header's
    // offset; reading just that part again then ends normally.
    while ((scan.stop = reader.next(e)) == cpio_status::ok)
        scan.entries++;
    // A failed read leaves the reader at the start of the record it refused.
    scan.readable = scan.stop == cpio_status::end ? archive.size() : reader.offset();
    return scan;
}
