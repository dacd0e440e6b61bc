// What a module's sources use to describe themselves: module information, parameters, exports,
// the init and exit routines. Everything expands to constant data in the sections the module file
// format names; the module build (kavon_module) fills in the rest (__this_module, __versions, the
// generated .modinfo keys, the init_module/cleanup_module aliases, the export tables).
#pragma once
#include <kavon/ktl/types.h>
#include <kavon/module/records.h>

#ifndef KAVON_MODNAME
#error "module sources are built through kavon_module(), which defines KAVON_MODNAME"
#endif

extern "C" {
extern module __this_module;
extern const kernel_param_ops param_ops_int;
}
#define THIS_MODULE (&__this_module)

#define KAVON_CONCAT_(a, b) a##b
#define KAVON_CONCAT(a, b) KAVON_CONCAT_(a, b)
#define KAVON_UNIQUE(prefix) KAVON_CONCAT(prefix, __COUNTER__)

// Routines run once at load or at unload. The init routine's section is freed after init.
#define __init __attribute__((section(".init.text"), cold))
#define __exit __attribute__((section(".exit.text"), cold, used))
#define __initdata __attribute__((section(".init.data")))

// module_init(fn) / module_exit(fn): the addresses of the routines go to .init.data and .exit.data;
// the module build turns those records into the global aliases init_module and cleanup_module.
#define module_init(fn)                                                                            \
    static_assert(__is_same(decltype(fn), int(void)), "an init routine is int(void)");            \
    [[gnu::used, gnu::section(".init.data")]] static int (*kavon_initcall_ptr)(void) = fn
#define module_exit(fn)                                                                            \
    static_assert(__is_same(decltype(fn), void(void)), "an exit routine is void(void)");          \
    [[gnu::used, gnu::section(".exit.data")]] static void (*kavon_exitcall_ptr)(void) = fn

// .modinfo: "key=value" strings, NUL-terminated, byte-aligned.
#define MODULE_INFO(key, value)                                                                    \
    [[gnu::used, gnu::section(".modinfo"), gnu::aligned(1)]] static const char KAVON_UNIQUE(       \
        kavon_modinfo_)[] = #key "=" value
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_AUTHOR(text) MODULE_INFO(author, text)
#define MODULE_ALIAS(text) MODULE_INFO(alias, text)
#define MODULE_PARM_DESC(name, text) MODULE_INFO(parm, #name ":" text)

// module_param(name, int, perm): a parameter record in __param for the variable `name`, and its
// "parmtype" key. Only int parameters exist in this system.
#define KAVON_PARAM_OPS_int param_ops_int
#define module_param(name, type, perm)                                                             \
    static_assert(__is_same(decltype(name), type), "parameter variable of another type");         \
    static_assert((perm) >= 0 && (perm) <= 0777, "parameter mode");                                \
    [[gnu::section(".rodata")]] static const char kavon_param_str_##name[] = #name;               \
    [[gnu::used, gnu::section("__param"), gnu::aligned(8)]] static const kernel_param             \
        kavon_param_##name = {kavon_param_str_##name, THIS_MODULE, &KAVON_PARAM_OPS_##type,        \
                              (perm), -1, 0, {}, &(name)};                                          \
    MODULE_INFO(parmtype, #name ":" #type)

// EXPORT_SYMBOL(sym): names a function or object other modules may import. The module build
// reads the names from this section (in definition order), checks them against the module's
// export list and generates __ksymtab, __kcrctab and __ksymtab_strings; the section itself is
// dropped from the module file.
#define EXPORT_SYMBOL(sym)                                                                         \
    asm(".pushsection .kavon.export_names,\"\",@progbits\n\t.asciz \"" #sym "\"\n\t.popsection")

// The build sets these per source file.
#ifndef KAVON_MODFILE
#define KAVON_MODFILE KAVON_MODNAME
#endif
