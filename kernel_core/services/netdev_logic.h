// The parts of the network-device services that are plain logic: unit names from a template,
// the registry of link kinds and the sums of per-processor counters.
#pragma once
#include <kavon/kernel/netdevice.h>

inline constexpr int ENFILE_ERRNO = 23;
inline constexpr int MAX_NETDEV_UNITS = 32768;

// A name is free when in_use(name, ctx) is false. A template holds one "%d" (the first free unit
// number from 0 replaces it) or no '%' at all (the name itself, -EEXIST when taken). Names must be
// shorter than IFNAMSIZ and free of '/', ':' and blanks, and not "." or "..": else -EINVAL. No
// free unit: -ENFILE.
int netdev_unit_name(const char *tmpl, char (&out)[IFNAMSIZ], bool (*in_use)(const char *, void *),
                     void *ctx);

// The kinds: rtnl_link_ops records chained through their `list`. `kinds` is the list head.
// Adding fills a null dellink with `default_dellink` when the kind sets up devices; a kind of
// the same name gives -EEXIST and changes nothing.
int link_kind_add(list_head *kinds, rtnl_link_ops *ops,
                  void (*default_dellink)(net_device *, list_head *));
void link_kind_remove(rtnl_link_ops *ops);
rtnl_link_ops *link_kind_find(list_head *kinds, const char *kind);
inline void link_kinds_init(list_head *kinds) { kinds->next = kinds->prev = kinds; }

// Per-processor counters of a device: `lstats` is the per-processor address, each processor's
// copy lies at lstats + its offset.
void lstats_sum(const pcpu_lstats *lstats, const unsigned long *cpu_offsets, unsigned ncpus,
                u64 *packets, u64 *bytes);
