// Reader of cpio "newc" archives (the initial RAM disk). Every field is checked against what is
// left of the archive; a hostile archive yields an error, never a read outside it.
#pragma once
#include <kavon/ktl/span.h>
#include <kavon/ktl/types.h>

enum class cpio_status : u8 {
    ok,
    end,         // the trailer record (or the end of the archive) was reached
    truncated,   // a header, name or data runs past the end
    bad_magic,   // not "070701" / "070702"
    bad_field,   // a header field is not eight hexadecimal digits
    bad_name,    // name size 0 or the name is not NUL-terminated where its size says
};

const char *cpio_status_text(cpio_status s);

struct cpio_entry {
    const char *name;   // NUL-terminated inside the archive
    size_t name_len;    // without the NUL
    u32 mode;
    u32 ino;
    ktl::span<const u8> data;

    bool is_regular() const { return (mode & 0170000) == 0100000; }
    bool is_directory() const { return (mode & 0170000) == 0040000; }
};

class cpio_reader {
public:
    explicit cpio_reader(ktl::span<const u8> archive) : archive_(archive) {}
    // Reads the next entry. After the trailer, zero padding and a further archive may follow
    // (archives can be concatenated); `end` comes when nothing else is left.
    cpio_status next(cpio_entry &out);
    size_t offset() const { return pos_; }
    // Whether a trailer record was read: an archive that just stops at a record boundary lacks it.
    bool trailer_seen() const { return trailer_seen_; }

private:
    ktl::span<const u8> archive_;
    size_t pos_ = 0;
    bool trailer_seen_ = false;
};

// How far an archive (or a run of concatenated ones) reads cleanly: the length of that leading
// part, the entries in it (trailers not counted), and what stopped the reading there (`end` when
// the whole input was read).
struct cpio_scan {
    size_t readable;
    u32 entries;
    cpio_status stop;
};
cpio_scan cpio_scan_archive(ktl::span<const u8> archive);

// Finds a file by path ("/a/b", "a/b" and "./a/b" name the same entry). The last entry of that
// name wins, as when an archive is unpacked in order. A bad record ends the search: what was found
// before it stands, otherwise its status is returned.
cpio_status cpio_find(ktl::span<const u8> archive, const char *path, cpio_entry &out);
