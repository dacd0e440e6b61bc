// A bounds-checked reader of DER (ITU-T X.690) for untrusted input: signatures and certificates.
// It hands out views into the input only, checks every declared length against what remains, and
// accepts only what DER allows for the structures read here: single-byte tags, definite lengths
// of at most four length bytes. Indefinite lengths (BER) are refused.
#pragma once
#include <kavon/ktl/span.h>
#include <kavon/ktl/types.h>

namespace kavon::der {

using bytes = ktl::span<const u8>;

// Universal tags used here, and the context-specific forms.
inline constexpr u8 tag_integer = 0x02;
inline constexpr u8 tag_octet_string = 0x04;
inline constexpr u8 tag_null = 0x05;
inline constexpr u8 tag_oid = 0x06;
inline constexpr u8 tag_sequence = 0x30;
inline constexpr u8 tag_set = 0x31;
constexpr u8 tag_context(u8 n, bool constructed) { return u8(0x80 | (constructed ? 0x20 : 0) | n); }

struct element {
    u8 tag = 0;
    bytes value; // the contents octets
    bytes whole; // tag, length and contents
};

inline bool bytes_equal(bytes a, bytes b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return false;
    return true;
}

class reader {
public:
    reader() = default;
    explicit reader(bytes input) : rest_(input) {}

    bool empty() const { return rest_.empty(); }

    // Tag of the next element, or 0 when nothing is left (0 is never a valid tag here).
    u8 peek() const { return rest_.empty() ? 0 : rest_[0]; }

    // Reads the next element; false when the input is malformed or exhausted.
    bool next(element &out)
    {
        if (rest_.size() < 2)
            return false;
        u8 tag = rest_[0];
        if ((tag & 0x1f) == 0x1f) // high tag numbers never occur in the structures read here
            return false;
        size_t pos = 2;
        size_t len = rest_[1];
        if (len & 0x80) {
            size_t n = len & 0x7f;
            if (n == 0 || n > 4 || rest_.size() < 2 + n)
                return false; // indefinite length, or longer than any input we accept
            len = 0;
            for (size_t i = 0; i < n; i++)
                len = len << 8 | rest_[2 + i];
            if (len < 0x80 || (n > 1 && rest_[2] == 0))
                return false; // not the shortest form: not DER
            pos += n;
        }
        if (len > rest_.size() - pos)
            return false;
        out.tag = tag;
        out.value = rest_.subspan(pos, len);
        out.whole = rest_.subspan(0, pos + len);
        rest_ = rest_.subspan(pos + len);
        return true;
    }

    // Reads the next element and requires its tag.
    bool expect(u8 tag, element &out) { return peek() == tag && next(out); }

    // Reads the next element only when it carries the tag; present tells whether it did.
    bool optional(u8 tag, element &out, bool &present)
    {
        present = peek() == tag;
        return !present || next(out);
    }

private:
    bytes rest_;
};

// A reader over the contents of a constructed element.
inline reader enter(const element &e) { return reader(e.value); }

} // namespace kavon::der
