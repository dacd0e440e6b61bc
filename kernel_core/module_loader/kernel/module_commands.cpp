// Boot-script commands of the module loader, the script being the stand-in for the module
// tools: insmod, rmmod, lsmod, modprobe (by alias), modparam and taints; and modfault, which
// shows the page permissions of a loaded module's memory.
//
//   insmod [--flags=N] [--expect=E] FILE [PARAM=VALUE...]   load a module file of the RAM disk
//   rmmod [-f] [--expect=E] NAME                            unload (forced with -f)
//   modprobe [--expect=E] ALIAS                             load the module that has the alias
//   lsmod                                                   the module list
//   modparam MODULE PARAM                                   read a visible parameter
//   taints                                                  the kernel's taint word
//   modfault NAME write-text|write-rodata|exec-data         breaks a loaded module's page
//                                                           permissions on purpose (a fault)
// A command succeeds when the result equals the expected one (default 0).
#include "kernel_loader.h"

#include "../load_info.h"
#include "init/kernel.h"
#include "initrd/cpio.h"
#include "lib/klib.h"
#include "script/script.h"

#include <kavon/bootlib/string.h>
#include <kavon/error_numbers.h>

namespace kavon::modload {
namespace {

bool starts_with(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

// Leading options of a command; returns the index of the first other word.
int options(int argc, char **argv, int &flags, int &expect, bool &force)
{
    int i = 1;
    for (; i < argc; i++) {
        if (starts_with(argv[i], "--flags="))
            flags = int(simple_strtoll(argv[i] + 8, nullptr, 0));
        else if (starts_with(argv[i], "--expect="))
            expect = int(simple_strtoll(argv[i] + 9, nullptr, 0));
        else if (strcmp(argv[i], "-f") == 0)
            force = true;
        else
            break;
    }
    return i;
}

int report(script_context &ctx, const char *cmd, const char *what, int rc, int expect)
{
    ctx.printf("%s: %s: %d%s\n", cmd, what, rc, rc == expect ? "" : " (unexpected)");
    return rc == expect ? 0 : -err::io;
}

int cmd_insmod(script_context &ctx, int argc, char **argv)
{
    int flags = 0, expect = 0;
    bool force = false;
    int i = options(argc, argv, flags, expect, force);
    if (i >= argc) {
        ctx.printf("insmod: no file\n");
        return -err::inval;
    }
    const char *path = argv[i++];
    cpio_entry e;
    if (cpio_find(kernel_boot.ramdisk_files, path, e) != cpio_status::ok || !e.is_regular())
        return report(ctx, "insmod", path, -err::noent, expect);
    char args[SCRIPT_MAX_LINE] = {};
    size_t n = 0;
    for (; i < argc; i++) {
        size_t l = strlen(argv[i]);
        if (n + l + 2 > sizeof args)
            return report(ctx, "insmod", path, -err::nospc, expect);
        if (n)
            args[n++] = ' ';
        memcpy(args + n, argv[i], l);
        n += l;
    }
    return report(ctx, "insmod", path, load_module_file(e.data, args, flags), expect);
}

int cmd_rmmod(script_context &ctx, int argc, char **argv)
{
    int flags = 0, expect = 0;
    bool force = false;
    int i = options(argc, argv, flags, expect, force);
    if (i >= argc)
        return -err::inval;
    int rc = kernel_module_loader().delete_module(argv[i], force ? O_TRUNC_FORCE : 0);
    return report(ctx, "rmmod", argv[i], rc, expect);
}

int cmd_modprobe(script_context &ctx, int argc, char **argv)
{
    int flags = 0, expect = 0;
    bool force = false;
    int i = options(argc, argv, flags, expect, force);
    if (i >= argc)
        return -err::inval;
    return report(ctx, "modprobe", argv[i], request_module(argv[i]), expect);
}

const char *state_name(module_state s)
{
    switch (s) {
    case MODULE_STATE_LIVE: return "live";
    case MODULE_STATE_COMING: return "coming";
    case MODULE_STATE_GOING: return "going";
    default: return "unformed";
    }
}

int cmd_lsmod(script_context &ctx, int, char **)
{
    kernel_module_loader().for_each_module([](void *arg, const module_entry &m) {
        static_cast<script_context *>(arg)->printf("lsmod: %s %s refs %ld users %u taints 0x%lx\n", m.name,
                                                   state_name(m.state), m.refcount, m.users,
                                                   (unsigned long)m.taints);
        return true;
    }, &ctx);
    return 0;
}

int cmd_modparam(script_context &ctx, int argc, char **argv)
{
    if (argc != 3)
        return -err::inval;
    static char buf[4096];
    int rc = kernel_module_loader().read_module_param(argv[1], argv[2], buf, sizeof buf);
    if (rc < 0) {
        ctx.printf("modparam: %s %s: %d\n", argv[1], argv[2], rc);
        return rc;
    }
    ctx.printf("modparam: %s %s = %s", argv[1], argv[2], buf);
    return 0;
}

int cmd_taints(script_context &ctx, int, char **)
{
    ctx.printf("taints: 0x%lx\n", (unsigned long)kernel_module_loader().taints());
    return 0;
}

// The three permissions a module's memory gets, each broken once: the exception report (and,
// with "kavon.debug_exit", the panic status) shows that the page refused.
int cmd_modfault(script_context &ctx, int argc, char **argv)
{
    if (argc != 3)
        return -err::inval;
    struct found_module {
        const char *name;
        u8 *text;
        const void *rodata;
        void *data;
    } f{argv[1], nullptr, nullptr, nullptr};
    kernel_module_loader().for_each_module([](void *arg, const module_entry &m) {
        auto *f = static_cast<found_module *>(arg);
        if (strcmp(m.name, f->name) != 0)
            return true;
        f->text = m.core.base; // text comes first in the module's memory
        f->rodata = m.kp;      // parameter records: read-only data
        f->data = m.mod;       // the module record: data
        return false;
    }, &f);
    if (!f.text) {
        ctx.printf("modfault: %s: not loaded\n", argv[1]);
        return -err::noent;
    }
    if (strcmp(argv[2], "write-text") == 0) {
        ctx.printf("modfault: writing to %s's text at %p\n", argv[1], f.text);
        volatile u8 *p = f.text;
        *p = *p;
    } else if (strcmp(argv[2], "write-rodata") == 0 && f.rodata) {
        ctx.printf("modfault: writing to %s's read-only data at %p\n", argv[1], f.rodata);
        volatile u8 *p = static_cast<volatile u8 *>(const_cast<void *>(f.rodata));
        *p = *p;
    } else if (strcmp(argv[2], "exec-data") == 0) {
        ctx.printf("modfault: calling into %s's data at %p\n", argv[1], f.data);
        reinterpret_cast<void (*)()>(f.data)();
    } else {
        return -err::inval;
    }
    ctx.printf("modfault: %s: no fault\n", argv[2]);
    return -err::io;
}

} // namespace

SCRIPT_COMMAND(script_cmd_insmod, "insmod", "[--flags=N] [--expect=E] FILE [PARAM=VALUE...]", cmd_insmod);
SCRIPT_COMMAND(script_cmd_rmmod, "rmmod", "[-f] [--expect=E] NAME", cmd_rmmod);
SCRIPT_COMMAND(script_cmd_modprobe, "modprobe", "[--expect=E] ALIAS", cmd_modprobe);
SCRIPT_COMMAND(script_cmd_lsmod, "lsmod", "", cmd_lsmod);
SCRIPT_COMMAND(script_cmd_modparam, "modparam", "MODULE PARAM", cmd_modparam);
SCRIPT_COMMAND(script_cmd_taints, "taints", "", cmd_taints);
SCRIPT_COMMAND(script_cmd_modfault, "modfault", "NAME write-text|write-rodata|exec-data", cmd_modfault);

namespace {

bool ends_with_ko(const cpio_entry &e) { return e.name_len > 3 && strcmp(e.name + e.name_len - 3, ".ko") == 0; }

} // namespace

int request_module(const char *alias)
{
    cpio_reader reader(kernel_boot.ramdisk_files);
    cpio_entry e;
    while (reader.next(e) == cpio_status::ok)
        if (e.is_regular() && ends_with_ko(e) && module_file_has_alias(e.data, alias))
            return load_module_file(e.data, "", 0);
    return -err::noent;
}

} // namespace kavon::modload
