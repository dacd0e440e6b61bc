/*
 * Picks a free device name from a template, keeps a circular list of link kinds and adds up
 * per-processor counters. The naming code asks the caller's callback about each candidate, and
 * registration looks a kind up before linking it. No lock is taken here, so callers must keep
 * names and list stable between check and use.
 */
#include "services/netdev_logic.h"

#include <kavon/error_numbers.h>
#include <kavon/bootlib/printf.h>
#include <kavon/bootlib/string.h>

namespace {
bool valid_name(const char *name)
{
    size_t n = strnlen(name, IFNAMSIZ);
    // A result of IFNAMSIZ means no terminator was found in that many bytes, so the name would not
    // fit.
    if (n == 0 || n == IFNAMSIZ)
        return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (const char *p = name; *p; p++)
        if (*p == '/' || *p == ':' || *p == ' ' || *p == '\t' || *p == '\n')
            return false;
    return true;
}
} // namespace

int netdev_unit_name(const char *tmpl, char (&out)[IFNAMSIZ], bool (*in_use)(const char *, void *),
                     void *ctx)
{
    const char *pct = strchr(tmpl, '%');
    if (!pct) {
        if (!valid_name(tmpl))
            return -kavon::err::inval;
        if (in_use(tmpl, ctx))
            return -kavon::err::exist;
        memcpy(out, tmpl, strlen(tmpl) + 1);
        return 0;
    }
    // A template ending in '%' fails on pct[1], before pct + 2 is read.
    if (pct[1] != 'd' || strchr(pct + 2, '%'))
        return -kavon::err::inval;
    const size_t prefix = size_t(pct - tmpl);
    const char *suffix = pct + 2;
    const size_t suffix_len = strlen(suffix);
    for (int unit = 0; unit < MAX_NETDEV_UNITS; unit++) {
        char digits[8];
        int nd = snprintf(digits, sizeof(digits), "%d", unit);
        // With "eth%d", unit 12 needs 3 + 2 + 0 = 5 characters. If unit 0 is too long no unit
        // fits; a later overflow means the shorter numbers are all taken.
        if (prefix + size_t(nd) + suffix_len >= IFNAMSIZ)
            return unit == 0 ? -kavon::err::inval : -ENFILE_ERRNO;
        char name[IFNAMSIZ];
        memcpy(name, tmpl, prefix);
        memcpy(name + prefix, digits, size_t(nd));
        memcpy(name + prefix + size_t(nd), suffix, suffix_len + 1);
        // Only the digits change between units, so one check covers them all.
        if (unit == 0 && !valid_name(name))
            return -kavon::err::inval;
        if (!in_use(name, ctx)) {
            memcpy(out, name, sizeof(name));
            return 0;
        }
    }
    return -ENFILE_ERRNO;
}

rtnl_link_ops *link_kind_find(list_head *kinds, const char *kind)
{
    for (list_head *p = kinds->next; p != kinds; p = p->next) {
        // Links point at the embedded list member; subtracting its offset gives the record.
        auto *ops = reinterpret_cast<rtnl_link_ops *>(reinterpret_cast<char *>(p) -
                                                      __builtin_offsetof(rtnl_link_ops, list));
        if (strcmp(ops->kind, kind) == 0)
            return ops;
    }
    return nullptr;
}

int link_kind_add(list_head *kinds, rtnl_link_ops *ops,
                  void (*default_dellink)(net_device *, list_head *))
{
    if (!ops->kind)
        return -kavon::err::inval;
    if (link_kind_find(kinds, ops->kind))
        return -kavon::err::exist;
    if (ops->setup && !ops->dellink)
        ops->dellink = default_dellink;
    // Appends at the tail. kinds->prev must change last, since the steps before it still need the
    // old tail.
    ops->list.prev = kinds->prev;
    ops->list.next = kinds;
    kinds->prev->next = &ops->list;
    kinds->prev = &ops->list;
    return 0;
}

void link_kind_remove(rtnl_link_ops *ops)
{
    // A null next marks an unlinked record, so removing twice does nothing.
    if (!ops->list.next)
        return;
    ops->list.prev->next = ops->list.next;
    ops->list.next->prev = ops->list.prev;
    ops->list.next = ops->list.prev = nullptr;
}

void lstats_sum(const pcpu_lstats *lstats, const unsigned long *cpu_offsets, unsigned ncpus,
                u64 *packets, u64 *bytes)
{
    *packets = 0;
    *bytes = 0;
    // The totals are no snapshot: counters may advance between reads.
    for (unsigned cpu = 0; cpu < ncpus; cpu++) {
        auto *c = reinterpret_cast<const volatile pcpu_lstats *>(
            reinterpret_cast<const char *>(lstats) + cpu_offsets[cpu]);
        // Each counter is read whole; the transmitters keep running.
        *packets += c->packets;
        *bytes += c->bytes;
    }
}
