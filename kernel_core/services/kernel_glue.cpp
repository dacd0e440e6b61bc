// The services that are the kernel core's own machinery seen from a module: the id reserve and
// its per-processor lock, the resource tree's lock and records, the rescheduling point, the
// paravirtual interrupt switches and the targets of failed checks.
#include "services/idr.h"
#include "services/kernel_services.h"
#include "services/resource.h"

#include "arch/cpu.h"
#include "lib/klib.h"
#include "log/printk.h"
#include "mm/kmalloc.h"
#include "sched/sched.h"
#include "module_loader/kernel/kernel_loader.h"

#include <stdarg.h>

extern "C" {
DEFINE_PER_CPU(radix_tree_preload, radix_tree_preloads);
}

namespace {
radix_tree_preload *this_cpu_preload()
{
    radix_tree_preload *rp = this_cpu_ptr(radix_tree_preloads);
    // Per-processor data starts zeroed: its lock word is set up on first use.
    irq_guard guard;
    if (!lock_state(&rp->lock.lock).waiters.next)
        rt_mutex_base_init(&rp->lock.lock);
    return rp;
}
} // namespace

idr_entry *idr_entry_alloc(gfp_t gfp) { return static_cast<idr_entry *>(kmalloc(sizeof(idr_entry), gfp)); }
void idr_entry_free(idr_entry *e) { kfree(e); }

idr_entry *idr_reserve_pop()
{
    radix_tree_preload *rp = this_cpu_preload();
    irq_guard guard;
    return idr_reserve_take(rp->nr, rp->nodes);
}

// In this real-time build the preload section holds this processor's reserve lock; the caller
// ends it with rt_spin_unlock of that lock and migrate_enable.
extern "C" void idr_preload(gfp_t gfp)
{
    radix_tree_preload *rp = this_cpu_preload();
    rt_spin_lock(&rp->lock);
    idr_reserve_fill(rp->nr, rp->nodes, gfp);
}

// One processor: a task never migrates, so the section's end has nothing to undo.
extern "C" void migrate_enable(void) {}

// ---- Resources

extern "C" {
resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
}

namespace {
constinit mutex resource_mutex = {RT_MUTEX_BASE_INITIALIZER(resource_mutex.rtmutex)};
} // namespace

resource *resource_record_alloc() { return static_cast<resource *>(kzalloc(sizeof(resource))); }
void resource_record_free(resource *r) { kfree(r); }
void resource_tree_lock() { mutex_lock(&resource_mutex); }
void resource_tree_unlock() { mutex_unlock(&resource_mutex); }

void resource_report(const char *fmt, ...)
{
    char msg[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    pr_warn("%s", msg);
}

void ioport_list(void (*line)(void *ctx, const char *text), void *ctx)
{
    resource_tree_lock();
    char text[96];
    for (resource *r = ioport_resource.child; r; r = r->sibling) {
        snprintf(text, sizeof(text), "%04lx-%04lx : %s", static_cast<unsigned long>(r->start),
                 static_cast<unsigned long>(r->end), r->name ? r->name : "");
        line(ctx, text);
    }
    resource_tree_unlock();
}

// ---- Scheduling, paravirtual operations, failed checks

extern "C" int __SCT__cond_resched(void)
{
    const bool pending = need_resched();
    resched_if_needed();
    return pending;
}

namespace {
unsigned long native_save_fl() { return cpu::read_flags(); }
void native_irq_disable() { cpu::irq_disable(); }
void native_irq_enable() { cpu::irq_enable(); }
} // namespace

extern "C" {
paravirt_patch_template pv_ops = {{native_save_fl, native_irq_disable, native_irq_enable}};

[[noreturn]] void __fortify_panic(u8 reason, size_t avail, size_t size)
{
    panic("fortify: string operation %u overflows: %lu bytes into %lu", reason,
          static_cast<unsigned long>(size), static_cast<unsigned long>(avail));
}

[[noreturn]] void BUG_func(void) { panic("BUG: a patched-out call site was reached"); }
}

// ---- Module references

extern "C" bool try_module_get(module *mod)
{
    return !mod || kavon::modload::kernel_module_loader().try_module_get(mod->name);
}

extern "C" void module_put(module *mod)
{
    if (mod)
        kavon::modload::kernel_module_loader().module_put(mod->name);
}
