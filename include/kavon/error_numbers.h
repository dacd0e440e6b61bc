// Error numbers of the kernel core and its modules; callers return them negated. Named apart from
// the C library's macros (E...), which hosted builds see as well.
#pragma once

namespace kavon::err {
inline constexpr int perm = 1;          // EPERM
inline constexpr int noent = 2;         // ENOENT
inline constexpr int io = 5;            // EIO
inline constexpr int noexec = 8;        // ENOEXEC
inline constexpr int again = 11;        // EAGAIN
inline constexpr int wouldblock = 11;   // EWOULDBLOCK, the same number as EAGAIN
inline constexpr int nomem = 12;        // ENOMEM
inline constexpr int busy = 16;         // EBUSY
inline constexpr int exist = 17;        // EEXIST
inline constexpr int nodev = 19;        // ENODEV
inline constexpr int inval = 22;        // EINVAL
inline constexpr int nospc = 28;        // ENOSPC
inline constexpr int rofs = 30;         // EROFS
inline constexpr int range = 34;        // ERANGE
inline constexpr int nodata = 61;       // ENODATA
inline constexpr int nopkg = 65;        // ENOPKG
inline constexpr int badmsg = 74;       // EBADMSG
inline constexpr int opnotsupp = 95;    // EOPNOTSUPP
inline constexpr int addrnotavail = 99; // EADDRNOTAVAIL
inline constexpr int timedout = 110;    // ETIMEDOUT
inline constexpr int nokey = 126;       // ENOKEY
inline constexpr int keyrejected = 129; // EKEYREJECTED
} // namespace kavon::err
