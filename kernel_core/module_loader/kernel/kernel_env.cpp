// The loader's seam in the kernel core: module memory from the module area and its page
// permissions, the kernel log, the module list lock and the loader's wait queue.
#include "kernel_loader.h"

#include "boot/bootdata.h"
#include "log/printk.h"
#include "mm/kmalloc.h"
#include "mm/module_area.h"
#include "sched/rtmutex.h"
#include "sched/wait.h"
#include "time/jiffies.h"

#include <kavon/bootlib/cmdline.h>
#include <kavon/bootlib/string.h>
#include <kavon/error_numbers.h>
#include <kavon/module/version.h>

extern "C" {
// The export table the build generates from the kernel core's export list.
extern const kernel_symbol __kavon_ksymtab_start[];
extern const kernel_symbol __kavon_ksymtab_end[];
extern const u32 __kavon_kcrctab_start[];
// The image's extent, from the linker script.
extern const char _text[];
extern const char _end[];
// The built-in module-signing certificate (DER), placed by the build.
extern const u8 __kavon_module_cert_start[];
extern const u8 __kavon_module_cert_end[];
}

namespace kavon::modload {
namespace {

class kernel_env final : public loader_env {
public:
    void log(int level, const char *text) override
    {
        const char fmt[] = {'\001', char('0' + level), '%', 's', 0};
        _printk(fmt, text);
    }
    void dump_stack() override { _printk(KERN_WARNING "(call stack not available)\n"); }
    void *module_alloc(size_t size) override { return ::module_alloc(size); }
    void module_free(void *p, size_t size) override { module_memfree(p, size); }
    void set_protection(void *p, size_t size, page_protection prot) override
    {
        module_prot to = prot == page_protection::read_execute ? module_prot::read_exec
                         : prot == page_protection::read_only  ? module_prot::read_only
                                                               : module_prot::read_write;
        if (module_set_protection(p, size, to) != 0)
            _printk(KERN_ERR "module: page permissions of %p (+%#lx) not set\n", p,
                    (unsigned long)size);
    }
    void *percpu_alloc(size_t size, size_t) override
    {
        // One processor: the template is the only copy. Page-aligned, which covers every
        // alignment the loader passes (at most a page); data, so not executable.
        size = (size + 4095) & ~size_t(4095);
        void *p = ::module_alloc(size);
        if (p)
            module_set_protection(p, size, module_prot::read_write);
        return p;
    }
    void percpu_free(void *p, size_t size) override { module_memfree(p, (size + 4095) & ~size_t(4095)); }
    void *kzalloc(size_t size) override { return ::kzalloc(size); }
    void kfree(void *p) override { ::kfree(p); }
    void free_image(u8 *image, size_t len) override;
    void module_mutex_lock() override { mutex_lock(&module_mutex_); }
    void module_mutex_unlock() override { mutex_unlock(&module_mutex_); }
    bool wait_event(bool (*done)(void *), void *arg, u64 timeout_ms) override
    {
        if (timeout_ms == ~u64(0)) {
            ::wait_event(module_wq_, [&] { return done(arg); });
            return true;
        }
        return wait_event_timeout(module_wq_, [&] { return done(arg); }, msecs_to_jiffies(timeout_ms)) != 0;
    }
    void wake_up_all() override { wake_up(&module_wq_); }
    // The boot script stands in for the module-loading program and has every privilege.
    bool capable_sys_module() override { return true; }
    // Lockdown policy: none; an unsigned module loads (tainted) unless enforcement is on.
    int lockdown_unsigned_module() override { return 0; }
    // No feature of the alternatives' numbering is reported: a "not" alternative applies.
    bool cpu_has_feature(u16) override { return false; }
    bool kernel_address_readable(u64 addr, size_t len) override
    {
        u64 start = reinterpret_cast<u64>(_text), end = reinterpret_cast<u64>(_end);
        return addr >= start && len <= end - start && addr - start <= end - start - len;
    }
    int call_init(int (*init)(void)) override { return init(); }
    void call_exit(void (*exit)(void)) override { exit(); }

    void init()
    {
        rt_mutex_base_init(&module_mutex_.rtmutex);
        __mutex_rt_init(&module_mutex_, "module_mutex", nullptr);
        init_waitqueue_head(&module_wq_);
    }

private:
    mutex module_mutex_;
    wait_queue_head module_wq_;
};

// The loader is constant-initialised; the seam holds self-linked list heads, so it is made on
// first use (a function-local static: no static constructor).
constinit module_loader loader;
bool ready;

kernel_env &the_env()
{
    static kernel_env env;
    return env;
}

size_t image_pages(size_t len) { return len ? (len + 4095) & ~size_t(4095) : 4096; }

// The loader's own words of the boot command line.
void parse_command_line()
{
    static char copy[COMMAND_LINE_SIZE];
    memcpy(copy, boot_command_line, COMMAND_LINE_SIZE);
    copy[COMMAND_LINE_SIZE - 1] = 0;
    char *args = skip_spaces(copy);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        int rc = loader.kernel_param(param, val);
        if (rc < 0)
            _printk(KERN_WARNING "module: bad value for %s (%d)\n", param, rc);
    }
}

void kernel_env::free_image(u8 *image, size_t len) { module_memfree(image, image_pages(len)); }

} // namespace

module_loader &kernel_module_loader()
{
    if (!ready) {
        kernel_env &env = the_env();
        env.init();
        loader.set_env(&env);
        loader_config c;
        c.kernel_exports = export_table{__kavon_ksymtab_start, __kavon_kcrctab_start,
                                        size_t(__kavon_ksymtab_end - __kavon_ksymtab_start)};
        c.version_magic = KAVON_VERMAGIC;
        loader.set_config(c);
        int rc = loader.builtin_keys().add_certificate(
            modsig::bytes(__kavon_module_cert_start, size_t(__kavon_module_cert_end - __kavon_module_cert_start)));
        if (rc)
            _printk(KERN_ERR "module: built-in certificate unreadable (%d)\n", rc);
        parse_command_line();
        // The integrity policy: firmware that reported Secure Boot on gets enforced signatures.
        if (boot_params_copy.secure_boot == efi_secureboot_mode_enabled) {
            loader.set_module_sig_enforced();
            _printk(KERN_INFO "module: Secure Boot is on: module signatures are enforced\n");
        }
        ready = true;
    }
    return loader;
}

int load_module_file(ktl::span<const u8> file, const char *args, int flags)
{
    module_loader &l = kernel_module_loader();
    auto *image = static_cast<u8 *>(::module_alloc(image_pages(file.size())));
    if (!image)
        return -err::nomem;
    module_set_protection(image, image_pages(file.size()), module_prot::read_write);
    memcpy(image, file.data(), file.size());
    return l.load_module(image, file.size(), args, flags);
}

} // namespace kavon::modload
