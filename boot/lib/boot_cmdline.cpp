// The lookups applied to the command line of the boot parameter block in use.
#include <kavon/bootlib/boot_cmdline.h>

BOOTLIB_EXTERN_C_BEGIN

boot_params *current_boot_params;

// Read at every call: the block (and with it the line) may be replaced while the boot goes on.
u64 get_cmdline_address(void)
{
    return boot_params_cmd_line_ptr(*current_boot_params);
}

int boot_cmdline_find_option(const char *option, char *buffer, int bufsize)
{
    return cmdline_find_option(get_cmdline_address(), option, buffer, bufsize);
}

int boot_cmdline_find_option_bool(const char *option)
{
    return cmdline_find_option_bool(get_cmdline_address(), option);
}

BOOTLIB_EXTERN_C_END
