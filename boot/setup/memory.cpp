// The BIOS memory map (INT 15h E820h) and the two older memory-size calls.
#include "bios.h"
#include "machine.h"
#include "setup.h"

constexpr u32 SMAP = 0x534D4150; // "SMAP"
constexpr int E820_MAX_ENTRIES = 128;

// Every E820h call writes here; the BIOS sees it as ES:DI in the setup segment.
static boot_e820_entry e820_entry_buffer;

static void probe_e820()
{
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ax = 0xE820;
    in.cx = sizeof(boot_e820_entry);
    in.edx = SMAP;
    in.edi = setup_offset_of(&e820_entry_buffer);
    int count = 0;
    do {
        bios_call(0x15, &in, &out);
        in.ebx = out.ebx;
        if (bios_carry(out))
            break;
        if (out.eax != SMAP) {
            // A BIOS that lost the signature mid-way has a list we can't trust.
            count = 0;
            break;
        }
        setup::memcpy(&setup_boot_params.e820_table[count], &e820_entry_buffer,
                      sizeof e820_entry_buffer);
        count++;
    } while (in.ebx && count < E820_MAX_ENTRIES);
    setup_boot_params.e820_entries = static_cast<u8>(count);
}

static void probe_e801()
{
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ax = 0xE801;
    bios_call(0x15, &in, &out);
    if (bios_carry(out))
        return;
    u16 below_16m = out.ax, above_16m = out.bx;
    if (out.cx || out.dx) {
        below_16m = out.cx;
        above_16m = out.dx;
    }
    // Only a full 15 MiB below 16 MiB lets the blocks above it join up with it.
    if (below_16m > 0x3C00)
        return;
    if (below_16m == 0x3C00)
        setup_boot_params.alt_mem_k = 0x3C00 + static_cast<u32>(above_16m) * 64;
    else
        setup_boot_params.alt_mem_k = below_16m;
}

static void probe_88()
{
    bios_register_set in, out;
    bios_register_set_init(&in);
    in.ah = 0x88;
    bios_call(0x15, &in, &out);
    // A BIOS without the call answers with carry and an error code in AH: no size.
    if (!bios_carry(out))
        setup_boot_params.screen_info.ext_mem_k = out.ax;
}

extern "C" void probe_memory_map()
{
    probe_e820();
    probe_e801();
    probe_88();
}
