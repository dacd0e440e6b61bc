// Socket buffers: the fields the modules use.
#pragma once
#include <kavon/kernel/base.h>

extern "C" {

struct net_device;

struct sk_buff {
    sk_buff *next; // kernel core: queue links
    sk_buff *prev;
    net_device *dev;
    unsigned int len;
    unsigned int data_len;
    __be16 protocol;   // big-endian
    u16 reserved0;
    u32 tail;          // offset from head
    u32 end;           // offset from head of the shared info
    u32 reserved1;
    u8 *head;
    u8 *data;
};

// The shared info at head + end.
struct skb_shared_info {
    u8 flags;
    u8 meta_len;
    u8 nr_frags;
    u8 tx_flags; // bit 1: software transmit time stamp requested
};
inline constexpr u8 SKBTX_SW_TSTAMP = 1 << 1;

struct skb_shared_hwtstamps;

} // extern "C"

inline skb_shared_info *skb_shinfo(const sk_buff *skb)
{
    return reinterpret_cast<skb_shared_info *>(skb->head + skb->end);
}
