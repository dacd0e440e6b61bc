// Boot-script commands that act as a user of the network and device interfaces would:
//   devices                                 network devices, classes and their devices
//   link add KIND [name NAME] [address MAC] create a device of a kind (its module loaded by
//                                           alias "rtnl-link-KIND" when the kind is unknown)
//   link del|up|down NAME
//   xmit DEV COUNT SIZE PATTERN [direct|rt] COUNT broadcast frames of SIZE bytes, payload PATTERN
//                                           (direct: straight to the device's ndo_start_xmit;
//                                           rt: sent at the interrupt threads' priority)
//   netstat DEV                             the device's counters and its latest received frames
//   attr read DEV ATTR [OFFSET]             a text attribute
//   attr write DEV ATTR TEXT                (TEXT as given, no newline added)
//   attr read-bg DEV ATTR                   a read in a thread of its own, reported in the log
//   binattr read DEV ATTR OFFSET COUNT      a binary attribute, as hex
//   binattr write DEV ATTR OFFSET HEX|fill:BYTE:COUNT
//   ioports, lspci
// Each takes an optional last word "expect=N": the command then succeeds exactly when its
// result (0, a byte count or a negative error number) is N.
#include "services/kernel_services.h"

#include "lib/klib.h"
#include "log/printk.h"
#include "mm/kmalloc.h"
#include "sched/sched.h"
#include "script/script.h"
#include "time/jiffies.h"

#include <kavon/bootlib/string.h>

namespace {
constexpr int EINVAL_ = 22;

// Strips a trailing "expect=N"; the command's result is then judged against it.
struct expectation {
    bool given = false;
    long value = 0;
};
expectation take_expect(int &argc, char **argv)
{
    expectation e;
    if (argc > 1 && strncmp(argv[argc - 1], "expect=", 7) == 0) {
        e.given = true;
        e.value = simple_strtoll(argv[argc - 1] + 7, nullptr, 0);
        argc--;
    }
    return e;
}

int judge(script_context &ctx, const expectation &e, long result)
{
    if (!e.given)
        return result < 0 ? int(result) : 0;
    if (result == e.value)
        return 0;
    ctx.printf("expected %ld, got %ld\n", e.value, result);
    return -EINVAL_;
}

void line_to_ctx(void *c, const char *text) { static_cast<script_context *>(c)->printf("%s\n", text); }

bool parse_mac(const char *s, u8 (&out)[32], size_t &len)
{
    len = 0;
    while (*s && len < sizeof(out)) {
        char *end;
        u64 v = simple_strtoull(s, &end, 16);
        if (end == s || v > 0xff)
            return false;
        out[len++] = u8(v);
        s = end;
        if (*s == ':')
            s++;
        else if (*s)
            return false;
    }
    return len > 0;
}

void print_netdev(void *c, net_device *dev)
{
    auto &ctx = *static_cast<script_context *>(c);
    const u8 *a = dev->dev_addr;
    ctx.printf("netdev %s: ifindex %d kind %s %s carrier %s address %02x:%02x:%02x:%02x:%02x:%02x "
               "mtu %u\n",
               dev->name, core_of(dev).ifindex, dev->rtnl_link_ops ? dev->rtnl_link_ops->kind : "-",
               (dev->flags & IFF_UP) ? "up" : "down",
               (dev->state & (1ul << __LINK_STATE_NOCARRIER)) ? "off" : "on", a[0], a[1], a[2], a[3],
               a[4], a[5], core_of(dev).mtu);
}

int cmd_devices(script_context &ctx, int, char **)
{
    rtnl_lock();
    netdev_for_each_locked(print_netdev, &ctx);
    rtnl_unlock();
    device_model_list(line_to_ctx, &ctx);
    return 0;
}

int cmd_link(script_context &ctx, int argc, char **argv)
{
    expectation e = take_expect(argc, argv);
    if (argc < 3)
        return -EINVAL_;
    const char *verb = argv[1];
    if (strcmp(verb, "add") == 0) {
        link_request req{argv[2], nullptr, nullptr, 0};
        u8 mac[32];
        for (int i = 3; i + 1 < argc; i += 2) {
            if (strcmp(argv[i], "name") == 0) {
                req.name = argv[i + 1];
            } else if (strcmp(argv[i], "address") == 0) {
                if (!parse_mac(argv[i + 1], mac, req.address_len))
                    return -EINVAL_;
                req.address = mac;
            } else {
                return -EINVAL_;
            }
        }
        char created[IFNAMSIZ] = {};
        int r = rtnl_link_create(req, created);
        if (r == 0)
            ctx.printf("link add %s: created %s\n", req.kind, created);
        else
            ctx.printf("link add %s: error %d\n", req.kind, r);
        return judge(ctx, e, r);
    }
    int r;
    if (strcmp(verb, "del") == 0) {
        r = rtnl_link_delete(argv[2]);
    } else if (strcmp(verb, "up") == 0 || strcmp(verb, "down") == 0) {
        rtnl_lock();
        net_device *dev = netdev_find_locked(argv[2]);
        if (!dev)
            r = -19;
        else if (verb[0] == 'u')
            r = dev_open_locked(dev);
        else {
            dev_close_locked(dev);
            r = 0;
        }
        rtnl_unlock();
    } else {
        return -EINVAL_;
    }
    ctx.printf("link %s %s: %d\n", verb, argv[2], r);
    return judge(ctx, e, r);
}

int cmd_xmit(script_context &ctx, int argc, char **argv)
{
    expectation e = take_expect(argc, argv);
    // direct: the reference figure for the transmit path, so no queue, no transmit lock and no
    // waiting; only for devices that lock for themselves (lltx), as nothing else serialises.
    const bool direct = argc == 6 && strcmp(argv[5], "direct") == 0;
    // rt: a sender of the interrupt threads' priority, as a real-time task would be. A card's
    // completion service then waits until the sender blocks on a stopped queue, so a driver
    // with more than one transmit buffer gets them all loaded at once.
    const bool rt = argc == 6 && strcmp(argv[5], "rt") == 0;
    if (argc != 5 && !direct && !rt)
        return -EINVAL_;
    const u64 count = simple_strtoull(argv[2], nullptr, 0);
    const u64 size = simple_strtoull(argv[3], nullptr, 0);
    const u8 pattern = u8(simple_strtoull(argv[4], nullptr, 16));
    if (size < 14 || size > 1514)
        return -EINVAL_;
    net_device *dev = netdev_get_by_name(argv[1]);
    if (!dev) {
        ctx.printf("xmit %s: no such device\n", argv[1]);
        return judge(ctx, e, -19);
    }
    if (direct && !dev->lltx) {
        netdev_put(dev);
        return judge(ctx, e, -EINVAL_);
    }
    if (direct && (!(dev->flags & IFF_UP) || !dev->netdev_ops || !dev->netdev_ops->ndo_start_xmit)) {
        netdev_put(dev);
        return judge(ctx, e, -100); // -ENETDOWN, as the transmit path gives
    }
    long result = 0;
    u64 sent = 0;
    const unsigned long start = jiffies;
    scoped_prio sender(rt ? PRIO_IRQ_THREAD : current_task()->base_prio);
    for (; sent < count; sent++) {
        sk_buff *skb = alloc_skb(unsigned(size), GFP_KERNEL);
        if (!skb) {
            result = -12;
            break;
        }
        skb->dev = dev;
        u8 *p = static_cast<u8 *>(skb_put(skb, unsigned(size)));
        memset(p, 0xff, 6);                 // broadcast
        memcpy(p + 6, dev->dev_addr, 6);
        p[12] = 0x88;                       // 0x88b5: the local experimental type
        p[13] = 0xb5;
        memset(p + 14, pattern, size - 14);
        int r;
        if (direct) {
            // A busy device leaves the buffer with us.
            r = dev->netdev_ops->ndo_start_xmit(skb, dev) == NETDEV_TX_OK ? 0 : -16;
            if (r)
                kfree_skb(skb);
        } else {
            // A stopped queue is waited for as long as the watchdog could take to recover it.
            r = dev_queue_xmit(skb, 2 * (dev->watchdog_timeo ? dev->watchdog_timeo : HZ) + HZ);
        }
        if (r) {
            result = r;
            break;
        }
    }
    ctx.printf("xmit %s: %lu of %lu frames of %lu bytes in %lu ms (%ld)%s\n", dev->name,
               static_cast<unsigned long>(sent), static_cast<unsigned long>(count),
               static_cast<unsigned long>(size),
               static_cast<unsigned long>(jiffies_to_msecs(jiffies - start)), result,
               direct ? " direct" : rt ? " rt" : "");
    netdev_put(dev);
    return judge(ctx, e, result);
}

int cmd_netstat(script_context &ctx, int argc, char **argv)
{
    if (argc != 2)
        return -EINVAL_;
    net_device *dev = netdev_get_by_name(argv[1]);
    if (!dev) {
        ctx.printf("netstat %s: no such device\n", argv[1]);
        return -19;
    }
    rtnl_link_stats64 s;
    dev_get_stats(dev, &s);
    const netdev_core &c = core_of(dev);
    ctx.printf("netstat %s: rx_packets %lu tx_packets %lu rx_bytes %lu tx_bytes %lu rx_errors %lu "
               "tx_errors %lu rx_dropped %lu tx_dropped %lu collisions %lu\n",
               dev->name, s.rx_packets, s.tx_packets, s.rx_bytes, s.tx_bytes, s.rx_errors,
               s.tx_errors, s.rx_dropped, s.tx_dropped, s.collisions);
    ctx.printf("netstat %s: tx_timeouts %lu tx_requeues %lu tx_queue_waits %lu rx_frames %lu "
               "tx_timestamps %lu\n",
               dev->name, c.tx_timeouts, c.tx_requeues, c.tx_queue_waits, c.rx_frames,
               c.tx_timestamps);
    if (c.rx_log) {
        const u64 n = c.rx_log->count;
        for (u64 i = n > NETDEV_RX_LOG ? n - NETDEV_RX_LOG : 0; i < n; i++) {
            const netdev_rx_record &r = c.rx_log->r[i % NETDEV_RX_LOG];
            char hex[3 * 48 + 1] = {};
            const unsigned shown = r.len < 48 ? r.len : 48;
            for (unsigned k = 0; k < shown; k++)
                snprintf(hex + 3 * k, 4, "%02x ", r.bytes[k]);
            ctx.printf("netstat %s: rx frame %lu len %u proto 0x%04x: %s\n", dev->name,
                       static_cast<unsigned long>(i), r.len, r.protocol, hex);
        }
    }
    netdev_put(dev);
    return 0;
}

// Unquotes what an attribute returned, for one console line of any length: the escaped text
// goes out in pieces.
void print_text(script_context &ctx, const char *prefix, const char *buf, int n)
{
    ctx.printf("%s\"", prefix);
    char out[512];
    size_t k = 0;
    for (int i = 0; i < n; i++) {
        if (k + 5 > sizeof(out)) {
            ctx.write(ctx.sink, out, k);
            k = 0;
        }
        char ch = buf[i];
        if (ch == '\n') {
            out[k++] = '\\';
            out[k++] = 'n';
        } else if (ch < 0x20 || ch > 0x7e) {
            k += size_t(snprintf(out + k, 5, "\\x%02x", u8(ch)));
        } else {
            out[k++] = ch;
        }
    }
    ctx.write(ctx.sink, out, k);
    ctx.printf("\"\n");
}

struct background_read {
    char device[64];
    char attr[64];
};

void background_read_thread(void *arg)
{
    auto *r = static_cast<background_read *>(arg);
    char buf[64];
    int n = device_attr_read(r->device, r->attr, false, 0, buf, sizeof(buf) - 1);
    pr_info("attr %s/%s: background read %d\n", r->device, r->attr, n);
    kfree(r);
}

int cmd_attr(script_context &ctx, int argc, char **argv)
{
    expectation e = take_expect(argc, argv);
    if (argc < 4)
        return -EINVAL_;
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "attr %s/%s: ", argv[2], argv[3]);
    if (strcmp(argv[1], "read") == 0) {
        const loff_t off = argc > 4 ? loff_t(simple_strtoull(argv[4], nullptr, 0)) : 0;
        char buf[4096];
        int n = device_attr_read(argv[2], argv[3], false, off, buf, sizeof(buf));
        if (n >= 0)
            print_text(ctx, prefix, buf, n);
        else
            ctx.printf("%serror %d\n", prefix, n);
        return judge(ctx, e, n);
    }
    if (strcmp(argv[1], "read-bg") == 0) {
        auto *r = static_cast<background_read *>(kzalloc(sizeof(background_read)));
        if (!r)
            return -12;
        snprintf(r->device, sizeof(r->device), "%s", argv[2]);
        snprintf(r->attr, sizeof(r->attr), "%s", argv[3]);
        // The script's own priority: the two share the processor tick by tick.
        if (!kthread_run(background_read_thread, r, "attr-reader", current_task()->base_prio)) {
            kfree(r);
            return -12;
        }
        ctx.printf("%sstarted in the background\n", prefix);
        return judge(ctx, e, 0);
    }
    if (strcmp(argv[1], "write") == 0 && argc == 5) {
        int n = device_attr_write(argv[2], argv[3], false, 0, argv[4], strlen(argv[4]));
        ctx.printf("%swrite %d\n", prefix, n);
        return judge(ctx, e, n);
    }
    return -EINVAL_;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int cmd_binattr(script_context &ctx, int argc, char **argv)
{
    expectation e = take_expect(argc, argv);
    if (argc != 6)
        return -EINVAL_;
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "binattr %s/%s", argv[2], argv[3]);
    const loff_t off = loff_t(simple_strtoull(argv[4], nullptr, 0));
    static char buf[4096]; // script commands run one at a time
    if (strcmp(argv[1], "read") == 0) {
        u64 count = simple_strtoull(argv[5], nullptr, 0);
        if (count > sizeof(buf))
            count = sizeof(buf);
        int n = device_attr_read(argv[2], argv[3], true, off, buf, size_t(count));
        if (n < 0) {
            ctx.printf("%s: error %d\n", prefix, n);
            return judge(ctx, e, n);
        }
        ctx.printf("%s: %d bytes at %ld\n", prefix, n, long(off));
        for (int i = 0; i < n; i += 16) {
            char hex[16 * 3 + 1] = {};
            for (int k = 0; k < 16 && i + k < n; k++)
                snprintf(hex + 3 * k, 4, "%02x ", u8(buf[i + k]));
            ctx.printf("%s: %06lx: %s\n", prefix, long(off) + i, hex);
        }
        return judge(ctx, e, n);
    }
    if (strcmp(argv[1], "write") == 0) {
        size_t len = 0;
        const char *data = argv[5];
        if (strncmp(data, "fill:", 5) == 0) {
            char *end;
            u8 byte = u8(simple_strtoull(data + 5, &end, 16));
            if (*end != ':')
                return -EINVAL_;
            len = size_t(simple_strtoull(end + 1, nullptr, 0));
            if (len > sizeof(buf))
                return -EINVAL_;
            memset(buf, byte, len);
        } else {
            for (; data[0] && data[1] && len < sizeof(buf); data += 2) {
                int hi = hex_value(data[0]), lo = hex_value(data[1]);
                if (hi < 0 || lo < 0)
                    return -EINVAL_;
                buf[len++] = char(hi << 4 | lo);
            }
            if (*data)
                return -EINVAL_;
        }
        int n = device_attr_write(argv[2], argv[3], true, off, buf, len);
        ctx.printf("%s: write %d at %ld\n", prefix, n, long(off));
        return judge(ctx, e, n);
    }
    return -EINVAL_;
}

int cmd_ioports(script_context &ctx, int, char **)
{
    ioport_list(line_to_ctx, &ctx);
    return 0;
}

int cmd_lspci(script_context &ctx, int, char **)
{
    pci_list(line_to_ctx, &ctx);
    return 0;
}
} // namespace

SCRIPT_COMMAND(script_cmd_devices, "devices", "", cmd_devices);
SCRIPT_COMMAND(script_cmd_link, "link", "add KIND [name N] [address MAC] | del|up|down NAME [expect=N]",
               cmd_link);
SCRIPT_COMMAND(script_cmd_xmit, "xmit", "DEV COUNT SIZE PATTERN [direct|rt] [expect=N]", cmd_xmit);
SCRIPT_COMMAND(script_cmd_netstat, "netstat", "DEV", cmd_netstat);
SCRIPT_COMMAND(script_cmd_attr, "attr",
               "read DEV ATTR [OFFSET] | read-bg DEV ATTR | write DEV ATTR TEXT [expect=N]",
               cmd_attr);
SCRIPT_COMMAND(script_cmd_binattr, "binattr",
               "read DEV ATTR OFFSET COUNT | write DEV ATTR OFFSET HEX|fill:BYTE:COUNT [expect=N]",
               cmd_binattr);
SCRIPT_COMMAND(script_cmd_ioports, "ioports", "", cmd_ioports);
SCRIPT_COMMAND(script_cmd_lspci, "lspci", "", cmd_lspci);
