/*
 * Plays the network chip for the driver's port calls: the functions at the end forward to
 * whichever chip install() last set, and in() and out() decode the port into a register chosen by
 * the page bits of cr. Remote DMA moves data between the data port and mem through rsar and rbcr,
 * and the word-wide calls share those two registers. A transmit command only starts a small state
 * machine, which advance_ns() carries through its phases until end_transmit() sets the status and
 * records the frame. Frames from the wire enter through receive(), which writes them into the ring
 * and moves curr. Modelled mistakes by the driver are reported as test failures and execution
 * carries on.
 */
#include "host_prelude.h"

#include "sim_ns8390.h"

#include "8390.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace sim {
namespace {

// Borrowed, not owned: the test keeps the chip alive while it is installed.
Ns8390 *current = nullptr;

constexpr uint8_t CR_STP = 0x01, CR_STA = 0x02, CR_TXP = 0x04;
constexpr uint8_t ISR_PRX = 0x01, ISR_PTX = 0x02, ISR_TXE = 0x08, ISR_OVW = 0x10, ISR_CNT = 0x20,
                  ISR_RDC = 0x40, ISR_RST = 0x80;
constexpr uint8_t RCR_AR = 0x02;
constexpr uint8_t TCR_LOOPBACK = 0x06;
constexpr size_t kMinFrame = 60; // without the checksum

} // namespace

std::string to_string(const Access &a)
{
    // The longest possible text is 32 characters, even with full-width numbers, so nothing is cut
    // off.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s p%u[0x%02x]=0x%02x", a.write ? "out" : "in", a.page, a.reg, a.value);
    return buf;
}

void install(Ns8390 *chip) { current = chip; }

// Covers all 16-bit addresses, so indexing with rsar stays inside the vector whatever the driver
// programs.
Ns8390::Ns8390() : mem(0x10000, 0) {}
Ns8390::~Ns8390()
{
    // Only the installed chip removes itself, so destroying an older one leaves its replacement in
    // service.
    if (current == this)
        current = nullptr;
}

std::vector<Access> Ns8390::writes() const
{
    std::vector<Access> out;
    for (const Access &a : log)
        if (a.write)
            out.push_back(a);
    return out;
}

void Ns8390::fail(const char *what, unsigned long port)
{
    // A non-fatal failure: control returns to the caller, which must still choose a value to
    // return or a state to continue with.
    ADD_FAILURE() << "simulated NS8390: " << what << " at port 0x" << std::hex << port << " (page "
                  << page() << ")";
}

uint8_t Ns8390::in(unsigned long port)
{
    if (port < kBase || port >= kBase + 0x20) {
        fail("read outside the board", port);
        return 0xff;
    }
    unsigned reg = unsigned(port - kBase);
    if (reg == kDataPort) {
        // Bits 3 to 5 of cr hold the remote DMA command: 1 reads, 2 writes, 4 and above abort. A
        // cr of 0x0a gives 1, so reads are allowed while rbcr lasts.
        if (((cr >> 3) & 7) != 1 || rbcr == 0) {
            fail("data port read without a remote read", port);
            return 0xff;
        }
        // Reported, but the byte is still delivered and counted, unlike the two refusals above.
        if (dcr & 0x01)
            fail("byte read of the data port with word transfers", port);
        data_bytes++;
        uint8_t v = mem[rsar];
        // Remote reads follow the ring: with pstop 0x80 and pstart 0x46, the byte after 0x7fff
        // comes from 0x4600. Only reaching the end exactly wraps.
        if (++rsar == unsigned(pstop) << 8)
            rsar = uint16_t(pstart << 8);
        if (--rbcr == 0)
            isr |= ISR_RDC;
        return v;
    }
    if (reg == kResetPort) {
        // Reading the reset port resets the board: the chip stops and reports the reset.
        resets++;
        // Page 0, remote DMA command 4 and the stop bit. The configuration registers and the
        // memory keep their contents.
        cr = 0x21;
        cut_transmit();
        isr |= ISR_RST;
        return 0;
    }
    uint8_t v = 0;
    // The command register answers on every page, so it is logged as page 0 whichever page is
    // selected.
    unsigned p = reg == 0 ? 0 : page();
    if (reg == 0) {
        // out() strips the transmit bit before storing cr, so the bit is derived here from the
        // transmitter's state.
        v = uint8_t(cr | (transmitting() ? CR_TXP : 0));
    } else if (p == 0) {
        switch (reg) {
        case 0x03: v = bnry; break;
        case 0x04: v = tsr; break;
        case 0x07: v = uint8_t(isr | isr_stuck); break;
        case 0x0d: case 0x0e: case 0x0f:
            v = cntr[reg - 0x0d];
            cntr[reg - 0x0d] = 0;
            break;
        default: fail("unmodelled page-0 read", port); break;
        }
    } else if (p == 1) {
        if (reg <= 6)
            v = uint8_t(par[reg - 1] ^ (int(reg - 1) == par_fault ? 0x5a : 0));
        else if (reg == 7)
            v = curr;
        else
            v = mar[reg - 8];
    } else {
        fail("read on page 2 or 3", port);
    }
    // Data and reset port reads have returned by now, so neither appears in the log.
    log.push_back({false, p, reg, v});
    return v;
}

void Ns8390::out(uint8_t value, unsigned long port)
{
    if (port < kBase || port >= kBase + 0x20) {
        fail("write outside the board", port);
        return;
    }
    unsigned reg = unsigned(port - kBase);
    if (reg == kDataPort) {
        if (((cr >> 3) & 7) != 2 || rbcr == 0) {
            fail("data port write without a remote write", port);
            return;
        }
        if (dcr & 0x01)
            fail("byte write of the data port with word transfers", port);
        data_bytes++;
        remote_write(value, port);
        if (--rbcr == 0)
            isr |= ISR_RDC;
        return;
    }
    if (reg == kResetPort)
        return; // ends the board reset
    unsigned p = reg == 0 ? 0 : page();
    log.push_back({true, p, reg, value});
    if (reg == 0) {
        // Start and stop bits both clear leave the chip's state as it is; the transmit bit only
        // starts a transmission, it never stops one.
        uint8_t ss = (value & (CR_STP | CR_STA)) ? uint8_t(value & (CR_STP | CR_STA)) : uint8_t(cr & 3);
        // Stop wins when a write sets both bits.
        if (ss & CR_STP)
            ss = CR_STP;
        // Both are taken before cr changes: one detects a real change from stopped to started, the
        // other keeps a repeated stop from being counted twice for the same frame.
        const bool was_started = started();
        const uint8_t cr_before = cr;
        // The mask keeps the page and DMA bits and drops the transmit bit: writing 0x26 to the
        // chip stores 0x22.
        cr = uint8_t((value & 0xf8) | ss);
        if (((value >> 3) & 7) >= 4)
            cr = uint8_t((cr & ~0x38) | 0x20); // abort or complete remote DMA
        if (ss & CR_STP) {
            // Stopped: the chip enters reset, and reports it until started again, once a frame
            // already on the wire has ended; a transmission still deferring is cut, with no status.
            if (tx == Tx::deferring) {
                cut_transmit();
                cut_transmissions++;
            } else if (tx == Tx::sending && !(cr_before & CR_STP)) {
                stops_on_the_wire++;
            }
            // Must follow the cut above: a deferring transmission is idle by now and the reset
            // shows at once, while a frame being sent delays it to end_transmit().
            if (tx == Tx::idle)
                isr |= ISR_RST;
            if (overrun == Overrun::overflowed)
                overrun = Overrun::stopped;
        }
        // Rewriting the start command on a running chip does not advance the overrun recovery.
        if (started() && !was_started) {
            if (overrun == Overrun::overflowed)
                fail("started again after an overrun without being stopped", port);
            if (overrun == Overrun::stopped) {
                // Loopback has to be in tcr before the start command is written, because it is
                // checked at that moment.
                if ((tcr & TCR_LOOPBACK) == 0)
                    fail("started again after an overrun without loopback", port);
                overrun = Overrun::restarted;
            }
        }
        // Tests the new state, so one write can both start the chip and transmit. With the stop
        // bit set, the transmit bit has no effect.
        if ((value & CR_TXP) && started()) {
            if (transmitting())
                ignored_tx_commands++;
            else
                start_transmit();
        }
        if (started())
            isr &= uint8_t(~ISR_RST);
        return;
    }
    // The write still takes effect after the report; the frame in flight is unaffected because it
    // uses the latched page and count.
    if (p == 0 && reg >= 0x04 && reg <= 0x06 && transmitting() && !(cr & CR_STP))
        fail("transmit page or byte count re-programmed while a transmission is in progress", port);
    if (p == 0) {
        switch (reg) {
        case 0x01: pstart = value; break;
        case 0x02: pstop = value; break;
        case 0x03: bnry = value; break;
        case 0x04: tpsr = value; break;
        // The halves are written separately and each keeps the other: low 0x3c and high 0x00 make
        // 60 bytes.
        case 0x05: tbcr = uint16_t((tbcr & 0xff00) | value); break;
        case 0x06: tbcr = uint16_t((tbcr & 0x00ff) | value << 8); break;
        case 0x07:
            // The reset bit follows the chip's state; acknowledging it changes nothing.
            isr &= uint8_t(~(value & ~ISR_RST));
            // An acknowledgement before the restart clears the status bit but leaves the overrun
            // in force, so receive() goes on refusing frames.
            if ((value & ISR_OVW) && overrun == Overrun::restarted)
                overrun = Overrun::none;
            break;
        case 0x08: rsar = uint16_t((rsar & 0xff00) | value); break;
        case 0x09: rsar = uint16_t((rsar & 0x00ff) | value << 8); break;
        case 0x0a: rbcr = uint16_t((rbcr & 0xff00) | value); break;
        case 0x0b: rbcr = uint16_t((rbcr & 0x00ff) | value << 8); break;
        case 0x0c: rcr = value; break;
        case 0x0d: tcr = value; break;
        case 0x0e: dcr = value; break;
        case 0x0f: imr = value; break;
        }
    } else if (p == 1) {
        if (reg <= 6)
            par[reg - 1] = value;
        else if (reg == 7)
            curr = value;
        else
            mar[reg - 8] = value;
    } else {
        fail("write on page 2 or 3", port);
    }
}

uint16_t Ns8390::in16(unsigned long port)
{
    // At least two bytes must remain, which also keeps the subtraction below from wrapping past
    // zero. A refused read moves nothing.
    if (port != kBase + kDataPort || !(dcr & 0x01) || ((cr >> 3) & 7) != 1 || rbcr < 2) {
        fail("word read without a word-wide remote read", port);
        return 0xffff;
    }
    data_words++;
    uint16_t v = 0;
    for (int i = 0; i < 2; i++) {
        // The lower address supplies the low byte: 0x34 then 0x12 give 0x1234. The wrap is tested
        // after each byte, so a word may straddle the end of the ring.
        v = uint16_t(v | mem[rsar] << (8 * i));
        if (++rsar == unsigned(pstop) << 8)
            rsar = uint16_t(pstart << 8);
    }
    if ((rbcr -= 2) == 0)
        isr |= ISR_RDC;
    return v;
}

void Ns8390::out16(uint16_t value, unsigned long port)
{
    if (port != kBase + kDataPort || !(dcr & 0x01) || ((cr >> 3) & 7) != 2 || rbcr < 2) {
        fail("word write without a word-wide remote write", port);
        return;
    }
    data_words++;
    remote_write(uint8_t(value), port);
    remote_write(uint8_t(value >> 8), port);
    if ((rbcr -= 2) == 0)
        isr |= ISR_RDC;
}

void Ns8390::remote_write(uint8_t value, unsigned long port)
{
    // One report per transmission is enough, or a block copy would fail once per byte;
    // start_transmit() re-arms it. The byte is stored regardless.
    if (in_tx_buffer(rsar) && !tx_overwrite_reported) {
        tx_overwrite_reported = true;
        fail("remote write into the transmit buffer being sent", port);
    }
    // Unlike remote reads, writes do not wrap at pstop; rsar simply rolls over from 0xffff to 0.
    mem[rsar++] = value;
}

bool Ns8390::in_tx_buffer(unsigned address) const
{
    // Uses the latched values: page 0x40 with 60 bytes covers 0x4000 to 0x403b.
    unsigned first = tx_page << 8;
    return transmitting() && address >= first && address < first + tx_count;
}

void Ns8390::start_transmit()
{
    tx = Tx::deferring;
    // The gap is 12 byte times of 800 ns, so 9600 ns pass before sending starts.
    tx_left_ns = kGapBytes * kByteNs;
    tx_page = tpsr;
    tx_count = tbcr;
    tx_loopback = tcr & TCR_LOOPBACK;
    tx_overwrite_reported = false;
}

void Ns8390::cut_transmit() { tx = Tx::idle; }

void Ns8390::end_transmit()
{
    tx = Tx::idle;
    tsr = tx_status;
    // Aborts and underruns raise the transmit-error interrupt; everything else ends as sent.
    isr |= (tx_status & 0x28) && !(tx_status & 0x01) ? ISR_TXE : ISR_PTX;
    if (tx_status & 0x01) {
        // The bytes are copied from memory only at the end, so a write made during the
        // transmission shows in the recorded frame.
        Frame f{tx_page, {}};
        for (unsigned i = 0; i < tx_count; i++)
            f.bytes.push_back(mem[((tx_page << 8) + i) & 0xffff]);
        (tx_loopback ? looped : sent).push_back(std::move(f));
    }
    if (cr & CR_STP)
        isr |= ISR_RST; // the stop that waited for this frame takes effect
}

void Ns8390::advance_ns(unsigned long ns)
{
    // One call can cross several phases. With a 60-byte frame, 10000 ns from the start use up the
    // 9600 ns gap and leave 57200 of the 57600 ns sending phase. A busy wire freezes the gap but
    // does not affect a frame already being sent.
    while (transmitting() && !(tx == Tx::deferring && wire_busy)) {
        unsigned long step = ns < tx_left_ns ? ns : tx_left_ns;
        tx_left_ns -= step;
        ns -= step;
        if (tx_left_ns > 0)
            return;
        if (tx == Tx::deferring) {
            tx = Tx::sending;
            tx_left_ns = (kPreambleBytes + tx_count + kFcsBytes) * kByteNs;
        } else {
            end_transmit();
        }
    }
}

void Ns8390::finish_tx()
{
    if (!transmitting() || (tx == Tx::deferring && wire_busy)) {
        ADD_FAILURE() << "simulated NS8390: no transmission that can end";
        return;
    }
    // The length of a whole transmission is enough from either phase; the surplus is dropped once
    // the transmitter is idle.
    advance_ns((kGapBytes + kPreambleBytes + tx_count + kFcsBytes) * kByteNs);
}

unsigned Ns8390::ring_free_pages() const
{
    unsigned n = unsigned(pstop - pstart);
    // Adding n keeps the difference from going negative: for a ring of 0x46 to 0x80 with bnry 0x46
    // and curr 0x47, 57 of 58 pages are free. Equal pointers count as full. The ring must be
    // configured first, since n is the divisor.
    return (unsigned(bnry) + n - curr) % n;
}

bool Ns8390::multicast_bit(const uint8_t *addr) const
{
    unsigned index = ethernet_hash_index(addr);
    // The upper three bits of the index pick the byte and the lower three the bit: index 37 is bit
    // 5 of mar[4].
    return (mar[index >> 3] >> (index & 7)) & 1;
}

void Ns8390::tally(int counter)
{
    // Stops at 255 instead of wrapping. From 128 on, each further count raises the interrupt
    // again, even after an acknowledgement.
    if (cntr[counter] < 0xff)
        cntr[counter]++;
    if (cntr[counter] & 0x80)
        isr |= ISR_CNT;
}

bool Ns8390::receive(const std::vector<uint8_t> &frame)
{
    // Nothing comes in from the wire while stopped, monitoring, looping back or overrun.
    if (!started() || (rcr & 0x20) || (tcr & TCR_LOOPBACK))
        return false;
    // Comes before the length and address checks, so frames meant for other stations also count as
    // missed.
    if (overrun != Overrun::none) {
        tally(2);
        return false;
    }
    if (frame.size() < kMinFrame && !(rcr & RCR_AR))
        return false;
    const uint8_t *dst = frame.data();
    bool broadcast = true;
    for (int i = 0; i < 6; i++)
        broadcast = broadcast && dst[i] == 0xff;
    // Broadcast also has the group bit set, so it needs its own permission bit and is kept out of
    // the multicast filter.
    bool group = dst[0] & 1;
    bool ours = !group;
    for (int i = 0; i < 6 && ours; i++)
        ours = dst[i] == par[i];
    bool accept = (rcr & 0x10) || ours || (broadcast && (rcr & 0x04)) ||
                  (group && !broadcast && (rcr & 0x08) && multicast_bit(dst));
    if (!accept)
        return false;
    // The chip stores the frame with its checksum behind the 4-byte header and counts the
    // checksum in the header's byte count; the pages it takes cover header, data and checksum.
    std::vector<uint8_t> stored = frame;
    uint32_t fcs = ethernet_fcs(frame.data(), frame.size());
    for (int i = 0; i < 4; i++)
        stored.push_back(uint8_t(fcs >> (8 * i)));
    unsigned count = unsigned(stored.size());
    // Rounds up: a 60-byte frame has a count of 64 and takes one page, while 249 bytes give 253
    // and need two.
    unsigned pages = (4 + count + 255) / 256;
    if (pages > ring_free_pages()) {
        isr |= ISR_OVW;
        overrun = Overrun::overflowed;
        tally(2);
        return false;
    }
    // With curr 0x7f, two pages and a ring of 0x46 to 0x80, next becomes 0x81 and wraps to 0x47.
    unsigned next = curr + pages;
    if (next >= pstop)
        next = next - pstop + pstart;
    put_raw(curr, uint8_t(0x01 | (group ? 0x20 : 0)), uint8_t(next), uint16_t(count), stored);
    curr = uint8_t(next);
    isr |= ISR_PRX;
    return true;
}

void Ns8390::put_raw(unsigned page, uint8_t status, uint8_t next, uint16_t count,
                     const std::vector<uint8_t> &data)
{
    // The header starts on a page boundary and cannot straddle the ring's end, so only the data
    // needs wrapping. count is stored as given and need not match the data's size.
    unsigned a = page << 8;
    mem[a] = status;
    mem[a + 1] = next;
    mem[a + 2] = uint8_t(count);
    mem[a + 3] = uint8_t(count >> 8);
    a += 4;
    for (uint8_t b : data) {
        mem[a++] = b;
        if (a == unsigned(pstop) << 8)
            a = unsigned(pstart) << 8;
    }
}

std::vector<uint8_t> Ns8390::ring_read(unsigned offset, unsigned count) const
{
    std::vector<uint8_t> out;
    for (unsigned i = 0; i < count; i++) {
        // offset is an address in chip memory, not a distance from pstart.
        out.push_back(mem[offset++]);
        if (offset == unsigned(pstop) << 8)
            offset = unsigned(pstart) << 8;
    }
    return out;
}

uint32_t ethernet_fcs(const uint8_t *data, size_t n)
{
    // Works least significant bit first with the reflected polynomial and inverts the result, as
    // in standard CRC-32: the text 123456789 gives 0xcbf43926.
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < n; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0);
    }
    return ~crc;
}

unsigned ethernet_hash_index(const uint8_t *addr)
{
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < 6; i++)
        for (int bit = 0; bit < 8; bit++) {
            bool in = (addr[i] >> bit) & 1;
            // The top bit must be taken before the shift discards it; the polynomial is applied
            // when it differs from the incoming bit.
            bool top = crc >> 31;
            crc <<= 1;
            if (in != top)
                crc ^= 0x04C11DB7;
        }
    return crc >> 26;
}

} // namespace sim

// The library's port seam, answered by the installed chip.
namespace ns8390::io {

u8 inb(unsigned long port)
{
    if (!sim::current) {
        ADD_FAILURE() << "port read with no simulated chip";
        return 0xff;
    }
    return sim::current->in(port);
}

void outb(u8 value, unsigned long port)
{
    if (!sim::current) {
        ADD_FAILURE() << "port write with no simulated chip";
        return;
    }
    sim::current->out(value, port);
}

void insw(unsigned long port, void *buf, unsigned long count)
{
    auto *p = static_cast<u8 *>(buf);
    // count is in words, so buf must hold twice as many bytes. Storing single bytes makes the
    // result independent of the host's byte order and buf's alignment.
    for (unsigned long i = 0; i < count && sim::current; i++) {
        u16 v = sim::current->in16(port);
        p[2 * i] = u8(v);
        p[2 * i + 1] = u8(v >> 8);
    }
    // Checked after the loop, so a missing chip gives one failure instead of one per word, and
    // does so even for a count of zero.
    if (!sim::current)
        ADD_FAILURE() << "port read with no simulated chip";
}

void outsw(unsigned long port, const void *buf, unsigned long count)
{
    const auto *p = static_cast<const u8 *>(buf);
    // Mirrors insw(): the first byte of each pair becomes the low half, so 0x34, 0x12 is sent as
    // 0x1234.
    for (unsigned long i = 0; i < count && sim::current; i++)
        sim::current->out16(u16(p[2 * i] | p[2 * i + 1] << 8), port);
    if (!sim::current)
        ADD_FAILURE() << "port write with no simulated chip";
}

} // namespace ns8390::io
