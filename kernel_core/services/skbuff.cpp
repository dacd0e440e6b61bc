// Socket buffers: one allocation for the record (with the kernel core's own fields after the
// part modules see) and one for the data, headroom first and the shared info at its end.
#include "services/kernel_services.h"

#include "lib/klib.h"
#include "log/printk.h"
#include "mm/kmalloc.h"

namespace {
// Room kept in front of received data, as the stack expects for its own headers.
constexpr unsigned NET_SKB_PAD = 64;

struct skb_core {
    sk_buff skb;
    u64 tstamp_tx; // jiffies of the software transmit time stamp, 0 when none
};

u32 align_up(u32 v, u32 a) { return (v + a - 1) & ~(a - 1); }
} // namespace

sk_buff *alloc_skb(unsigned int size, gfp_t gfp)
{
    if (size > (1u << 20))
        return nullptr;
    auto *c = static_cast<skb_core *>(kmalloc(sizeof(skb_core), gfp | __GFP_ZERO));
    if (!c)
        return nullptr;
    const u32 end = align_up(size, 8);
    u8 *head = static_cast<u8 *>(kmalloc(end + sizeof(skb_shared_info), gfp));
    if (!head) {
        kfree(c);
        return nullptr;
    }
    sk_buff *skb = &c->skb;
    skb->head = head;
    skb->data = head;
    skb->tail = 0;
    skb->end = end;
    memset(head + end, 0, sizeof(skb_shared_info));
    return skb;
}

void kfree_skb(sk_buff *skb)
{
    if (!skb)
        return;
    kfree(skb->head);
    kfree(skb);
}

extern "C" sk_buff *__netdev_alloc_skb(net_device *dev, unsigned int length, gfp_t gfp)
{
    sk_buff *skb = alloc_skb(length + NET_SKB_PAD, gfp);
    if (!skb)
        return nullptr;
    skb->data += NET_SKB_PAD;
    skb->tail += NET_SKB_PAD;
    skb->dev = dev;
    return skb;
}

extern "C" void *skb_put(sk_buff *skb, unsigned int len)
{
    u8 *tmp = skb->head + skb->tail;
    if (len > skb->end - skb->tail)
        panic("skb_put: %u bytes past the end (tail %u, end %u)", len, skb->tail, skb->end);
    skb->tail += len;
    skb->len += len;
    return tmp;
}

extern "C" void consume_skb(sk_buff *skb) { kfree_skb(skb); }

extern "C" void dev_kfree_skb_any_reason(sk_buff *skb, skb_drop_reason) { kfree_skb(skb); }

// No hardware time-stamping layer: nothing takes a buffer.
extern "C" void skb_clone_tx_timestamp(sk_buff *) {}
extern "C" bool skb_defer_rx_timestamp(sk_buff *) { return false; }

extern "C" void skb_tstamp_tx(sk_buff *skb, skb_shared_hwtstamps *)
{
    reinterpret_cast<skb_core *>(skb)->tstamp_tx = jiffies ? jiffies : 1;
    if (skb->dev)
        core_of(skb->dev).tx_timestamps++;
}
