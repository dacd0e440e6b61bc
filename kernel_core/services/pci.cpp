// PCI configuration reads through mechanism 1 (ports 0xcf8/0xcfc), for board drivers that find
// their card (QEMU's NE2000 PCI card) and read its I/O base and interrupt line.
#include "services/kernel_services.h"
#include "services/port_io.h"

#include "lib/klib.h"
#include "sched/sched.h"

namespace {
constexpr u16 PCI_CONFIG_ADDRESS = 0xcf8;
constexpr u16 PCI_CONFIG_DATA = 0xcfc;
} // namespace

// bdf: bus << 8 | device << 3 | function. Reads `size` bytes (1, 2 or 4) at `offset`, aligned to
// its size; anything else reads as all ones, like an absent device.
extern "C" u32 pci_conf1_read(unsigned int bdf, unsigned int offset, unsigned int size)
{
    if (bdf > 0xffff || offset > 0xff || (size != 1 && size != 2 && size != 4) || offset % size)
        return ~0u;
    u32 word;
    {
        irq_guard guard; // the address and data accesses belong together
        pio::outl(PCI_CONFIG_ADDRESS, 0x80000000u | bdf << 8 | (offset & 0xfc));
        word = pio::inl(PCI_CONFIG_DATA);
    }
    word >>= (offset & 3) * 8;
    return size == 4 ? word : word & ((1u << (size * 8)) - 1);
}

// The index-th function with this vendor and device id, in bus order: 0 and *bdf, or -ENODEV.
extern "C" int pci_find_device_bdf(u16 vendor, u16 device, unsigned int index, unsigned int *bdf)
{
    for (unsigned b = 0; b < 256; b++) {
        for (unsigned d = 0; d < 32; d++) {
            for (unsigned f = 0; f < 8; f++) {
                const unsigned id = b << 8 | d << 3 | f;
                const u32 ids = pci_conf1_read(id, 0, 4);
                if ((ids & 0xffff) == 0xffff) {
                    if (f == 0)
                        break; // no device here
                    continue;
                }
                if ((ids & 0xffff) == vendor && ids >> 16 == device && index-- == 0) {
                    *bdf = id;
                    return 0;
                }
                // Single-function devices answer only at function 0.
                if (f == 0 && !(pci_conf1_read(id, 0x0e, 1) & 0x80))
                    break;
            }
        }
    }
    return -19;
}

void pci_list(void (*line)(void *ctx, const char *text), void *ctx)
{
    char text[96];
    for (unsigned b = 0; b < 256; b++)
        for (unsigned d = 0; d < 32; d++)
            for (unsigned f = 0; f < 8; f++) {
                const unsigned id = b << 8 | d << 3 | f;
                const u32 ids = pci_conf1_read(id, 0, 4);
                if ((ids & 0xffff) == 0xffff) {
                    if (f == 0)
                        break;
                    continue;
                }
                snprintf(text, sizeof(text), "%02x:%02x.%u %04x:%04x class %06x irq %u command %04x", b,
                         d, f, ids & 0xffff, ids >> 16, pci_conf1_read(id, 8, 4) >> 8,
                         pci_conf1_read(id, 0x3c, 1), pci_conf1_read(id, 4, 2));
                line(ctx, text);
                if (f == 0 && !(pci_conf1_read(id, 0x0e, 1) & 0x80))
                    break;
            }
}
