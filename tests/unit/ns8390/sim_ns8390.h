// A simulated DP8390 behind an NE2000-style board: the register pages, the receive ring in 16 KiB
// of buffer memory (pages 0x40 to 0x7f), remote DMA through the board's data port, the
// transmitter and the interrupt status. It answers the library's port seam (ns8390::io) while
// installed; any access it does not model fails the running test.
#pragma once
#include "host_prelude.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr unsigned long kBase = 0x300;
inline constexpr unsigned kDataPort = 0x10;  // board: remote DMA data
inline constexpr unsigned kResetPort = 0x1f; // board: reset
inline constexpr unsigned kMemStartPage = 0x40;
inline constexpr unsigned kMemEndPage = 0x80;

struct Access {
    bool write;
    unsigned page; // command register page at the time (the command register itself: page 0)
    unsigned reg;
    uint8_t value;
    bool operator==(const Access &) const = default;
};
std::string to_string(const Access &a);

class Ns8390 {
public:
    Ns8390();
    ~Ns8390();

    // ---- Port side (called through the seam)
    uint8_t in(unsigned long port);
    void out(uint8_t value, unsigned long port);
    // The data port as a word-wide path (low byte first): only with word transfers configured.
    uint16_t in16(unsigned long port);
    void out16(uint16_t value, unsigned long port);
    int data_bytes = 0, data_words = 0; // data-port accesses of each width

    // ---- Test side
    // Every register access in order (data-port bytes excluded), and a way to start afresh.
    std::vector<Access> log;
    std::vector<Access> writes() const;
    void clear_log() { log.clear(); }

    // Raw register state.
    uint8_t cr = 0x21, isr = 0, imr = 0, rcr = 0, tcr = 0, dcr = 0, tsr = 0;
    uint8_t pstart = 0, pstop = 0, bnry = 0, tpsr = 0, curr = 0;
    uint16_t tbcr = 0, rsar = 0, rbcr = 0;
    uint8_t par[6] = {}, mar[8] = {};
    uint8_t isr_stuck = 0; // bits that read as set whatever is acknowledged
    uint8_t cntr[3] = {}; // frame-alignment, CRC, missed: cleared when read
    std::vector<uint8_t> mem; // the whole 64 KiB address space of the chip; board RAM at 0x4000..0x7fff
    bool started() const { return (cr & 0x01) == 0 && (cr & 0x02); }
    int resets = 0;
    // A station-address byte that reads back wrong (index, or -1 for none).
    int par_fault = -1;

    // Transmitter. A transmit command latches the transmit page and byte count; the chip then
    // defers for the interframe gap (as long as the wire is busy), sends preamble, frame and
    // checksum at 10 Mbit/s, and only when the last byte is out does the frame reach the wire
    // and the status rise. Meanwhile the command register's transmit bit reads as set and a
    // second transmit command starts nothing. A stop cuts a transmission that has not reached
    // the wire yet (no status, the transmit bit clears); one already on the wire runs to its end
    // before the chip enters reset. Time moves only when the test advances it (the library's
    // busy waits do too, through the harness). While a frame is in flight the chip refuses a
    // remote write into its buffer and, while running, a new transmit page or byte count.
    struct Frame {
        unsigned page;
        std::vector<uint8_t> bytes;
    };
    std::vector<Frame> sent;   // frames that went out whole, in order
    std::vector<Frame> looped; // sent with the transmitter in loopback: never on the wire
    uint8_t tx_status = 0x01;  // how the following transmissions end
    bool wire_busy = false;    // another station holds the wire: the transmitter defers meanwhile
    int ignored_tx_commands = 0;
    int cut_transmissions = 0, stops_on_the_wire = 0; // what the stops met
    enum class Tx { idle, deferring, sending };
    Tx tx_state() const { return tx; }
    bool transmitting() const { return tx != Tx::idle; }
    static constexpr unsigned long kByteNs = 800;
    static constexpr unsigned kGapBytes = 12, kPreambleBytes = 8, kFcsBytes = 4;
    void advance_ns(unsigned long ns);
    void advance_bytes(unsigned long n) { advance_ns(n * kByteNs); }
    // Runs time until the transmission in flight has ended; fails the test when none can end.
    void finish_tx();

    // Receiver: a frame from the wire, stored as the chip would (address filter, header,
    // ring wrap, overrun). Returns false when the chip did not store it.
    bool receive(const std::vector<uint8_t> &frame);
    // A header and data placed at a ring page directly, for rings the chip would never write.
    void put_raw(unsigned page, uint8_t status, uint8_t next, uint16_t count,
                 const std::vector<uint8_t> &data = {});
    // Reads count bytes starting at a ring offset, wrapping inside the ring.
    std::vector<uint8_t> ring_read(unsigned offset, unsigned count) const;
    unsigned ring_free_pages() const;
    // After a ring overrun the chip takes nothing from the wire until it has been stopped,
    // restarted in loopback and the overrun acknowledged.
    enum class Overrun { none, overflowed, stopped, restarted } overrun = Overrun::none;
    // A tally counter counts one more; its top bit raises the counter interrupt.
    void tally(int counter);
    bool multicast_bit(const uint8_t *addr) const;

private:
    unsigned page() const { return cr >> 6; }
    void start_transmit();
    void end_transmit();
    void cut_transmit();
    bool in_tx_buffer(unsigned address) const;
    void remote_write(uint8_t value, unsigned long port);
    Tx tx = Tx::idle;
    unsigned long tx_left_ns = 0; // of the current phase
    unsigned tx_page = 0, tx_count = 0;
    bool tx_loopback = false, tx_overwrite_reported = false;
    void fail(const char *what, unsigned long port);
};

// The simulated chip the seam talks to (one at a time).
void install(Ns8390 *chip);

// The CRC-32 the chip's address filter uses, computed the way the data sheet draws it: a
// shift register fed with each byte's bits least significant first, polynomial 0x04C11DB7,
// preset to all ones, read most significant bit first. Returns the top 6 bits.
unsigned ethernet_hash_index(const uint8_t *addr);

// The frame check sequence a station appends (sent least significant byte first).
uint32_t ethernet_fcs(const uint8_t *data, size_t n);

} // namespace sim
