// A fake of the kernel core services the drivers and the framework import, with what the tests
// need to see and steer: registered network devices and link kinds, lock state, injected
// failures, per-processor counters of two processors, I/O regions, module references, messages.
#pragma once
#include "kernel_headers.h"

#include <array>
#include <string>
#include <vector>

namespace fake {

void reset();

// ---- Network devices
inline constexpr int NR_CPUS = 2;
extern std::vector<net_device *> netdevs; // registered, in registration order
net_device *find_netdev(const std::string &name);
std::vector<std::string> netdev_names();
extern int allocs_before_failure;    // -1: never fail; else that many allocations succeed
extern int registers_before_failure; // -1: never fail
extern int register_error;           // the error of a failing registration
extern int allocations_live;         // devices allocated and not yet freed
extern std::vector<u8> random_source; // get_random_bytes hands these out, cycling
std::array<u8, 6> address_of(const net_device *dev);
bool carrier_of(const net_device *dev);
void set_cpu(int cpu);
// Creates a device of a registered kind as the kernel core's link creation does: validate,
// allocate with the kind's setup, register. 0 or the negative error.
int link_create(const char *kind, nlattr *address_attr);
extern std::vector<rtnl_link_ops *> link_kinds;
extern bool rtnl_held, pernet_held_for_write;
extern bool locks_held_at_register; // every registration happened with both locks held
extern int consumed, tx_clone_timestamps, tx_timestamps, resched_points;

// ---- I/O regions (inclusive ranges) under ioport_resource
struct region {
    u64 start, end;
    std::string owner;
};
extern std::vector<region> regions;
extern std::vector<u64> requested_starts; // every __request_region start, in call order
void reserve_for_other(u64 start, u64 len);
std::vector<std::pair<u64, u64>> held_by(const std::string &owner); // (start, length)

// ---- Modules
extern int module_refs;      // references taken through try_module_get minus module_put
extern bool module_going;    // try_module_get refuses

// ---- Device model and messages
extern std::vector<std::string> messages; // every _dev_warn, formatted
extern std::vector<std::pair<u16, u8>> port_writes; // (port, value)

} // namespace fake
