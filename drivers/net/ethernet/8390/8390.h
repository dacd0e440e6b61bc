// The NS8390 core library: the private device record board drivers share with it, the chip's
// register map as the library programs it, and the library's entry points. A board driver
// allocates through __alloc_ei_netdev, fills the board fields of ei_device, installs ei_interrupt
// on its line with the net_device as cookie, calls NS8390_init (dev, 0) and registers the device.
#pragma once
#include <kavon/kernel/services.h>

extern "C" {

// The 4-byte header the chip stores at the start of every received frame.
struct e8390_pkt_hdr {
    u8 status; // receive status
    u8 next;   // page of the next frame
    u16 count; // frame length including this header, little-endian
} KAVON_PACKED;
static_assert(sizeof(e8390_pkt_hdr) == 4);
static_assert(__builtin_offsetof(e8390_pkt_hdr, status) == 0);
static_assert(__builtin_offsetof(e8390_pkt_hdr, next) == 1);
static_assert(__builtin_offsetof(e8390_pkt_hdr, count) == 2);

// The library's record in the device's private area, right after net_device; the board
// driver's own data follows it. Fields marked "board" are filled by the board driver before
// NS8390_init; the rest belong to the library. The layout is shared with board drivers built
// apart from the library, so it is fixed.
struct ei_device {
    const char *name; // board: board name, for the "bogus last_tx_buffer" messages
    void (*reset_8390)(net_device *dev);                                       // board
    void (*get_8390_hdr)(net_device *dev, e8390_pkt_hdr *hdr, int ring_page); // board
    // Copies count bytes into the chip's memory at start_page.
    void (*block_output)(net_device *dev, int count, const unsigned char *data, int start_page);
    // Copies count bytes from ring_offset (bytes from the start of chip memory, wrapping inside
    // the ring) into the buffer's data.
    void (*block_input)(net_device *dev, int count, sk_buff *skb, int ring_offset);
    unsigned long rmem_start; // board: shared-memory window (boards that have one)
    unsigned long rmem_end;
    void *mem;
    u8 mcfilter[8]; // the 64-bit multicast hash filter
    u32 open : 1;
    u32 word16 : 1;    // board: 16-bit data path
    u32 bigendian : 1; // board: big-endian 16-bit transfers
    u32 txing : 1;     // the transmitter is busy
    u32 irqlock : 1;   // the transmit path has the chip's interrupts masked
    u32 dmaing : 1;    // board: remote DMA busy
    u32 : 26;
    u8 tx_start_page; // board: first page of the 12-page transmit area (two buffers of 6)
    u8 rx_start_page; // board: first page of the receive ring
    u8 stop_page;     // board: page after the last ring page
    u8 current_page;  // where the next frame is expected
    u8 interface_num; // board: transceiver selection; the time-out flips bit 0
    u8 txqueue;       // frames loaded while the transmitter was busy
    s16 tx1, tx2;     // length of the frame in buffer 1 / 2; 0 free; -1 being sent
    s16 lasttx;       // which buffer was started last, and by whom
    u8 reg0, reg5, saved_irq; // board scratch
    u8 reserved0[5];
    u32 *reg_offset; // board: register offsets of other chip variants (unused here)
    // Guards the register page and the transmit state; taken from process context and from the
    // threaded interrupt handler. The slot keeps 32 bytes so that the fields after it stay where
    // boards built for a wider lock record expect them.
    spinlock_t page_lock KAVON_ALIGNED(8);
    u8 page_lock_reserved[32 - sizeof(spinlock_t)];
    unsigned long priv; // board scratch
    u32 msg_enable;     // message classes of this device (NETIF_MSG_*)
    u8 reserved1[4];
} KAVON_PACKED KAVON_ALIGNED(8);
static_assert(sizeof(ei_device) == 152);
static_assert(__builtin_offsetof(ei_device, name) == 0);
static_assert(__builtin_offsetof(ei_device, reset_8390) == 8);
static_assert(__builtin_offsetof(ei_device, get_8390_hdr) == 16);
static_assert(__builtin_offsetof(ei_device, block_output) == 24);
static_assert(__builtin_offsetof(ei_device, block_input) == 32);
static_assert(__builtin_offsetof(ei_device, rmem_start) == 40);
static_assert(__builtin_offsetof(ei_device, rmem_end) == 48);
static_assert(__builtin_offsetof(ei_device, mem) == 56);
static_assert(__builtin_offsetof(ei_device, mcfilter) == 64);
static_assert(__builtin_offsetof(ei_device, tx_start_page) == 76);
static_assert(__builtin_offsetof(ei_device, rx_start_page) == 77);
static_assert(__builtin_offsetof(ei_device, stop_page) == 78);
static_assert(__builtin_offsetof(ei_device, current_page) == 79);
static_assert(__builtin_offsetof(ei_device, interface_num) == 80);
static_assert(__builtin_offsetof(ei_device, txqueue) == 81);
static_assert(__builtin_offsetof(ei_device, tx1) == 82);
static_assert(__builtin_offsetof(ei_device, tx2) == 84);
static_assert(__builtin_offsetof(ei_device, lasttx) == 86);
static_assert(__builtin_offsetof(ei_device, reg0) == 88);
static_assert(__builtin_offsetof(ei_device, reg5) == 89);
static_assert(__builtin_offsetof(ei_device, saved_irq) == 90);
static_assert(__builtin_offsetof(ei_device, reg_offset) == 96);
static_assert(__builtin_offsetof(ei_device, page_lock) == 104);
static_assert(__builtin_offsetof(ei_device, priv) == 136);
static_assert(__builtin_offsetof(ei_device, msg_enable) == 144);

// ---- The library's entry points (exported)
net_device *__alloc_ei_netdev(int size);
extern const net_device_ops ei_netdev_ops;
void NS8390_init(net_device *dev, int startp);
int ei_open(net_device *dev);
int ei_close(net_device *dev);
netdev_tx_t ei_start_xmit(sk_buff *skb, net_device *dev);
void ei_set_multicast_list(net_device *dev);
void ei_tx_timeout(net_device *dev, unsigned int txqueue);
net_device_stats *ei_get_stats(net_device *dev);
irqreturn_t ei_interrupt(int irq, void *dev_id);
void ei_poll(net_device *dev);

} // extern "C"

inline ei_device *netdev_ei(const net_device *dev) { return static_cast<ei_device *>(netdev_priv(dev)); }
// The board driver's own private data, after the library's record.
inline void *ei_board_priv(const net_device *dev) { return netdev_ei(dev) + 1; }

// ---- DP8390 registers (National Semiconductor DP8390D data sheet), one byte each at
// base_addr + offset; the command register's page bits select what offsets 1 to 15 show.
namespace ns8390 {

enum reg : u8 {
    E8390_CMD = 0x00, // every page
    // page 0, written
    EN0_STARTPG = 0x01, // receive ring start page
    EN0_STOPPG = 0x02,  // receive ring stop page
    EN0_BOUNDARY = 0x03, // last ring page read (also read)
    EN0_TPSR = 0x04,    // transmit start page
    EN0_TCNTLO = 0x05,
    EN0_TCNTHI = 0x06,
    EN0_ISR = 0x07,     // interrupt status (also read); write 1s to acknowledge
    EN0_RCNTLO = 0x0a,  // remote byte count
    EN0_RCNTHI = 0x0b,
    EN0_RXCR = 0x0c,    // receive configuration
    EN0_TXCR = 0x0d,    // transmit configuration
    EN0_DCFG = 0x0e,    // data configuration
    EN0_IMR = 0x0f,     // interrupt mask
    // page 0, read
    EN0_TSR = 0x04,      // transmit status
    EN0_COUNTER0 = 0x0d, // frame-alignment errors
    EN0_COUNTER1 = 0x0e, // CRC errors
    EN0_COUNTER2 = 0x0f, // missed frames
    // page 1
    EN1_PHYS = 0x01, // station address bytes 0 to 5
    EN1_CURPAG = 0x07, // the chip's receive write page
    EN1_MULT = 0x08, // multicast filter bytes 0 to 7
};

// Command register values.
enum cmd : u8 {
    E8390_STOP = 0x01,
    E8390_START = 0x02,
    E8390_TRANS = 0x04, // start a transmission; reads back set while the transmitter is busy
    E8390_NODMA = 0x20, // abort remote DMA
    E8390_PAGE0 = 0x00,
    E8390_PAGE1 = 0x40,
};
inline constexpr u8 CMD_STOP_PAGE0 = E8390_NODMA | E8390_PAGE0 | E8390_STOP;              // 0x21
inline constexpr u8 CMD_START_PAGE0 = E8390_NODMA | E8390_PAGE0 | E8390_START;            // 0x22
inline constexpr u8 CMD_TRANSMIT = E8390_NODMA | E8390_PAGE0 | E8390_TRANS | E8390_START; // 0x26
inline constexpr u8 CMD_PAGE0 = E8390_NODMA | E8390_PAGE0;                                // 0x20
inline constexpr u8 CMD_PAGE1 = E8390_NODMA | E8390_PAGE1;                                // 0x60
inline constexpr u8 CMD_STOP_PAGE1 = E8390_NODMA | E8390_PAGE1 | E8390_STOP;              // 0x61

// Interrupt status and mask bits.
enum isr : u8 {
    ENISR_RX = 0x01,
    ENISR_TX = 0x02,
    ENISR_RX_ERR = 0x04,
    ENISR_TX_ERR = 0x08,
    ENISR_OVER = 0x10,
    ENISR_COUNTERS = 0x20,
    ENISR_RDC = 0x40,
    ENISR_ALL = 0x3f, // the mask that enables the first six
};

// Receive configuration.
inline constexpr u8 E8390_RXCONFIG_BROADCAST = 0x04;
inline constexpr u8 E8390_RXCONFIG_MULTICAST = 0x0c;
inline constexpr u8 E8390_RXCONFIG_PROMISC = 0x1c;
inline constexpr u8 E8390_RXOFF = 0x20; // monitor: nothing stored
// Transmit configuration.
inline constexpr u8 E8390_TXCONFIG = 0x00;
inline constexpr u8 E8390_TXOFF = 0x02; // internal loopback
// Data configuration.
inline constexpr u8 ENDCFG_8BIT = 0x48;
inline constexpr u8 ENDCFG_WORD = 0x49;
inline constexpr u8 ENDCFG_BOS = 0x02; // big-endian byte order

// Transmit status.
enum tsr : u8 {
    ENTSR_PTX = 0x01, // sent without error
    ENTSR_COL = 0x04, // collided
    ENTSR_ABT = 0x08, // aborted after excess collisions
    ENTSR_CRS = 0x10, // carrier lost
    ENTSR_FU = 0x20,  // FIFO underrun
    ENTSR_CDH = 0x40, // heartbeat missing
    ENTSR_OWC = 0x80, // out-of-window collision
};

// Receive status (of the frame header).
enum rsr : u8 {
    ENRSR_RXOK = 0x01, // the low 4 bits equal to this: received intact
    ENRSR_FO = 0x08,   // FIFO overrun
    ENRSR_PHY = 0x20,  // multicast or broadcast destination
};

inline constexpr int TX_PAGES = 12; // two transmit buffers of 6 pages
inline constexpr int TX_BUFFER_PAGES = TX_PAGES / 2;
inline constexpr int ETH_ZLEN = 60;        // shortest frame, without CRC
inline constexpr int ETH_FRAME_LEN = 1514; // longest, without CRC

} // namespace ns8390

// ---- The chip's register port seam: the processor's port instructions in the module, a
// simulated chip in host tests.
#if defined(KAVON_FREESTANDING)
#include "port_io_x86.h"
#else
namespace ns8390::io {
u8 inb(unsigned long port);
void outb(u8 value, unsigned long port);
// Strings of 16-bit words, for boards with a word-wide data port.
void insw(unsigned long port, void *buf, unsigned long count);
void outsw(unsigned long port, const void *buf, unsigned long count);
} // namespace ns8390::io
#endif
