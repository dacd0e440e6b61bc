/*
 * Turns type signatures into version CRCs and parses export lists into names with their CRCs. Each
 * signature is first reduced to a canonical text, so spacing does not affect the result, while any
 * other change in the text is hashed. Changing the canonical rules or the layout text therefore
 * changes the CRCs, and modules and kernel core must be built with the same rules to agree.
 */
#include "version_crc.h"

#include <kavon/module/records.h>

#include <set>

namespace kavon::modtools {

uint32_t crc32(std::string_view bytes)
{
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
        crc ^= c;
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when the bit shifted out is 1.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_punct(char c)
{
    switch (c) {
    case '(': case ')': case '[': case ']': case ',': case '*': case '&': case '<': case '>':
    case ':':
        return true;
    default:
        return false;
    }
}
} // namespace

std::string canonical_signature(std::string_view signature)
{
    std::string out;
    bool pending_blank = false;
    for (char c : signature) {
        if (is_blank(c)) {
            // Blanks before the first character are forgotten, which also guarantees that
            // out.back() below has a character to read.
            pending_blank = !out.empty();
            continue;
        }
        // A blank is written only once the next character is known, so trailing blanks vanish.
        // "int  foo ( char * )" becomes "int foo(char*)": only the gap between two non-punctuation
        // characters survives.
        if (pending_blank && !is_punct(c) && !is_punct(out.back()))
            out.push_back(' ');
        pending_blank = false;
        out.push_back(c);
    }
    return out;
}

uint32_t version_crc(std::string_view signature) { return crc32(canonical_signature(signature)); }

std::string module_layout_signature()
{
    auto n = [](size_t v) { return std::to_string(v); };
    // The numbers come from the compiler's own layout of the records, so moving a listed field or
    // resizing a listed record changes this text and its CRC.
    return "module_layout(module[" + n(sizeof(module)) + "]{name@" + n(offsetof(module, name)) +
           ",init@" + n(offsetof(module, init)) + ",exit@" + n(offsetof(module, exit)) +
           "},modversion_info[" + n(sizeof(modversion_info)) + "]{crc@" +
           n(offsetof(modversion_info, crc)) + ",name@" + n(offsetof(modversion_info, name)) +
           "},kernel_param[" + n(sizeof(kernel_param)) + "],kernel_symbol[" +
           n(sizeof(kernel_symbol)) + "])";
}

std::optional<std::vector<ExportEntry>> parse_export_list(std::string_view text, std::string *error)
{
    std::vector<ExportEntry> out;
    std::set<std::string> seen;
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // Without a final newline nl is npos, so substr takes the rest of the text and the next
        // line empties it, ending the loop.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        line_no++;
        size_t b = 0;
        while (b < line.size() && is_blank(line[b]))
            b++;
        line = line.substr(b);
        if (line.empty() || line[0] == '#')
            continue;
        size_t e = 0;
        while (e < line.size() && !is_blank(line[e]))
            e++;
        ExportEntry entry;
        entry.name = std::string(line.substr(0, e));
        // A carriage return counts as a blank, so lines ending in CR LF give the same signature as
        // lines ending in LF.
        std::string sig = canonical_signature(line.substr(e));
        if (sig.empty()) {
            if (error)
                *error = "line " + std::to_string(line_no) + ": " + entry.name + " has no signature";
            return std::nullopt;
        }
        // The message spells out 55, so it must be changed together with module_name_len.
        if (entry.name.size() >= kavon::module_abi::module_name_len) {
            if (error)
                *error = "line " + std::to_string(line_no) + ": name longer than 55 bytes";
            return std::nullopt;
        }
        if (!seen.insert(entry.name).second) {
            if (error)
                *error = "line " + std::to_string(line_no) + ": " + entry.name + " listed twice";
            return std::nullopt;
        }
        // The placeholder is expanded before hashing, so the CRC covers the real layout text and
        // not the word "@module_layout".
        entry.signature = sig == module_layout_placeholder ? module_layout_signature() : sig;
        entry.crc = version_crc(entry.signature);
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace kavon::modtools
