/*
 * Stands in for the kernel functions a network driver calls, so that the driver can run in a host
 * process under googletest. The fakes record their calls in the shared `kernel` object, and
 * several check arguments or lock state on the spot. A test can set failure counts and callbacks
 * there before driving the code, then read the records back. Buffers start in make_skb and end in
 * free_skb, which together keep live_skbs balanced.
 */
#include "host_prelude.h"

#include "fake_kernel.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

Kernel kernel;
static int locks_held = 0;

void Kernel::reset()
{
    *this = Kernel{};
    // This counter lives outside Kernel, so the assignment above does not clear it.
    locks_held = 0;
}

bool Kernel::has_message(const std::string &part) const { return count_messages(part) > 0; }

int Kernel::count_messages(const std::string &part) const
{
    int n = 0;
    for (const Message &m : messages)
        n += m.text.find(part) != std::string::npos;
    return n;
}

static void vlog(int level, const char *fmt, va_list ap)
{
    // Longer messages are cut to 511 characters, and has_message cannot find text beyond that.
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    kernel.messages.push_back({level, buf});
}

// Rounds the device size up to the next multiple of NETDEV_ALIGN, which must be a power of two for
// the mask to work. With an alignment of 32, a size of 100 gives (100 + 31) & ~31 = 128.
static constexpr size_t kPrivOffset = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1);

void free_netdev_fake(net_device *dev)
{
    if (!dev)
        return;
    // The queues come from new[] and the device from aligned_alloc, so each needs its own kind of
    // release.
    delete[] dev->_tx;
    std::free(dev);
}

static constexpr unsigned kSkbRoom = 2048;

sk_buff *make_skb(const std::vector<u8> &bytes, bool sw_tstamp)
{
    auto *skb = new sk_buff{};
    // The shared info sits directly behind the data room, at head + end, where skb_shinfo looks
    // for it. The trailing () zeroes it, so tx_flags starts clear. `bytes` must fit in kSkbRoom or
    // the copy below would run into it.
    skb->head = new u8[kSkbRoom + sizeof(skb_shared_info)]();
    skb->data = skb->head;
    skb->end = kSkbRoom;
    if (!bytes.empty())
        std::memcpy(skb->data, bytes.data(), bytes.size());
    skb->len = unsigned(bytes.size());
    skb->tail = skb->len;
    if (sw_tstamp)
        skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP;
    kernel.live_skbs++;
    return skb;
}

// Shared end of received, consumed and test-released buffers; a buffer that skips it stays counted
// in live_skbs.
static void free_skb(sk_buff *skb)
{
    delete[] skb->head;
    delete skb;
    kernel.live_skbs--;
}

void release_skb(sk_buff *skb) { free_skb(skb); }

} // namespace fake

// The linker's bounds of the parameter records.
extern "C" const kernel_param __start___param[];
extern "C" const kernel_param __stop___param[];

namespace fake {

void set_param(const char *name, int value)
{
    // The linker symbols bound the records like an array, with the stop symbol one past the last.
    // The value is stored as an int without going through the ops, so the name must belong to an
    // int parameter.
    for (const kernel_param *p = __start___param; p < __stop___param; p++)
        if (std::strcmp(p->name, name) == 0) {
            *static_cast<int *>(p->arg) = value;
            return;
        }
    ADD_FAILURE() << "no parameter " << name;
}

} // namespace fake

using fake::kernel;

extern "C" {

module __this_module;
const kernel_param_ops param_ops_int = {0, nullptr, nullptr, nullptr};
volatile unsigned long jiffies = 1000;

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs)
{
    EXPECT_STREQ(name, "eth%d");
    EXPECT_EQ(name_assign_type, 0);
    EXPECT_EQ(txqs, 1u);
    EXPECT_EQ(rxqs, 1u);
    size_t size = fake::kPrivOffset + size_t(sizeof_priv);
    // aligned_alloc wants a size that is a multiple of the alignment, hence the second rounding.
    void *mem = std::aligned_alloc(NETDEV_ALIGN, (size + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
    if (!mem)
        return nullptr;
    std::memset(mem, 0, size);
    auto *dev = static_cast<net_device *>(mem);
    dev->_tx = new netdev_queue[txqs]{};
    // An empty circular list points at itself, so a walk over the multicast addresses ends at
    // once.
    dev->mc.list.next = dev->mc.list.prev = &dev->mc.list;
    dev->dev_addr = dev->kernel_area; // the fake keeps the address in the core's own area
    std::snprintf(dev->name, sizeof dev->name, "eth0");
    setup(dev);
    return dev;
}

void ether_setup(net_device *dev)
{
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    dev->min_mtu = 68;
    dev->max_mtu = 1500;
}

int eth_mac_addr(net_device *, void *) { return 0; }
int eth_validate_addr(net_device *) { return 0; }

__be16 eth_type_trans(sk_buff *skb, net_device *dev)
{
    EXPECT_GE(skb->len, 14u);
    skb->dev = dev;
    // Keeps the type in wire order: the bytes 08 00 give 0x0008, which netif_rx swaps back to
    // 0x0800 for its record.
    __be16 proto = __be16(skb->data[12] | skb->data[13] << 8);
    skb->data += 14;
    skb->len -= 14;
    return proto;
}

int netif_rx(sk_buff *skb)
{
    // Steps back over the 14-byte header that eth_type_trans pulled, so that call must come first.
    // The last recorded field is the headroom: a frame placed 2 bytes after head records 2.
    const u8 *frame = skb->data - 14;
    kernel.received.push_back({std::vector<u8>(frame, frame + skb->len + 14),
                               u16(skb->protocol >> 8 | (skb->protocol & 0xff) << 8),
                               unsigned(frame - skb->head)});
    fake::free_skb(skb);
    return 0;
}

void netif_tx_wake_queue(netdev_queue *queue)
{
    // Bit 0 is the driver's stop bit; the other state bits are left alone.
    queue->state &= ~1ul;
    kernel.queue_wakes++;
}

unsigned long dev_trans_start(net_device *dev) { return dev->_tx[0].trans_start; }

void netdev_err(const net_device *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fake::vlog(3, fmt, ap);
    va_end(ap);
}
void netdev_warn(const net_device *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fake::vlog(4, fmt, ap);
    va_end(ap);
}
void netdev_notice(const net_device *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fake::vlog(5, fmt, ap);
    va_end(ap);
}
void __dynamic_netdev_dbg(_ddebug *descriptor, const net_device *, const char *fmt, ...)
{
    EXPECT_STREQ(descriptor->modname, "8390");
    EXPECT_STREQ(descriptor->format, fmt);
    va_list ap;
    va_start(ap, fmt);
    fake::vlog(7, fmt, ap);
    va_end(ap);
}

int _printk(const char *fmt, ...)
{
    int level = 4;
    // A level prefix is byte 1 followed by a digit: with '3' the message is stored at level 3
    // without the prefix. Unprefixed text gets level 4.
    if (fmt[0] == '\001' && fmt[1] >= '0' && fmt[1] <= '7') {
        level = fmt[1] - '0';
        fmt += 2;
    }
    va_list ap;
    va_start(ap, fmt);
    fake::vlog(level, fmt, ap);
    va_end(ap);
    return 0;
}

sk_buff *__netdev_alloc_skb(net_device *, unsigned int length, gfp_t gfp)
{
    EXPECT_EQ(gfp, GFP_ATOMIC);
    // Recorded before the failure check, so refused requests are listed too. Setting
    // skb_alloc_failures to 2 makes the next two calls return null.
    kernel.skb_alloc_sizes.push_back(length);
    if (kernel.skb_alloc_failures > 0) {
        kernel.skb_alloc_failures--;
        return nullptr;
    }
    sk_buff *skb = fake::make_skb({});
    EXPECT_LE(length, 2048u);
    return skb;
}

void *skb_put(sk_buff *skb, unsigned int len)
{
    // The old tail is where the caller writes its `len` new bytes.
    void *at = skb->head + skb->tail;
    skb->tail += len;
    skb->len += len;
    EXPECT_LE(skb->tail, skb->end);
    return at;
}

void dev_kfree_skb_any_reason(sk_buff *skb, skb_drop_reason reason)
{
    EXPECT_EQ(reason, SKB_CONSUMED);
    kernel.freed_skbs++;
    fake::free_skb(skb);
}

void skb_clone_tx_timestamp(sk_buff *) { kernel.clone_timestamps++; }
void skb_tstamp_tx(sk_buff *, skb_shared_hwtstamps *hw)
{
    EXPECT_EQ(hw, nullptr);
    kernel.sw_timestamps++;
}
bool skb_defer_rx_timestamp(sk_buff *) { return false; }

void disable_irq(unsigned int)
{
    // Waits for a running handler, which needs the page lock: never with a lock held.
    EXPECT_EQ(fake::locks_held, 0) << "disable_irq with a lock held";
    // Disables nest, and the two variants have separate counts so that a test can tell which one
    // was used.
    kernel.irq_depth++;
    kernel.disable_sync++;
}
void disable_irq_nosync(unsigned int)
{
    EXPECT_EQ(fake::locks_held, 0) << "the transmit path masks the line between its two holds";
    kernel.irq_depth++;
    kernel.disable_nosync++;
    // Runs with the line already masked and no lock held, which lets a test place an event between
    // the two holds.
    if (kernel.on_disable_nosync)
        kernel.on_disable_nosync();
}
void enable_irq(unsigned int)
{
    EXPECT_GT(kernel.irq_depth, 0) << "enable_irq without a disable";
    kernel.irq_depth--;
}

void rt_mutex_base_init(rt_mutex_base *lock) { lock->owner = nullptr; }
void rt_spin_lock(spinlock_t *lock)
{
    EXPECT_EQ(lock->lock.owner, nullptr) << "page lock taken twice";
    // Any non-null marker means held. Nothing blocks here: a second take is reported as a failure
    // and execution goes on.
    lock->lock.owner = &kernel;
    fake::locks_held++;
    kernel.lock_takes++;
}
void rt_spin_unlock(spinlock_t *lock)
{
    EXPECT_EQ(lock->lock.owner, &kernel) << "page lock released while not held";
    lock->lock.owner = nullptr;
    fake::locks_held--;
}

void __const_udelay(unsigned long xloops)
{
    kernel.udelay_loops += xloops;
    // Converts the loop count back to microseconds, so a callback can act while the driver waits.
    if (kernel.on_delay)
        kernel.on_delay(xloops / UDELAY_LOOPS_PER_US);
}

// Bitwise reflected CRC-32 with no inversion at either end; the caller supplies the seed. From 0,
// the byte 0x80 shifts down to 1 in seven steps and the eighth gives 0xEDB88320.
u32 crc32_le(u32 crc, const unsigned char *p, size_t len)
{
    while (len--) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++)
            crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0);
    }
    return crc;
}

} // extern "C"

namespace {
struct ByteRevTable {
    u8 v[256];
    constexpr ByteRevTable() : v{}
    {
        for (int i = 0; i < 256; i++) {
            u8 r = 0;
            // Bit b moves to bit 7 - b, so 1 becomes 128 and 6 becomes 96.
            for (int b = 0; b < 8; b++)
                r = u8(r | ((i >> b) & 1) << (7 - b));
            v[i] = r;
        }
    }
};
constexpr ByteRevTable kByteRev;
} // namespace

extern "C" {
// Laid out as the kernel core's table: 256 bytes.
extern const u8 byte_rev_table[256];
// A const array has internal linkage in C++ by default; the extern declaration above gives it a
// name the linker can see.
alignas(16) const u8 byte_rev_table[256] = {
#define R(i) kByteRev.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};
}
