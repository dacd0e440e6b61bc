// The module loader's seam to the kernel core: every service the loader takes from the kernel
// goes through this interface, so that the loader's logic runs unchanged in host tests against a
// fake. The kernel core implements it once (module memory in reach of 32-bit relocations, page
// permissions, the log, the module list lock, the loader's wait queue).
#pragma once
#include <kavon/ktl/types.h>

namespace kavon::modload {

enum class page_protection : u8 {
    read_execute, // module text
    read_only,    // read-only data
    read_write,   // writable data, never executable
};

class loader_env {
public:
    // Emits one message of the kernel log at the given level (3 error .. 7 debug); the text
    // ends with its own line feed.
    virtual void log(int level, const char *text) = 0;
    // Prints the current call stack after a suspicious init result.
    virtual void dump_stack() = 0;

    // Module memory: page-aligned, zeroed, writable, within +-2 GiB of the kernel core's text and
    // of every other module's memory. Null when exhausted.
    virtual void *module_alloc(size_t size) = 0;
    virtual void module_free(void *p, size_t size) = 0;
    // Page permissions of a page-aligned range of module memory.
    virtual void set_protection(void *p, size_t size, page_protection prot) = 0;
    // Per-processor data of a module (the area every processor's copy is made from).
    virtual void *percpu_alloc(size_t size, size_t align) = 0;
    virtual void percpu_free(void *p, size_t size) = 0;
    // The loader's own records (zeroed), and the module file image it was handed.
    virtual void *kzalloc(size_t size) = 0;
    virtual void kfree(void *p) = 0;
    virtual void free_image(u8 *image, size_t len) = 0;

    // The module list lock: a sleeping lock.
    virtual void module_mutex_lock() = 0;
    virtual void module_mutex_unlock() = 0;
    // Sleeps on the loader's wait queue until done(arg) holds or the time-out passes (in
    // milliseconds; ~0 waits without limit). Called without the module list lock; done() takes
    // it itself. True when done() held.
    virtual bool wait_event(bool (*done)(void *arg), void *arg, u64 timeout_ms) = 0;
    // Wakes every waiter of the loader's wait queue.
    virtual void wake_up_all() = 0;

    // The caller may load and unload modules.
    virtual bool capable_sys_module() = 0;
    // The lockdown policy for a module without an accepted signature: 0 allows it, else the
    // negative error number the load returns.
    virtual int lockdown_unsigned_module() = 0;
    // The processor feature numbers alternative instructions test.
    virtual bool cpu_has_feature(u16 feature) = 0;
    // The range lies in the kernel core's own image (a patch site may read a kernel table).
    virtual bool kernel_address_readable(u64 addr, size_t len) = 0;

    // Runs a module's init or exit routine.
    virtual int call_init(int (*init)(void)) = 0;
    virtual void call_exit(void (*exit)(void)) = 0;

protected:
    ~loader_env() = default;
};

} // namespace kavon::modload
