// The NE2000 board behind the test board driver: a DP8390 with 16 KiB of buffer memory reached
// by remote DMA through the board's data port, and a reset port (its 8-bit sibling, the NE1000,
// has 8 KiB). Frame data moves a byte or a word at a time; the address PROM is always read
// byte-wide.
#pragma once
#include "8390.h"

namespace ne2000 {

inline constexpr unsigned NE_IO_EXTENT = 0x20;
inline constexpr unsigned NE_DATAPORT = 0x10; // remote DMA data
inline constexpr unsigned NE_RESET = 0x1f;    // read to reset, write to end the reset
inline constexpr u8 NESM_START_PG = 0x40;     // first page of buffer memory
inline constexpr u8 NESM_STOP_PG = 0x80;      // after the last
inline constexpr u8 NE_TX_START_PG = NESM_START_PG;
inline constexpr u8 NE_RX_START_PG = NESM_START_PG + ns8390::TX_PAGES;
inline constexpr u8 NE1SM_START_PG = 0x20; // the 8-bit board's memory
inline constexpr u8 NE1SM_STOP_PG = 0x40;

// What a board at dev->base_addr answered when probed.
enum class ne2000_probe : u8 {
    found,
    no_chip,      // the command register does not hold what is written (nothing there)
    no_reset,     // the chip never reported the reset
    no_signature, // the address PROM lacks the 0x57 0x57 of NE1000/NE2000 boards
};
struct ne2000_card {
    u8 addr[6];     // station address from the PROM
    bool word16;    // a 16-bit board: its data port moves words
    u8 prom_sig[2]; // PROM bytes 14 and 15 as read
};

// Fills the board fields of the library's record (callbacks, pages, data path width).
void ne2000_board_init(net_device *dev, const char *name, bool word16 = false);
// Resets the board; false when the chip never reported the reset.
bool ne2000_reset(net_device *dev);
// Confirms a board is there before anything else touches it: the command register holds what
// is written, a reset through the reset port is reported, and the address PROM carries the
// boards' signature. The PROM also tells the width: read byte-wide, a 16-bit board returns every
// PROM byte twice. Leaves the chip stopped with its interrupts masked.
ne2000_probe ne2000_identify(net_device *dev, ne2000_card *card);
// Sets the board up as identified: ne2000_board_init, and the 8-bit board's smaller memory.
void ne2000_board_setup(net_device *dev, const char *name, const ne2000_card &card);

} // namespace ne2000
