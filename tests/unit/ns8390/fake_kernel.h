// The kernel core services the NS8390 library imports, as a host fake: devices and socket
// buffers on the heap, messages collected with their levels, the interrupt line's disable depth,
// the page lock's holder checked (a second take without release fails the test), delays summed.
#pragma once
#include "host_prelude.h"

#include <kavon/kernel/services.h>

#include <functional>
#include <string>
#include <vector>

namespace fake {

struct Message {
    int level; // 3 error ... 7 debug
    std::string text;
};

struct Kernel {
    std::vector<Message> messages;
    bool has_message(const std::string &part) const;
    int count_messages(const std::string &part) const;

    // Frames handed to the stack, payload after the Ethernet header, with the protocol.
    struct Rx {
        std::vector<u8> frame; // the whole frame as block_input delivered it
        u16 protocol;
        unsigned headroom;     // data - head when the frame was handed over
    };
    std::vector<Rx> received;
    int skb_alloc_failures = 0; // the next n allocations fail
    std::vector<unsigned> skb_alloc_sizes;
    int freed_skbs = 0, live_skbs = 0;
    int clone_timestamps = 0, sw_timestamps = 0;

    int irq_depth = 0;      // disables minus enables
    int disable_sync = 0, disable_nosync = 0;
    int queue_wakes = 0;
    unsigned long udelay_loops = 0;
    // Busy waits let the simulated hardware's time run (microseconds).
    std::function<void(unsigned long)> on_delay;
    bool lock_held = false;
    int lock_takes = 0;
    // Runs inside block_output-like windows when a test wants an interrupt to arrive there.
    std::function<void()> on_disable_nosync;

    void reset();
};
extern Kernel kernel;

sk_buff *make_skb(const std::vector<u8> &bytes, bool sw_tstamp = false);
// Frees a buffer the library handed back (a refused transmit).
void release_skb(sk_buff *skb);
void free_netdev_fake(net_device *dev);

// The module's parameter `msg_enable`, set the way the loader sets it: through its __param record.
void set_param(const char *name, int value);

} // namespace fake
