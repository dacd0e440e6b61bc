/*
 * Implements the kernel services the core calls on top of one Kernel object, which holds devices,
 * ids, locks, log and simulated time. A call does its simple work and also checks how it was used;
 * a breach is appended to `errors` and the call usually carries on, leaving the verdict to the
 * test. Mutexes, spin locks and the preload lock share one set of held addresses, which the id
 * functions inspect. Delays advance the clock instead of sleeping, and the fail_ fields make a
 * call return an error.
 */
#include "fake_kernel.h"

namespace fake {

Kernel &kernel()
{
    static Kernel k;
    return k;
}

// Destroys the recorded classes and devices, so pointers to them die here. Blocks from the fake
// allocator are only forgotten, not freed.
void reset() { kernel() = Kernel{}; }

bool mutex_held(const mutex *m) { return kernel().held.count(m) != 0; }

FakeDevice *find_device(const std::string &name)
{
    for (auto &d : kernel().devices)
        if (d->name == name)
            return d.get();
    return nullptr;
}

// Adds no newline of its own: a message ends its line only if its format did.
std::string log_text()
{
    std::string out;
    for (auto &l : kernel().log)
        out += "<" + std::to_string(l.level) + ">" + (l.device.empty() ? "" : l.device + ": ") + l.text;
    return out;
}

namespace {
std::string vformat(const char *fmt, va_list ap)
{
    // Longer messages are cut to 511 characters.
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

// Valid only for a device inside a FakeDevice, where `dev` is the first member.
const FakeDevice *as_fake(const device *dev) { return reinterpret_cast<const FakeDevice *>(dev); }

// The pointer is first compared with the live devices and cast only on a match, so a stale one is
// reported and logged as "?" without being read.
void dev_log(int level, const device *dev, const char *fmt, va_list ap)
{
    bool known = false;
    for (auto &d : kernel().devices)
        known |= &d->dev == dev;
    if (!known)
        kernel().errors.push_back("message through a device that does not exist");
    kernel().log.push_back({level, known ? as_fake(dev)->name : "?", vformat(fmt, ap)});
}

void irq_disable()
{
    if (kernel().irqs_off)
        kernel().errors.push_back("local interrupts disabled twice");
    kernel().irqs_off = true;
    kernel().irq_disables++;
}

void irq_enable()
{
    if (!kernel().irqs_off)
        kernel().errors.push_back("local interrupts enabled while on");
    kernel().irqs_off = false;
}

// 0x200 is the interrupt flag in the x86 flags register: set means interrupts are on.
unsigned long save_fl() { return kernel().irqs_off ? 0 : 0x200; }

// No lock is recursive here: the insert fails when the address is already in the set.
void take(const void *lock, const char *what)
{
    if (!kernel().held.insert(lock).second)
        kernel().errors.push_back(std::string(what) + " taken twice");
}

void drop(const void *lock, const char *what)
{
    if (!kernel().held.erase(lock))
        kernel().errors.push_back(std::string(what) + " released while not held");
}
} // namespace

} // namespace fake

using fake::kernel;

extern "C" {

paravirt_patch_template pv_ops = {{fake::save_fl, fake::irq_disable, fake::irq_enable}};

class_ *class_create(const char *name)
{
    if (kernel().fail_class_create)
        return ERR_PTR<class_>(kernel().fail_class_create);
    // The attribute groups start out null; the core must set them before device_create(), which
    // checks for them. The unique_ptr keeps the class at one address while the vector grows.
    kernel().classes.push_back(std::make_unique<class_>(class_{name, nullptr}));
    return kernel().classes.back().get();
}

// A device still in the class is an error, but the class is removed all the same.
void class_destroy(const class_ *cls)
{
    for (auto &d : kernel().devices)
        if (d->cls == cls)
            kernel().errors.push_back("class destroyed with device " + d->name + " still in it");
    for (auto it = kernel().classes.begin(); it != kernel().classes.end(); ++it)
        if (it->get() == cls) {
            kernel().classes.erase(it);
            return;
        }
    kernel().errors.push_back("class_destroy of an unknown class");
}

device *device_create(const class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
{
    if (!cls || !cls->dev_groups)
        kernel().errors.push_back("device created in a class without attribute groups");
    // Tested after the class check, so misuse is reported even when the failure is injected.
    if (kernel().fail_device_create)
        return ERR_PTR<device>(kernel().fail_device_create);
    va_list ap;
    va_start(ap, fmt);
    std::string name = fake::vformat(fmt, ap);
    va_end(ap);
    if (fake::find_device(name))
        kernel().errors.push_back("second device named " + name);
    auto d = std::make_unique<fake::FakeDevice>();
    d->dev.driver_data = drvdata;
    d->name = name;
    d->cls = cls;
    d->devt = devt;
    kernel().devices.push_back(std::move(d));
    // The pointer leads into the heap object, so it stays valid until device_unregister(), however
    // many devices follow.
    return &kernel().devices.back()->dev;
}

void device_destroy(const class_ *, dev_t)
{
    // With number 0 shared by the ports, a removal by number could not tell them apart;
    // device_unregister() goes by pointer.
    kernel().errors.push_back("device_destroy: ports all have device number 0");
}

void device_unregister(device *dev)
{
    for (auto it = kernel().devices.begin(); it != kernel().devices.end(); ++it)
        if (&(*it)->dev == dev) {
            // The name is saved first, since the erase below frees the device.
            kernel().removed.push_back((*it)->name);
            kernel().devices.erase(it);
            return;
        }
    kernel().errors.push_back("device_unregister of an unknown device");
}

void _dev_err(const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fake::dev_log(3, dev, fmt, ap);
    va_end(ap);
}

void _dev_info(const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fake::dev_log(6, dev, fmt, ap);
    va_end(ap);
}

void _dev_warn(const device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fake::dev_log(4, dev, fmt, ap);
    va_end(ap);
}

int _printk(const char *fmt, ...)
{
    int level = 4;
    // A prefix of byte 1 and a digit gives the level: "\0013text" is logged as "text" at level 3.
    // Without a prefix the level stays 4.
    if (fmt[0] == '\001' && fmt[1] >= '0' && fmt[1] <= '7') {
        level = fmt[1] - '0';
        fmt += 2;
    }
    va_list ap;
    va_start(ap, fmt);
    kernel().log.push_back({level, "", fake::vformat(fmt, ap)});
    va_end(ap);
    return 0;
}

radix_tree_preload radix_tree_preloads;

// Returns with the preload lock held and the section open. The caller must release the lock first
// and call migrate_enable() after it.
void idr_preload(gfp_t gfp)
{
    if (gfp != GFP_KERNEL)
        kernel().errors.push_back("idr_preload with flags other than GFP_KERNEL");
    if (kernel().preload_section)
        kernel().errors.push_back("idr_preload inside a preload section");
    kernel().preload_section = true;
    fake::take(&radix_tree_preloads.lock, "the preload lock");
}

void migrate_enable(void)
{
    if (fake::kernel().held.count(&radix_tree_preloads.lock))
        kernel().errors.push_back("migrate_enable with the preload lock held");
    kernel().preload_section = false;
}

int idr_alloc(idr *tree, void *ptr, int start, int end, gfp_t gfp)
{
    if (!kernel().preload_section || !kernel().held.count(&radix_tree_preloads.lock))
        kernel().errors.push_back("idr_alloc outside the preload section");
    if (gfp != GFP_NOWAIT_NOWARN)
        kernel().errors.push_back("idr_alloc with flags that may sleep");
    if (start != 0 || end != 0)
        kernel().errors.push_back("idr_alloc range other than [0, no limit)");
    // Exactly two locks may be held: the preload lock and the id lock. A port mutex held as well
    // would be reported too.
    if (kernel().held.size() != 2)
        kernel().errors.push_back("idr_alloc without the id lock");
    if (kernel().fail_idr_alloc)
        return kernel().fail_idr_alloc;
    auto &ids = kernel().idrs[tree];
    // Hands out the lowest free id: with 0 and 2 taken the result is 1, and a removed id is used
    // again.
    int id = start;
    while (ids.count(id))
        id++;
    ids[id] = ptr;
    return id;
}

void *idr_remove(idr *tree, unsigned long id)
{
    // Any held lock satisfies this check; it does not tell which one it is.
    if (kernel().held.empty())
        kernel().errors.push_back("idr_remove without the id lock");
    auto &ids = kernel().idrs[tree];
    auto it = ids.find(int(id));
    if (it == ids.end()) {
        kernel().errors.push_back("idr_remove of a free id");
        return nullptr;
    }
    void *p = it->second;
    ids.erase(it);
    return p;
}

void rt_mutex_base_init(rt_mutex_base *lock) { std::memset(lock, 0, sizeof *lock); }

void __mutex_rt_init(mutex *lock, const char *name, lock_class_key *key)
{
    if (!key)
        kernel().errors.push_back("mutex without a lock class key");
    // This entry is also what mutex_lock() takes as proof that the mutex was initialised.
    kernel().mutex_names[lock] = name;
}

void mutex_lock(mutex *lock)
{
    if (!kernel().mutex_names.count(lock))
        kernel().errors.push_back("mutex_lock of an uninitialised mutex");
    fake::take(lock, "mutex");
}

void mutex_unlock(mutex *lock) { fake::drop(lock, "mutex"); }
void rt_spin_lock(spinlock_t *lock) { fake::take(lock, "spin lock"); }
void rt_spin_unlock(spinlock_t *lock) { fake::drop(lock, "spin lock"); }

// Made-up addresses that are compared but never dereferenced; the remaining entries are null.
kmem_cache *kmalloc_caches[KMALLOC_KINDS][KMALLOC_CLASSES] = {
    {reinterpret_cast<kmem_cache *>(0x1000), reinterpret_cast<kmem_cache *>(0x1060)}};

void *__kmalloc_cache_noprof(kmem_cache *cache, gfp_t gfp, size_t size)
{
    if (cache != kmalloc_caches[0][KMALLOC_96_INDEX] || size != 96)
        kernel().errors.push_back("allocation outside the 96-byte class");
    if (gfp != GFP_KERNEL_ZERO)
        kernel().errors.push_back("allocation not zeroed");
    // Returns before the count goes up, so an injected failure does not look like a leak.
    if (kernel().fail_kmalloc)
        return nullptr;
    kernel().live_allocations++;
    void *p = std::malloc(size);
    std::memset(p, 0xa5, size); // the flag, not the allocator, must give zeroes
    if (gfp & 0x100)
        std::memset(p, 0, size);
    return p;
}

void kfree(const void *p)
{
    // A null pointer is accepted, as in the kernel, and must not lower the count.
    if (!p)
        return;
    kernel().live_allocations--;
    std::free(const_cast<void *>(p));
}

// With a size of 4, "abc" is copied whole and returns 3, while "abcd" leaves "abc" and returns the
// range error. The size must be at least 1, for the terminator.
ssize_t sized_strscpy(char *dest, const char *src, size_t size)
{
    size_t n = strnlen(src, size);
    if (n == size) {
        std::memcpy(dest, src, size - 1);
        dest[size - 1] = 0;
        return -kavon::err::range;
    }
    std::memcpy(dest, src, n + 1);
    return ssize_t(n);
}

// The recorded microseconds are rounded up, so a delay of part of a microsecond counts as 1.
void __const_udelay(unsigned long xloops)
{
    // loops / 2^32 seconds
    unsigned long us = (xloops + UDELAY_LOOPS_PER_US - 1) / UDELAY_LOOPS_PER_US;
    kernel().delays.push_back({us, kernel().irqs_off});
    // Called before the clock moves, so the hook sees the time at which the delay starts.
    if (kernel().delay_hook)
        kernel().delay_hook(kernel().delays.back());
    // For example, 4295 loops advance the clock by 1000 ns. The 64-bit product holds for delays up
    // to about 4.29 seconds.
    kernel().now_ns += (uint64_t(xloops) * 1'000'000'000ull) >> 32;
}

} // extern "C"
