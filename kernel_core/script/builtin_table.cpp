#include "script/script.h"

// Bounds of the section that SCRIPT_COMMAND records land in (the linker script defines them).
extern "C" const script_command __start_kavon_script_commands[];
extern "C" const script_command __stop_kavon_script_commands[];

ktl::span<const script_command> script_builtin_commands()
{
    return {__start_kavon_script_commands,
            static_cast<size_t>(__stop_kavon_script_commands - __start_kavon_script_commands)};
}
