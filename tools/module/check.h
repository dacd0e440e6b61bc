// The module format checker: everything a module file must satisfy before the build ships it
// (and what the loader will rely on): ELF container, sections and their flags, relocation types,
// symbol rules, the metadata records and their counts, .modinfo keys, export table order and the
// signature trailer.
#pragma once
#include "elf_object.h"
#include "signature.h"

#include <map>
#include <span>
#include <string>
#include <vector>

namespace kavon::modtools {

struct CheckReport {
    std::vector<std::string> problems;
    // Facts for tests and for the build log.
    SignatureState signature = SignatureState::unsigned_module;
    std::multimap<std::string, std::string> modinfo;
    std::vector<std::string> versions;       // names in __versions, in file order
    std::vector<std::string> ksymtab_names;  // in table order
    std::map<std::string, size_t> record_counts; // section name -> records
    bool ok() const { return problems.empty(); }
};

struct CheckOptions {
    bool require_signature = true;
};

CheckReport check_module(std::span<const uint8_t> file, const CheckOptions &opt = {});

} // namespace kavon::modtools
