// Export tables and name lookup: the kernel core's table first, then each loaded module's, each
// searched by binary search in byte order; version checks against the module's __versions.
#include "load_info.h"

#include <kavon/bootlib/printf.h>
#include <kavon/bootlib/string.h>
#include <kavon/error_numbers.h>

#include <stdarg.h>

namespace kavon::modload {

// Address arithmetic in integers: an offset of a module being checked may point anywhere. The
// fields are read by offset, as the record is packed.
static u64 self_relative(const kernel_symbol *sym, size_t field)
{
    // The 32-bit offset is signed and counts from its own field, so a field at 0x1000 holding
    // -0x10 yields 0xff0; sign extension before the unsigned sum makes the wraparound come out
    // right.
    s32 offset;
    memcpy(&offset, reinterpret_cast<const u8 *>(sym) + field, sizeof offset);
    return reinterpret_cast<u64>(sym) + field + u64(s64(offset));
}

u64 kernel_symbol_value(const kernel_symbol *sym)
{
    return self_relative(sym, __builtin_offsetof(kernel_symbol, value_offset));
}
const char *kernel_symbol_name(const kernel_symbol *sym)
{
    return reinterpret_cast<const char *>(self_relative(sym, __builtin_offsetof(kernel_symbol, name_offset)));
}
const char *kernel_symbol_namespace(const kernel_symbol *sym)
{
    return reinterpret_cast<const char *>(
        self_relative(sym, __builtin_offsetof(kernel_symbol, namespace_offset)));
}

void module_loader::printk(const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf_line(text, sizeof text, fmt, ap);
    va_end(ap);
    int level = 4;
    const char *body = text;
    // A message may begin with byte 1 and a digit giving its level. An octal escape takes at most
    // three digits, so "\0014%s" is byte 1, then '4', then the text; without such a prefix level 4
    // stands.
    if (text[0] == '\001' && text[1] >= '0' && text[1] <= '7') {
        level = text[1] - '0';
        body = text + 2;
    }
    env_->log(level, body);
}

namespace {

// Byte-order comparison, as the tables are sorted ("A" < "_" < "a").
int cmp_name(const char *a, const char *b)
{
    for (;; a++, b++) {
        // Unsigned bytes make values above 0x7f sort after ASCII whether or not char is signed;
        // the tables must be sorted the same way or the search misses names.
        u8 x = u8(*a), y = u8(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

// Halves the range [lo, hi), which holds the name if the table does. With five entries it probes
// 2, then 1 for a smaller name or 4 for a larger one. `index` is written only on a hit.
const kernel_symbol *find_exported_symbol_in_section(const export_table &t, const char *name,
                                                     size_t &index)
{
    size_t lo = 0, hi = t.count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = cmp_name(name, kernel_symbol_name(&t.symbols[mid]));
        if (c == 0) {
            index = mid;
            return &t.symbols[mid];
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

bool find_in_table(const export_table &t, const char *name, module_entry *owner,
                   find_symbol_result &out)
{
    size_t index;
    const kernel_symbol *sym = find_exported_symbol_in_section(t, name, index);
    if (!sym)
        return false;
    out.sym = sym;
    out.owner = owner;
    // Checksums run parallel to the symbols; a table without them gives null, which check_version
    // accepts.
    out.crc = t.crcs ? &t.crcs[index] : nullptr;
    return true;
}

} // namespace

// The caller holds the module mutex, since the module list is walked. The kernel core's table wins
// over a module exporting the same name, and a null owner marks its symbols.
find_symbol_result module_loader::find_symbol_locked(const char *name)
{
    find_symbol_result r;
    if (find_in_table(config_.kernel_exports, name, nullptr, r))
        return r;
    for (module_entry *m = head_; m; m = m->next) {
        // Only unformed entries are skipped: a module still in COMING is found, so that
        // resolve_symbol can answer busy rather than not found.
        if (m->state == MODULE_STATE_UNFORMED)
            continue;
        if (find_in_table(m->exports, name, m, r))
            return r;
    }
    return {};
}

find_symbol_result module_loader::find_symbol(const char *name)
{
    env_->module_mutex_lock();
    find_symbol_result r = find_symbol_locked(name);
    env_->module_mutex_unlock();
    return r;
}

int module_loader::try_to_force_load(module_entry &mod, const char *reason)
{
    if (!test_taint(TAINT_FORCED_MODULE))
        printk("\0014%s: %s: kernel tainted.\n", mod.name, reason);
    add_taint_module(mod, TAINT_FORCED_MODULE);
    return 0;
}

// Returns 1 to accept and 0 to refuse. A module with no version section is accepted with a taint,
// but one that has the section must list the symbol with a matching checksum.
int module_loader::check_version(load_info &info, const char *symname, module_entry &mod,
                                 const u32 *crc)
{
    if (!crc)
        return 1;
    if (info.vers_idx == 0)
        return try_to_force_load(mod, symname) == 0;

    const elf::section_header &s = info.sec(info.vers_idx);
    const modversion_info *versions = info.file.at<modversion_info>(s.offset, s.size / sizeof(modversion_info));
    // A section that yields no pointer counts as zero records, which ends in the refusal below.
    size_t num_versions = versions ? s.size / sizeof(modversion_info) : 0;
    for (size_t i = 0; i < num_versions; i++) {
        // A record name fills at most its 56 bytes; one without a NUL there matches nothing.
        const char *n = versions[i].name;
        if (strnlen(n, module_name_len) == module_name_len || strcmp(n, symname) != 0)
            continue;
        if (versions[i].crc == u64(*crc))
            return 1;
        printk("\0014%s: disagrees about version of symbol %s\n", mod.name, symname);
        return 0;
    }
    printk("\0014%s: no symbol version for %s\n", mod.name, symname);
    return 0;
}

bool module_loader::same_magic(const char *amagic, const char *bmagic, bool has_crcs)
{
    // With checksums the first word is skipped in both strings, so "A smp" matches "B smp";
    // without them the whole strings must agree.
    if (has_crcs) {
        while (*amagic && *amagic != ' ')
            amagic++;
        while (*bmagic && *bmagic != ' ')
            bmagic++;
    }
    return strcmp(amagic, bmagic) == 0;
}

namespace {

bool namespace_imported(const load_info &info, const char *ns)
{
    for (const char *v = info.get_next_modinfo("import_ns", nullptr); v;
         v = info.get_next_modinfo("import_ns", v))
        if (strcmp(v, ns) == 0)
            return true;
    return false;
}

} // namespace

// -ENOENT when the name isn't exported, -EINVAL on a version or namespace refusal, -EBUSY while
// the owner runs its init.
int module_loader::resolve_symbol(module_entry &mod, load_info &info, const char *name, u64 &value,
                                  char (&owner_name)[module_name_len])
{
    // One hold of the mutex covers lookup, state check and use record, so no other holder can
    // change the owner between these steps.
    env_->module_mutex_lock();
    int rc = 0;
    find_symbol_result r = find_symbol_locked(name);
    if (!r.sym) {
        rc = -err::noent;
    } else if (!check_version(info, name, mod, r.crc)) {
        rc = -err::inval;
    } else {
        const char *ns = kernel_symbol_namespace(r.sym);
        if (ns[0] && !namespace_imported(info, ns)) {
            printk("\0014%s: module uses symbol (%s) from namespace %s, but does not import it.\n",
                   mod.name, name, ns);
            rc = -err::inval;
        }
    }
    if (rc == 0 && r.owner) {
        module_entry *owner = r.owner;
        // Copied while the mutex is held, and before the state check, so the caller has the name
        // to print even on -EBUSY.
        const char *oname = owner->name;
        size_t n = strnlen(oname, module_name_len - 1);
        memcpy(owner_name, oname, n);
        owner_name[n] = 0;
        if (owner->state == MODULE_STATE_COMING) {
            rc = -err::busy;
        } else if (owner->state != MODULE_STATE_LIVE) {
            rc = -err::noent;
        } else {
            // One use record stands for the pair of modules, however many symbols link them: three
            // symbols from one owner raise its `users` by one.
            bool linked = false;
            for (module_use *u = mod.uses; u; u = u->next_in_user)
                linked |= u->owner == owner;
            if (!linked) {
                auto *use = static_cast<module_use *>(env_->kzalloc(sizeof(module_use)));
                if (!use) {
                    rc = -err::nomem;
                } else {
                    use->owner = owner;
                    use->next_in_user = mod.uses;
                    mod.uses = use;
                    owner->users++;
                }
            }
        }
    } else if (rc == 0) {
        memcpy(owner_name, "kernel", 7);
    }
    // Written only on success; a refusal leaves the caller's value as it was.
    if (rc == 0)
        value = kernel_symbol_value(r.sym);
    env_->module_mutex_unlock();
    return rc;
}


// Resolves a name, waiting at most 30 seconds while its owner still runs its init routine.
int module_loader::resolve_symbol_wait(module_entry &mod, load_info &info, const char *name,
                                       u64 &value)
{
    char owner[module_name_len] = {};
    int rc = resolve_symbol(mod, info, name, value, owner);
    if (rc != -err::busy)
        return rc;
    // Carries the arguments to a captureless lambda, which reaches them through the void pointer
    // passed along with it.
    struct waiter {
        module_loader *l;
        module_entry *mod;
        load_info *info;
        const char *name;
        u64 *value;
        char *owner;
        int rc;
    } w{this, &mod, &info, name, &value, owner, rc};
    auto again = [](void *arg) {
        auto *w = static_cast<waiter *>(arg);
        char o[module_name_len] = {};
        w->rc = w->l->resolve_symbol(*w->mod, *w->info, w->name, *w->value, o);
        // Any answer but busy ends the wait, an error too, and the last attempt's result in w.rc
        // is what the caller gets.
        return w->rc != -err::busy;
    };
    if (!env_->wait_event(again, &w, 30000)) {
        printk("\0014%s: gave up waiting for init of module %s.\n", mod.name, owner);
        return -err::busy;
    }
    return w.rc;
}

} // namespace kavon::modload
