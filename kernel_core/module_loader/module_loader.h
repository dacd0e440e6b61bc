// The kernel core's module loader: signature check, the load checks in their fixed order, symbol
// lookup over the export tables, relocation, patch lists, parameters, init, and unload by name.
//
// One module_loader object holds the loader's state (the module list, taints, options, key
// rings). It is constant-initialised, so the kernel core can keep it in static storage without a
// static constructor; every service it needs comes through the loader_env seam.
#pragma once
#include "loader_env.h"
#include "pkcs7.h"

#include <kavon/ktl/span.h>
#include <kavon/module/records.h>

// The int parameter operations modules name in their __param records (defined by the loader).
extern "C" const kernel_param_ops param_ops_int;

namespace kavon::modload {

using kavon::module_abi::module_name_len;

// Load flags of the module-loading call.
inline constexpr int MODULE_INIT_IGNORE_MODVERSIONS = 1;
inline constexpr int MODULE_INIT_IGNORE_VERMAGIC = 2;
inline constexpr int MODULE_INIT_COMPRESSED_FILE = 4;
// Unload flag: forced unload.
inline constexpr unsigned O_TRUNC_FORCE = 0x200;

// Kernel-wide taint bits the loader sets.
inline constexpr unsigned TAINT_FORCED_MODULE = 1;
inline constexpr unsigned TAINT_FORCED_RMMOD = 3;
inline constexpr unsigned TAINT_CRAP = 10;
inline constexpr unsigned TAINT_OOT_MODULE = 12;
inline constexpr unsigned TAINT_UNSIGNED_MODULE = 13;
inline constexpr unsigned TAINT_LIVEPATCH = 15;
inline constexpr unsigned TAINT_TEST = 18;

// One exporter's tables: kernel_symbol entries sorted by name, a parallel CRC table (null when
// the exporter has none).
struct export_table {
    const kernel_symbol *symbols = nullptr;
    const u32 *crcs = nullptr;
    size_t count = 0;
};

// Addresses a kernel_symbol's self-relative fields point at.
u64 kernel_symbol_value(const kernel_symbol *sym);
const char *kernel_symbol_name(const kernel_symbol *sym);
const char *kernel_symbol_namespace(const kernel_symbol *sym);

struct module_entry;

// A use link: `user` imports a name `owner` exports, so `owner` can't be removed first.
struct module_use {
    module_use *next_in_user; // the user's list of owners it uses
    module_entry *owner;
};

struct module_region {
    u8 *base = nullptr;
    size_t size = 0;
};

// The loader's record of one module. The module's own `module` record lives in the module's
// memory (`mod`); this bookkeeping stays beside it in the loader's own allocation.
struct module_entry {
    module_entry *next = nullptr; // the module list, guarded by the module list lock
    module_entry *prev = nullptr;
    bool listed = false;
    module *mod = nullptr; // the relocated record in the module's data; null before layout
    char name[module_name_len] = {};
    module_state state = MODULE_STATE_UNFORMED;
    u64 taints = 0;
    bool klp = false;
    bool sig_ok = false;
    bool async_probe_requested = false;
    long refcount = 0;
    unsigned users = 0;          // modules holding a use link to this one
    module_use *uses = nullptr;  // owners this module uses
    module_region core;          // text, read-only data, data (kept until unload)
    module_region init;          // init text and data (freed after init)
    void *percpu = nullptr;
    size_t percpu_size = 0;
    export_table exports;        // in the module's memory, once relocated
    kernel_param *kp = nullptr;  // in the module's memory
    size_t num_kp = 0;
    int (*init_fn)(void) = nullptr;
    void (*exit_fn)(void) = nullptr;
};

// A found name: its entry, its owner (null for the kernel core) and its CRC (null when the
// owner has no CRC table).
struct find_symbol_result {
    const kernel_symbol *sym = nullptr;
    module_entry *owner = nullptr;
    const u32 *crc = nullptr;
};

struct load_info;

struct loader_config {
    export_table kernel_exports;
    const char *version_magic = nullptr;
    bool kernel_uses_retpolines = true;
    // The kernel core's int parameter operations as its export table names them (a parameter
    // record's operations must be these or lie in the module itself).
    const kernel_param_ops *param_ops_int = &::param_ops_int;
};

class module_loader {
public:
    constexpr module_loader() = default;

    // Wiring, before the first load.
    void set_env(loader_env *env) { env_ = env; }
    void set_config(const loader_config &config) { config_ = config; }
    modsig::keyring &builtin_keys() { return builtin_keys_; }
    modsig::keyring &secondary_keys() { return secondary_keys_; }
    modsig::keyring &platform_keys() { return platform_keys_; }
    modsig::hash_blacklist &blacklisted_hashes() { return blacklisted_hashes_; }

    // Kernel command-line words of the loader: "module.sig_enforce[=bool]" (switches enforcement
    // on; it can't be switched off) and "module_blacklist=name,name". 1 when the word was the
    // loader's, 0 when not, a negative error number for a bad value.
    int kernel_param(const char *name, const char *value);
    // The kernel core's integrity policy calls this when Secure Boot is on.
    void set_module_sig_enforced() { sig_enforce_ = true; }
    bool is_module_sig_enforced() const { return sig_enforce_; }

    // The module-loading call: the image is the loader's from here on and is always freed.
    int load_module(u8 *image, size_t len, const char *args, int flags);
    // Unload by name; flags O_TRUNC_FORCE forces.
    int delete_module(const char *name, unsigned flags);

    find_symbol_result find_symbol(const char *name);
    u64 taints() const { return taints_; }
    bool test_taint(unsigned bit) const { return taints_ >> bit & 1; }

    // Walks the module list (under the module list lock); stops when fn returns false.
    void for_each_module(bool (*fn)(void *arg, const module_entry &m), void *arg);
    // A loaded module's parameter read through its get operation (visible parameters only):
    // the length written, or -ENOENT.
    int read_module_param(const char *module_name, const char *param, char *buffer, size_t size);
    // Takes or drops a reference on a live module (what a user of its services would do).
    bool try_module_get(const char *name);
    void module_put(const char *name);

    // Exposed for tests: the checks by themselves.
    int check_version(load_info &info, const char *symname, module_entry &mod, const u32 *crc);
    int try_to_force_load(module_entry &mod, const char *reason);
    static bool same_magic(const char *amagic, const char *bmagic, bool has_crcs);

    // Used by the load steps (not part of the interface the kernel core calls).
    void printk(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    loader_env &env() { return *env_; }
    const loader_config &config() const { return config_; }
    void add_taint(unsigned bit) { taints_ |= u64(1) << bit; }
    void add_taint_module(module_entry &mod, unsigned bit)
    {
        add_taint(bit);
        mod.taints |= u64(1) << bit;
    }
    module_entry *find_module_all_locked(const char *name, bool even_unformed);
    int module_sig_check(load_info &info, int flags);
    int resolve_symbol_wait(module_entry &mod, load_info &info, const char *name, u64 &value);
    bool notice_once(bool &done)
    {
        bool first = !done;
        done = true;
        return first;
    }
    bool livepatch_notice_done_ = false;
    bool unsigned_notice_done_ = false;

private:
    int load_module_checked(load_info &info, const char *args, int flags);
    void list_add_locked(module_entry &m);
    void list_del_locked(module_entry &m);
    void free_module(module_entry &m);
    int resolve_symbol(module_entry &mod, load_info &info, const char *name, u64 &value,
                       char (&owner_name)[module_name_len]);
    find_symbol_result find_symbol_locked(const char *name);

    loader_env *env_ = nullptr;
    loader_config config_{};
    // The list of modules, in load order; guarded by the module list lock.
    module_entry *head_ = nullptr;
    module_entry *tail_ = nullptr;
    u64 taints_ = 0;
    bool sig_enforce_ = false;
    // As long as the boot command line (2048 bytes with its NUL), so no value that it can carry
    // is ever too long: a list that did not fit would let the listed modules load.
    char module_blacklist_[2048] = {};
    modsig::keyring builtin_keys_;
    modsig::keyring secondary_keys_;
    modsig::keyring platform_keys_;
    modsig::hash_blacklist blacklisted_hashes_;
};

// Whether a module file's .modinfo has the string "alias=<alias>" (a file that can't be read
// has none).
bool module_file_has_alias(ktl::span<const u8> file, const char *alias);

// The int parameter operations modules name in their __param records.
extern "C" int param_set_int(const char *val, const kernel_param *kp);
extern "C" int param_get_int(char *buffer, const kernel_param *kp);

} // namespace kavon::modload
