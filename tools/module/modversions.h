// The version tool: from a module's linked object and the export lists of the kernel core (and of
// modules it depends on), generates the assembly of the module's build-made parts: __versions
// (every import with its CRC, then module_layout), the generated .modinfo keys, __this_module,
// the export tables (__ksymtab sorted by name, __kcrctab parallel, __ksymtab_strings in
// definition order), the .note.Kavon notes, the build identifier and the allocation-tag markers.
// It refuses a module that imports a name outside its declared import list.
// The same generator writes the kernel core's export table from the kernel core's export list.
#pragma once
#include "elf_object.h"
#include "version_crc.h"

#include <optional>
#include <string>
#include <vector>

namespace kavon::modtools {

struct ModuleFacts {
    std::vector<std::string> undefined;    // imported names, sorted, without duplicates
    std::vector<std::string> export_names; // EXPORT_SYMBOL names in definition order
    std::vector<std::string> defined_globals;
};
ModuleFacts module_facts(const ElfObject &obj);

struct ModuleOptions {
    std::string name;
    std::string vermagic;                  // "vermagic" value, trailing blank included
    std::string release;                   // the kernel release in .note.Kavon
    std::string depends;                   // "depends" value, comma-separated
    std::vector<std::string> imports;      // the module's declared import list
    std::vector<ExportEntry> exporters;    // what the kernel core and other modules export
    std::vector<ExportEntry> exports;      // the module's own export list
    std::optional<uint32_t> layout_crc;    // another build's module_layout CRC (fixtures only)
    std::array<uint8_t, 20> build_id{};
};

// Returns the assembly source, or nothing with *error naming every offending name.
std::optional<std::string> generate_module_source(const ModuleFacts &facts, const ModuleOptions &opt,
                                                  std::string *error);

// __ksymtab, __kcrctab and __ksymtab_strings for `exports`: the table sorted by name in byte
// order ("A" < "_" < "a"), the strings in the given order, each followed by its empty namespace.
// `table_labels` adds the global labels __kavon_ksymtab_start/_end and __kavon_kcrctab_start
// (for the kernel core, which walks its own table).
std::string export_tables_source(const std::vector<ExportEntry> &exports, bool table_labels);

// Names of an import list (first word of each line; '#' comments).
std::vector<std::string> parse_name_list(std::string_view text);

bool is_symbol_name(std::string_view name);

} // namespace kavon::modtools
