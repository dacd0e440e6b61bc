// A module with a 1 MiB data section, for the load and unload cycles: each load takes and each
// unload gives back that much module memory at once.
#include <kavon/module/module.h>

#include <kavon/kernel/module_helpers.h>

// Initialised, so that the whole block is data in the file and in the module's memory.
static unsigned char bigdata_block[1 << 20] = {1};

static int __init bigdata_init(void)
{
    unsigned sum = 0;
    for (unsigned i = 0; i < sizeof(bigdata_block); i += 4096)
        sum += bigdata_block[i];
    if (sum != 1)
        return -22;
    _printk("\0017bigdata: %u KiB of data\n", unsigned(sizeof(bigdata_block) / 1024));
    return 0;
}

static void __exit bigdata_exit(void) {}

module_init(bigdata_init);
module_exit(bigdata_exit);
MODULE_DESCRIPTION("Module with a 1 MiB data section");
MODULE_AUTHOR("Kavon developers");
