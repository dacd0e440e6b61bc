// A fake of the kernel core services the C2 port core imports: the device model (class, devices
// with their attribute groups), the id allocator with its preload section, locks, the 96-byte
// allocation, logging, delays on a simulated clock, and local interrupt switching through pv_ops.
// Misuse of a service (a lock released twice, an allocation outside the preload section, the
// device-number removal) is recorded in `errors`, which every test expects to stay empty.
#pragma once
#include "host_prelude.h"

#include <kavon/error_numbers.h>
#include <kavon/kernel/services.h>

namespace fake {

struct LogLine {
    int level;
    std::string device; // empty for plain messages
    std::string text;
};

struct FakeDevice {
    device dev; // first: the kernel core's device record begins with the modules' part
    std::string name;
    const class_ *cls;
    dev_t devt;
};

struct Delay {
    unsigned long us;
    bool irqs_off;
};

struct Kernel {
    uint64_t now_ns = 0;
    bool irqs_off = false;
    int irq_disables = 0;
    std::vector<Delay> delays;
    std::function<void(const Delay &)> delay_hook; // sees each delay as it happens
    std::vector<LogLine> log;
    std::vector<std::string> errors;

    std::vector<std::unique_ptr<class_>> classes;
    std::vector<std::unique_ptr<FakeDevice>> devices; // live devices, in creation order
    std::vector<std::string> removed;                 // names of unregistered devices, in order

    std::map<const idr *, std::map<int, void *>> idrs;
    bool preload_section = false;
    std::set<const void *> held;             // locks held
    std::map<const mutex *, std::string> mutex_names;
    size_t live_allocations = 0;

    // Failure injection: a negative error number, 0 for none.
    int fail_class_create = 0;
    int fail_device_create = 0;
    int fail_idr_alloc = 0;
    bool fail_kmalloc = false;
};

Kernel &kernel();
void reset();
bool mutex_held(const mutex *m);
FakeDevice *find_device(const std::string &name);
std::string log_text(); // every message, one per line, for failure output

} // namespace fake
