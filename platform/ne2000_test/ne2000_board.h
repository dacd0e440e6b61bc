// The NE2000 board behind the test board driver: a DP8390 with 16 KiB of buffer memory reached
// by remote DMA through the board's data port, and a reset port. Frame data moves a byte or a
// word at a time; the address PROM is always read byte-wide.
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

// Fills the board fields of the library's record (callbacks, pages, data path width).
void ne2000_board_init(net_device *dev, const char *name, bool word16 = false);
// Resets the board; false when the chip never reported the reset.
bool ne2000_reset(net_device *dev);
// The station address from the board's address PROM (remote read of its first 12 bytes: each
// address byte is stored twice).
void ne2000_read_prom(net_device *dev, u8 addr[6]);

} // namespace ne2000
