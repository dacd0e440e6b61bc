/*
 * Programs the two 8259 chips through port I/O. One 16-bit shadow mask covers both chips: pic_mask
 * and pic_unmask change a bit there and write both halves out, so the hardware mask is not read
 * back. pic_init comes first, as it sets the vector base and the starting mask.
 */
#include "irq/pic8259.h"
#include "arch/cpu.h"

namespace {
constexpr u16 PIC1_CMD = 0x20, PIC1_DATA = 0x21, PIC2_CMD = 0xa0, PIC2_DATA = 0xa1;
u16 mask_bits = 0xffff;

void write_masks()
{
    cpu::outb(PIC1_DATA, static_cast<u8>(mask_bits));
    cpu::outb(PIC2_DATA, static_cast<u8>(mask_bits >> 8));
}
} // namespace

void pic_init(u8 base)
{
    cpu::outb(PIC1_CMD, 0x11);
    cpu::io_wait();
    cpu::outb(PIC2_CMD, 0x11);
    cpu::io_wait();
    cpu::outb(PIC1_DATA, base);
    cpu::outb(PIC2_DATA, base + 8);
    cpu::outb(PIC1_DATA, 4); // slave on line 2
    cpu::outb(PIC2_DATA, 2);
    cpu::outb(PIC1_DATA, 1); // 8086 mode
    cpu::outb(PIC2_DATA, 1);
    mask_bits = 0xffff & ~(1u << 2); // the cascade line stays open
    write_masks();
}

void pic_mask(unsigned irq)
{
    mask_bits |= 1u << irq;
    write_masks();
}

void pic_unmask(unsigned irq)
{
    mask_bits &= ~(1u << irq);
    write_masks();
}

void pic_eoi(unsigned irq)
{
    if (irq >= 8)
        cpu::outb(PIC2_CMD, 0x20);
    cpu::outb(PIC1_CMD, 0x20);
}

bool pic_is_spurious(unsigned irq)
{
    if (irq != 7 && irq != 15)
        return false;
    u16 cmd = irq == 7 ? PIC1_CMD : PIC2_CMD;
    cpu::outb(cmd, 0x0b); // read in-service register
    bool in_service = cpu::inb(cmd) & 0x80;
    if (!in_service && irq == 15)
        cpu::outb(PIC1_CMD, 0x20); // the master did see the cascade
    return !in_service;
}
