// libFuzzer target: the cpio reader and the script interpreter over arbitrary bytes. Built with
// clang when it is installed; ctest runs a bounded number of inputs from a fixed seed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "initrd/cpio.h"
#include "script/script.h"

// The boot library's memcpy reports overlapping copies here; neither reader copies any.
extern "C" void boot_warn(const char *) { __builtin_trap(); }

namespace {
int ok_command(script_context &, int, char **) { return 0; }
const script_command commands[] = {{"echo", "", ok_command}, {"check", "", ok_command}};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy, so reads past the end are caught.
    std::vector<uint8_t> buf(data, data + size);
    cpio_reader reader({buf.data(), buf.size()});
    cpio_entry e;
    for (int i = 0; i < 10000 && reader.next(e) == cpio_status::ok; i++) {
        volatile uint8_t sink = 0;
        for (uint8_t b : e.data)
            sink = sink ^ b;
        (void)std::strlen(e.name);
    }
    cpio_find({buf.data(), buf.size()}, "/init.script", e);

    script_context ctx{};
    ctx.write = [](void *, const char *, size_t) {};
    ctx.commands = {commands, 2};
    script_run(reinterpret_cast<const char *>(buf.data()), buf.size(), ctx);
    return 0;
}
