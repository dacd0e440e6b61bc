// Version CRCs: the CRC-32 of a canonical text of a symbol's C++ type signature. The one
// implementation, used for the imports a module lists in __versions, for the CRC tables of the
// modules' exports and for the kernel core's export table.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavon::modtools {

// CRC-32 (reflected, polynomial 0xEDB88320, initial and final inversion).
uint32_t crc32(std::string_view bytes);

// The canonical text of a type signature: runs of blanks become one blank, and blanks next to
// punctuation ( ) [ ] , * & < > : are dropped, so layouts of the same declaration agree.
std::string canonical_signature(std::string_view signature);

uint32_t version_crc(std::string_view signature);

// The signature that stands for `module_layout`: a text of the sizes and placed offsets of the
// records a module file shares with the kernel core, taken from the shared record header.
std::string module_layout_signature();
inline constexpr std::string_view module_layout_placeholder = "@module_layout";

// One line of an export list: "name signature...". Blank lines and lines starting with '#' are
// skipped; the signature "@module_layout" stands for module_layout_signature().
struct ExportEntry {
    std::string name;
    std::string signature;
    uint32_t crc = 0;
};
// Parses an export list; returns nothing and sets *error (with the line number) on a bad line or
// a name listed twice.
std::optional<std::vector<ExportEntry>> parse_export_list(std::string_view text, std::string *error);

} // namespace kavon::modtools
