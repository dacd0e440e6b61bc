// libFuzzer targets over the input readers of the module tools, one per tool (the build picks it
// with KAVON_FUZZ_TOOL): kavon-modpost's object reader, post-processing and writer;
// kavon-modcheck's module check; kavon-modcrc's export-list reader. Each must end with a result
// or an error for any input, within the memory and time libFuzzer allows.
#include "check.h"
#include "elf_object.h"
#include "postprocess.h"
#include "version_crc.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

using namespace kavon::modtools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> bytes(data, size);
    std::string error;
#if KAVON_FUZZ_TOOL == 1 // kavon-modpost
    if (auto obj = ElfObject::parse(bytes, &error)) {
        PostprocessCounts counts;
        if (postprocess(*obj, &counts, &error)) {
            auto out = obj->write();
            // What the post-processor writes, it must be able to read again.
            if (!ElfObject::parse(out, &error)) {
                std::fprintf(stderr, "written object unreadable: %s\n", error.c_str());
                __builtin_trap();
            }
        }
    }
#elif KAVON_FUZZ_TOOL == 2 // kavon-modcheck
    CheckOptions opt;
    opt.require_signature = size % 2 == 0;
    CheckReport report = check_module(bytes, opt);
    (void)report.ok();
#elif KAVON_FUZZ_TOOL == 3 // kavon-modcrc
    auto list = parse_export_list(std::string_view(reinterpret_cast<const char *>(data), size), &error);
    if (list)
        for (const auto &e : *list)
            (void)e.crc;
#else
#error "KAVON_FUZZ_TOOL picks the tool: 1 modpost, 2 modcheck, 3 modcrc"
#endif
    return 0;
}
