// load_module: the load checks in their fixed order, the module's memory, and unload.
#include "load_info.h"
#include "params.h"
#include "relocate.h"

#include <kavon/bootlib/string.h>
#include <kavon/error_numbers.h>
#include <kavon/ktl/utility.h>

namespace kavon::modload {
namespace mabi = kavon::module_abi;

namespace {
// Takes a relocatable ELF image from raw bytes to a running module, and takes it away again on
// unload. load_module owns the image and hands a load_info to load_module_checked, whose numbered
// steps fill it in: header checks first, then memory, symbols, relocations, permissions,
// parameters and init. The result is a module_entry in the loader's linked list, which is guarded
// by the module mutex along with the entry's state and the users counts. The state goes from
// unformed to coming to live, or to going when a late step fails or the module is unloaded. Loads
// of the same name wait on those state changes, so code that ends a load also wakes them. Failed
// loads and unloads both end in free_module.
constexpr u64 page_size = 4096;
constexpr u64 elf_magic_len = 4;
constexpr int noexec = -err::noexec;

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Tests that [addr, addr + len) lies in the first limit bytes of a region, without forming addr +
// len, which could wrap. With base 0x1000, limit 0x100 and len 0x10, address 0x10f0 passes (0xf0
// <= 0xf0) and 0x10f1 fails. A region that was not allocated has a null base and contains nothing.
bool range_in(u64 addr, u64 len, const module_region &r, size_t limit)
{
    u64 base = reinterpret_cast<u64>(r.base);
    return r.base && addr >= base && len <= limit && addr - base <= limit - len;
}
} // namespace

// The limits are the text sizes set by layout_and_allocate, which are rounded up to whole pages,
// so the padding after the last text section counts as text too.
bool load_info::in_text(const module_entry &m, u64 addr, u64 len) const
{
    return range_in(addr, len, m.core, core_text_size) || range_in(addr, len, m.init, init_text_size);
}

// Init memory counts as part of the module here. Callers that need an address to stay good after
// init must test against m.core alone, as check_records does for parameter variables and the exit
// routine.
bool load_info::in_module(const module_entry &m, u64 addr, u64 len) const
{
    return range_in(addr, len, m.core, m.core.size) || range_in(addr, len, m.init, m.init.size);
}

// Finds only sections that still have the alloc flag, so a lookup has to come before the step that
// clears it. Index 0 is the null section and serves as "not found"; the first of several sections
// with one name wins.
unsigned load_info::find_sec(const char *want) const
{
    for (unsigned i = 1; i < shnum(); i++)
        if ((sechdrs[i].flags & elf::shf_alloc) && strcmp(secname(i), want) == 0)
            return i;
    return 0;
}

u8 *load_info::sec_file_data(unsigned i) const
{
    const elf::section_header &s = sechdrs[i];
    if (s.type == elf::sht_nobits || s.size == 0)
        return nullptr;
    // Still null when the range lies outside the file, which can happen for sections of type null,
    // since the header checks do not look at their ranges.
    return file.at<u8>(s.offset, s.size);
}

// Walks the NUL-separated strings of the section in the file image, so it works before the module
// has memory and after .modinfo loses its alloc flag. For "name=a", "alias=b", "alias=c" and the
// key "alias", a null prev gives "b", "b" gives "c", and "c" gives null. prev must be a pointer
// returned by an earlier call, as the search goes on behind that string's NUL.
const char *load_info::get_next_modinfo(const char *key, const char *prev) const
{
    if (!info_idx)
        return nullptr;
    const char *p = reinterpret_cast<const char *>(sec_file_data(info_idx));
    if (!p)
        return nullptr;
    const char *end = p + sechdrs[info_idx].size;
    size_t keylen = strlen(key);
    if (prev) // continue after the string that holds prev
        p = prev + strnlen(prev, size_t(end - prev)) + 1;
    while (p < end) {
        size_t n = strnlen(p, size_t(end - p));
        if (n == size_t(end - p))
            break; // an unterminated last string is not a key
        // The length test comes first so that p[keylen] is inside the string. "intree=" is found
        // and gives an empty, non-null value, while a bare "intree" is not found; callers that
        // test only for presence depend on this.
        if (n > keylen && strncmp(p, key, keylen) == 0 && p[keylen] == '=')
            return p + keylen + 1;
        p += n + 1;
    }
    return nullptr;
}

const char *load_info::get_modinfo(const char *key) const { return get_next_modinfo(key, nullptr); }

// Returns 1 when the word belongs to the loader and was taken, 0 when it is some other word, and a
// negative error when its value is refused.
int module_loader::kernel_param(const char *name, const char *value)
{
    if (strcmp(name, "module.sig_enforce") == 0) {
        bool on;
        if (!parse_bool_value(value, &on))
            return -err::inval;
        if (!on && sig_enforce_)
            return -err::rofs; // enforcement can only be switched on
        sig_enforce_ |= on;
        return 1;
    }
    if (strcmp(name, "module_blacklist") == 0) {
        if (!value)
            return -err::inval;
        size_t n = strlen(value);
        // The list must fit with its NUL. A list that is too long is refused whole and the earlier
        // one stays; a list that fits replaces the earlier one.
        if (n >= sizeof module_blacklist_)
            return -err::nospc;
        memcpy(module_blacklist_, value, n + 1);
        return 1;
    }
    return 0;
}

namespace {

// Compares whole entries of a comma-separated list. Lengths are compared before the text, so with
// the list "foo,bar" the name "fo" does not match, and neither does "foobar". An empty list
// refuses nothing.
bool blacklisted(const char *list, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = list; *p;) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? size_t(comma - p) : strlen(p);
        if (len == n && strncmp(p, name, n) == 0)
            return true;
        if (!comma)
            break;
        p = comma + 1;
    }
    return false;
}

// The ELF header and section checks, each refusal -ENOEXEC after its message.
int elf_validity_cache_copy(module_loader &l, load_info &info)
{
    if (info.len < sizeof(elf::header)) {
        l.printk("\0013Invalid ELF header len %lu\n", (unsigned long)info.len);
        return noexec;
    }
    // The view is built from info.len, not the whole file length, and the size test above makes
    // the header pointer taken from it non-null.
    info.file = image_view(info.image, info.len);
    elf::header *hdr = info.file.at<elf::header>(0);
    info.hdr = hdr;
    if (memcmp(hdr->ident, elf::magic, elf_magic_len) != 0) {
        l.printk("\0013Invalid ELF header magic: != %s\n", "\177ELF");
        return noexec;
    }
    if (hdr->type != elf::et_rel) {
        l.printk("\0013Invalid ELF header type: %u != %u\n", hdr->type, elf::et_rel);
        return noexec;
    }
    if (hdr->machine != elf::em_x86_64) {
        l.printk("\0013Invalid architecture in ELF header: %u\n", hdr->machine);
        return noexec;
    }
    if (hdr->ident[4] != elfv::elfclass64 || hdr->ident[5] != elfv::elfdata2lsb ||
        hdr->ident[6] != elfv::ev_current) {
        l.printk("\0013Invalid module architecture in ELF header: %u\n", hdr->machine);
        return noexec;
    }
    if (hdr->shentsize != sizeof(elf::section_header)) {
        l.printk("\0013Invalid ELF section header size\n");
        return noexec;
    }
    // The whole table must lie in the image. In an image of 1000 bytes, a table at offset 900 with
    // 2 headers of 64 bytes gives null, because 100 / 64 leaves room for only one.
    info.sechdrs = info.file.at<elf::section_header>(hdr->shoff, hdr->shnum);
    if (!info.sechdrs) {
        l.printk("\0013Invalid ELF section header overflow\n");
        return noexec;
    }
    if (hdr->shstrndx == 0 || hdr->shstrndx >= hdr->shnum) {
        l.printk("\0013Invalid ELF section name index: %d || e_shstrndx (%d) >= e_shnum (%d)\n",
                 hdr->shstrndx, hdr->shstrndx, hdr->shnum);
        return noexec;
    }
    // The index was compared with shnum just above; before that test this header could lie behind
    // the table.
    const elf::section_header &strhdr = info.sec(hdr->shstrndx);
    const char *secstrings = strhdr.type == elf::sht_nobits
                                 ? nullptr
                                 : info.file.at<const char>(strhdr.offset, strhdr.size);
    if (!secstrings) {
        l.printk("\0013Invalid ELF section hdr(type %u)\n", strhdr.type);
        return noexec;
    }
    // Has to come before the next test, which reads the byte at size - 1 and would wrap around for
    // a size of 0.
    if (strhdr.size == 0) {
        l.printk("\0013empty section name table\n");
        return noexec;
    }
    // A final NUL here, together with the check below that each name offset is less than the
    // table's size, is what lets secname hand out plain C strings that end inside the table.
    if (secstrings[strhdr.size - 1] != 0) {
        l.printk("\0013ELF Spec violation: section name table isn't null terminated\n");
        return noexec;
    }
    info.secstrings = secstrings;
    info.secstrings_size = strhdr.size;
    const elf::section_header &s0 = info.sec(0);
    if (s0.type != elfv::sht_null || s0.size != 0 || s0.addr != 0) {
        l.printk("\0013ELF Spec violation: section 0 type(%d)!=SH_NULL or non-zero len or addr\n",
                 int(s0.type));
        return noexec;
    }
    if (hdr->shnum < 2) {
        l.printk("\0014%s: module has no symbols (stripped?)\n", info.name_or_missing());
        return noexec;
    }

    // The loop stores the index of the last match of each kind and counts the matches. The counts
    // are judged afterwards: exactly one symbol table, exactly one module record, and at most one
    // .modinfo.
    unsigned num_sym_secs = 0, num_info_secs = 0, num_mod_secs = 0;
    for (unsigned i = 1; i < hdr->shnum; i++) {
        const elf::section_header &s = info.sec(i);
        if (s.type == elfv::sht_null || s.type == elf::sht_nobits) {
            // no file data to check
        } else {
            // The link becomes str_idx and is used below as an index into the section headers, so
            // it must name a real section.
            if (s.type == elf::sht_symtab && (s.link == 0 || s.link >= hdr->shnum)) {
                l.printk("\0013Invalid ELF sh_link!=SHN_UNDEF(%d) or (sh_link(%d) >= hdr->e_shnum(%d)\n",
                         s.link, s.link, hdr->shnum);
                return noexec;
            }
            if (!info.file.at<u8>(s.offset, s.size)) {
                l.printk("\0013Invalid ELF section in module (section %u type %u)\n", i, s.type);
                return noexec;
            }
        }
        // Names are read for every section (lookups by name), so every offset is checked, not
        // only those of allocated sections.
        if (s.name >= strhdr.size) {
            l.printk("\0013Invalid ELF section name in module (section %u type %u)\n", i, s.type);
            return noexec;
        }
        if (s.type == elf::sht_symtab) {
            num_sym_secs++;
            info.sym_idx = i;
            info.str_idx = s.link;
        }
        const char *name = info.secname(i);
        if (strcmp(name, ".modinfo") == 0) {
            num_info_secs++;
            info.info_idx = i;
        }
        if (strcmp(name, ".gnu.linkonce.this_module") == 0) {
            num_mod_secs++;
            info.mod_idx = i;
        }
    }
    if (num_info_secs > 1) {
        l.printk("\0013Only one .modinfo section must exist.\n");
        return noexec;
    }
    // The earliest point at which the name can be looked up, as info_idx is set and the section's
    // range is checked. Messages before this print the placeholder of name_or_missing.
    if (num_info_secs == 1)
        info.name = info.get_modinfo("name");
    if (num_sym_secs != 1) {
        l.printk("\0014%s: module has no symbols (stripped?)\n", info.name_or_missing());
        return noexec;
    }
    if (num_mod_secs != 1) {
        l.printk("\0013module %s: Only one .gnu.linkonce.this_module section must exist.\n",
                 info.name_or_missing());
        return noexec;
    }
    const elf::section_header &ms = info.sec(info.mod_idx);
    if (ms.type == elf::sht_nobits) {
        l.printk("\0013module %s: .gnu.linkonce.this_module section must have a size set\n",
                 info.name_or_missing());
        return noexec;
    }
    if (!(ms.flags & elf::shf_alloc)) {
        l.printk("\0013module %s: .gnu.linkonce.this_module must occupy memory during process execution\n",
                 info.name_or_missing());
        return noexec;
    }
    // The section is used in place as a module structure, so any other size would mean that the
    // fields lie elsewhere than the loader reads them.
    if (ms.size != sizeof(module)) {
        l.printk("\0013module %s: .gnu.linkonce.this_module section size must match the kernel's built struct module size at run time\n",
                 info.name_or_missing());
        return noexec;
    }

    // Beyond the format's own checks: the symbol table and its names are followed later, so
    // their sizes and offsets are checked here.
    const char *who = info.name_or_missing();
    const elf::section_header &symsec = info.sec(info.sym_idx);
    const elf::section_header &strsec = info.sec(info.str_idx);
    // The entry size must be the one the loader steps by, and the size a whole number of entries,
    // so that num_syms below counts every byte of the table.
    if (symsec.entsize != sizeof(elf::symbol) || symsec.size % sizeof(elf::symbol) != 0 ||
        symsec.size == 0) {
        l.printk("\0013%s: invalid symbol table\n", who);
        return noexec;
    }
    info.strtab = strsec.type == elfv::sht_strtab ? info.file.at<const char>(strsec.offset, strsec.size)
                                                  : nullptr;
    if (!info.strtab || strsec.size == 0 || info.strtab[strsec.size - 1] != 0) {
        l.printk("\0013%s: invalid symbol name table\n", who);
        return noexec;
    }
    info.strtab_size = strsec.size;
    info.symtab = info.file.at<elf::symbol>(symsec.offset, symsec.size / sizeof(elf::symbol));
    info.num_syms = symsec.size / sizeof(elf::symbol);
    // The same rule as for section names: an offset inside a table that ends in NUL gives a string
    // that ends in the table. Later steps can then read symbol names without a length.
    for (size_t i = 0; i < info.num_syms; i++)
        if (info.symtab[i].name >= info.strtab_size) {
            l.printk("\0013%s: symbol %lu has an invalid name\n", who, (unsigned long)i);
            return noexec;
        }

    if (!info.name) {
        // The record's name, kept within its field.
        module *rec = reinterpret_cast<module *>(info.sec_file_data(info.mod_idx));
        rec->name[module_name_len - 1] = 0;
        info.name = rec->name;
    }
    // A nameless module could never be unloaded and would hold its exports for good.
    if (!info.name[0]) {
        l.printk("\0013module has an empty name\n");
        return noexec;
    }
    return 0;
}

} // namespace

// The module mutex must be held, and the result is good only while it is. The duplicate checks
// pass true to see loads that are still at an early step; lookups for unload, parameters and
// references pass false, so an unformed entry does not exist for them.
module_entry *module_loader::find_module_all_locked(const char *name, bool even_unformed)
{
    for (module_entry *m = head_; m; m = m->next) {
        if (!even_unformed && m->state == MODULE_STATE_UNFORMED)
            continue;
        if (strcmp(m->name, name) == 0)
            return m;
    }
    return nullptr;
}

// Adds at the tail, so walking from head_ visits modules in the order they were listed. The listed
// flag tells free_module whether there is anything to unlink.
void module_loader::list_add_locked(module_entry &m)
{
    m.listed = true;
    m.prev = tail_;
    m.next = nullptr;
    if (tail_)
        tail_->next = &m;
    else
        head_ = &m;
    tail_ = &m;
}

void module_loader::list_del_locked(module_entry &m)
{
    (m.prev ? m.prev->next : head_) = m.next;
    (m.next ? m.next->prev : tail_) = m.prev;
    m.next = m.prev = nullptr;
    m.listed = false;
}

namespace {

// What a waiting load passes through the void pointer of wait_event. It lives on the waiter's
// stack, and the name is that of the waiter's own entry.
struct finished_loading_arg {
    module_loader *loader;
    const char *name;
};

// The wait condition for a load that found an older entry of its name. It takes the module mutex
// itself, so the waiter must have let go of it. A missing entry also counts as done, which covers
// an older load that failed and was freed.
bool finished_loading(void *arg)
{
    auto *a = static_cast<finished_loading_arg *>(arg);
    a->loader->env().module_mutex_lock();
    module_entry *m = a->loader->find_module_all_locked(a->name, true);
    bool done = !m || m->state == MODULE_STATE_LIVE || m->state == MODULE_STATE_GOING;
    a->loader->env().module_mutex_unlock();
    return done;
}

// The existence test, waiting for a module of the same name that is still loading. With add
// set, the entry is listed (state unformed) once no module of that name is left.
int module_patient_check_exists(module_loader &l, module_entry &entry, bool add,
                                void (module_loader::*list_add)(module_entry &))
{
    // Each turn looks the name up afresh, since the older entry may have been freed during the
    // wait. Test and listing happen under one hold of the mutex, so two loads of the same name
    // cannot both be listed.
    for (;;) {
        l.env().module_mutex_lock();
        module_entry *old = l.find_module_all_locked(entry.name, true);
        if (!old) {
            if (add) {
                entry.state = MODULE_STATE_UNFORMED;
                (l.*list_add)(entry);
            }
            l.env().module_mutex_unlock();
            return 0;
        }
        if (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_UNFORMED) {
            l.env().module_mutex_unlock();
            finished_loading_arg arg{&l, entry.name};
            l.env().wait_event(finished_loading, &arg, ~u64(0));
            continue;
        }
        // Only live and going are left here. A live module gives -EEXIST; one on its way out gives
        // -EBUSY, and the caller may try again later.
        int rc = old->state == MODULE_STATE_GOING ? -err::busy : -err::exist;
        l.env().module_mutex_unlock();
        return rc;
    }
}

// The order is the order in memory: layout_and_allocate compares these values with its part
// numbers 0, 1 and 2, and set_permissions relies on the same sequence.
enum class region_part : u8 { text, rodata, data };

// The execute flag is tested first and decides alone. A section that is both writable and
// executable would land in text, but step 10 of the load has refused those by then.
region_part part_of(const elf::section_header &s)
{
    if (s.flags & elfv::shf_execinstr)
        return region_part::text;
    if (!(s.flags & elfv::shf_write))
        return region_part::rodata;
    return region_part::data;
}

// Places every allocated section: text first, then read-only data, then data, each part
// starting on a page so that its permissions can be set; init sections in their own region.
int layout_and_allocate(module_loader &l, load_info &info, module_entry &m)
{
    // Start of each part, as offset[core or init][part]. With 0x1800 bytes of core text, 0x200 of
    // read-only data and 0x10 of data, the parts start at 0, 0x2000 and 0x3000 and the region is
    // 0x4000 long. core_text_size is then 0x2000 and core_ro_size 0x3000, the latter counted from
    // the region's base and so including the text.
    u64 offset[2][3] = {};
    const char *who = m.name;
    for (int pass = 0; pass < 2; pass++) {
        u64 cursor[2] = {0, 0};
        for (int part = 0; part < 3; part++) {
            for (int init = 0; init < 2; init++) {
                cursor[init] = ktl::align_up(cursor[init], page_size);
                offset[init][part] = cursor[init];
            }
            for (unsigned i = 1; i < info.shnum(); i++) {
                elf::section_header &s = info.sec(i);
                if (!(s.flags & elf::shf_alloc) || int(part_of(s)) != part)
                    continue;
                // The name alone decides the region. The copy loop below repeats this test and has
                // to agree with it, or an offset would be added to the wrong base.
                int init = starts_with(info.secname(i), ".init") ? 1 : 0;
                u64 align = s.addralign ? s.addralign : 1;
                // The rounding needs a power of two. The size limit of 1 GiB for each section
                // keeps the 64-bit cursors from wrapping, as the section count is a 16-bit number.
                if ((align & (align - 1)) != 0 || align > page_size || s.size > (u64(1) << 30)) {
                    l.printk("\0013%s: section %s has an invalid size or alignment\n", who,
                             info.secname(i));
                    return noexec;
                }
                cursor[init] = ktl::align_up(cursor[init], align);
                if (pass == 1)
                    s.addr = cursor[init]; // offset for now; made an address below
                cursor[init] += s.size;
            }
        }
        if (pass == 0)
            continue;
        for (int init = 0; init < 2; init++)
            cursor[init] = ktl::align_up(cursor[init], page_size);
        info.core_text_size = offset[0][1];
        info.core_ro_size = offset[0][2];
        info.init_text_size = offset[1][1];
        m.core.size = cursor[0];
        m.init.size = cursor[1];
    }

    // The core size cannot be 0, because the header checks demand an allocated module record of
    // full size. Init memory is optional, and its base stays null without it. When a later step
    // fails, free_module returns whatever was allocated up to then.
    m.core.base = static_cast<u8 *>(l.env().module_alloc(m.core.size));
    if (!m.core.base)
        return -err::nomem;
    if (m.init.size) {
        m.init.base = static_cast<u8 *>(l.env().module_alloc(m.init.size));
        if (!m.init.base)
            return -err::nomem;
    }
    for (unsigned i = 1; i < info.shnum(); i++) {
        elf::section_header &s = info.sec(i);
        if (!(s.flags & elf::shf_alloc))
            continue;
        u8 *base = starts_with(info.secname(i), ".init") ? m.init.base : m.core.base;
        u8 *dest = base + s.addr;
        if (s.type != elf::sht_nobits && s.size) {
            const u8 *src = info.sec_file_data(i);
            if (!src) { // a section type whose data the header checks did not cover
                l.printk("\0013%s: section %s has no data in the file\n", who, info.secname(i));
                return noexec;
            }
            memcpy(dest, src, s.size);
        }
        // From here on addr is a real address instead of an offset, which find_records and the
        // steps after it rely on.
        s.addr = reinterpret_cast<u64>(dest);
    }
    // The record inside the module's own memory. Its init and exit pointers are read only after
    // relocation, in check_records.
    m.mod = reinterpret_cast<module *>(info.sec(info.mod_idx).addr);
    return 0;
}

// Runs after relocation and module_finalize, because text and read-only data can no longer be
// written afterwards. The boundaries are page multiples, so no page is shared by two protections.
// The core region has three parts; the init region is split only into its text and the rest.
void set_permissions(module_loader &l, const load_info &info, module_entry &m)
{
    loader_env &env = l.env();
    if (info.core_text_size)
        env.set_protection(m.core.base, info.core_text_size, page_protection::read_execute);
    if (info.core_ro_size > info.core_text_size)
        env.set_protection(m.core.base + info.core_text_size, info.core_ro_size - info.core_text_size,
                           page_protection::read_only);
    if (m.core.size > info.core_ro_size)
        env.set_protection(m.core.base + info.core_ro_size, m.core.size - info.core_ro_size,
                           page_protection::read_write);
    if (info.init_text_size)
        env.set_protection(m.init.base, info.init_text_size, page_protection::read_execute);
    if (m.init.size > info.init_text_size)
        env.set_protection(m.init.base + info.init_text_size, m.init.size - info.init_text_size,
                           page_protection::read_write);
}

// Finds a record section and checks that it holds whole records.
template <class T>
int find_records(module_loader &l, load_info &info, const char *name, T *&out, size_t &count)
{
    // A missing section is no error: the caller gets null, a count of 0 and a return of 0. The
    // address is taken from the section header, so this works only once layout_and_allocate has
    // placed the sections.
    out = nullptr;
    count = 0;
    unsigned i = info.find_sec(name);
    if (!i)
        return 0;
    const elf::section_header &s = info.sec(i);
    if (s.size % sizeof(T) != 0) {
        l.printk("\0013%s: section %s has an invalid size\n", info.name, name);
        return noexec;
    }
    out = reinterpret_cast<T *>(s.addr);
    count = s.size / sizeof(T);
    return 0;
}

// A NUL-terminated string that lies wholly in the module's memory.
bool string_in_module(const load_info &info, const module_entry &m, const char *s)
{
    u64 a = reinterpret_cast<u64>(s);
    if (!info.in_module(m, a, 1))
        return false;
    const module_region &r = range_in(a, 1, m.core, m.core.size) ? m.core : m.init;
    // Bytes from the string's start to the end of its region. For a region of 0x1000 bytes and a
    // string at offset 0xffe the room is 2, so a NUL must be one of the last two bytes.
    size_t room = size_t(reinterpret_cast<u64>(r.base) + r.size - a);
    return strnlen(s, room) < room;
}

// Records that hold addresses: checked once relocated, before anything follows them.
int check_records(module_loader &l, load_info &info, module_entry &m)
{
    // The names checked here are compared as plain strings in the duplicate test of step 17, so
    // this has to come before it.
    for (size_t i = 0; i < m.exports.count; i++) {
        const kernel_symbol *k = &m.exports.symbols[i];
        if (!string_in_module(info, m, kernel_symbol_name(k)) ||
            !string_in_module(info, m, kernel_symbol_namespace(k)) ||
            !info.in_module(m, kernel_symbol_value(k), 1)) {
            l.printk("\0013%s: invalid entry %lu in __ksymtab\n", m.name, (unsigned long)i);
            return noexec;
        }
    }
    for (size_t i = 0; i < m.num_kp; i++) {
        const kernel_param &kp = m.kp[i];
        // The operations are either the kernel core's own for int or a table inside the module.
        // The test below looks at ops_ok before it reads kp.ops->set, so a pointer to anywhere
        // else is not followed.
        bool ops_ok = kp.ops == l.config().param_ops_int ||
                      info.in_module(m, reinterpret_cast<u64>(kp.ops), sizeof(kernel_param_ops));
        if (!string_in_module(info, m, kp.name) || !ops_ok || !kp.ops->set ||
            !info.in_module(m, reinterpret_cast<u64>(kp.arg), sizeof(int))) {
            l.printk("\0013%s: invalid entry %lu in __param\n", m.name, (unsigned long)i);
            return noexec;
        }
        // Setting a parameter writes its variable: it must lie in the data that stays writable
        // (not text, read-only data or init memory, which is freed after init).
        if (!range_in(reinterpret_cast<u64>(kp.arg), sizeof(int), m.core, m.core.size) ||
            reinterpret_cast<u64>(kp.arg) - reinterpret_cast<u64>(m.core.base) < info.core_ro_size) {
            l.printk("\0013%s: parameter %s does not lie in the module's writable data\n", m.name,
                     kp.name);
            return noexec;
        }
    }
    // Null is allowed for both routines. Init may lie in either region's text, but exit must lie
    // in core text, since init memory is gone by the time of an unload.
    u64 init = reinterpret_cast<u64>(m.mod->init), exit = reinterpret_cast<u64>(m.mod->exit);
    if ((init && !info.in_text(m, init, 1)) || (exit && !range_in(exit, 1, m.core, info.core_text_size))) {
        l.printk("\0013%s: invalid init or exit routine address\n", m.name);
        return noexec;
    }
    // The entry keeps its own copies, and load and unload call these rather than the fields of the
    // module's record.
    m.init_fn = m.mod->init;
    m.exit_fn = m.mod->exit;
    return 0;
}

} // namespace

// Serves loads that failed at different steps as well as unloads, so each part is released only if
// it exists. The entry itself goes last, and the caller must not touch it afterwards.
void module_loader::free_module(module_entry &m)
{
    env_->module_mutex_lock();
    bool was_listed = m.listed;
    if (was_listed)
        list_del_locked(m);
    // Each use record stands for one count in its owner's users, which delete_module reads under
    // the mutex to refuse an unload. The counts are therefore dropped under the mutex, while the
    // records are freed after it is released.
    for (module_use *u = m.uses; u; u = u->next_in_user)
        u->owner->users--;
    env_->module_mutex_unlock();
    // Wakes loads waiting for this name, after the unlock because their condition takes the mutex.
    // They find the entry gone and go on.
    if (was_listed)
        env_->wake_up_all();
    for (module_use *u = m.uses; u;) {
        module_use *next = u->next_in_user;
        env_->kfree(u);
        u = next;
    }
    m.uses = nullptr;
    if (m.percpu)
        env_->percpu_free(m.percpu, m.percpu_size);
    if (m.init.base)
        env_->module_free(m.init.base, m.init.size);
    if (m.core.base) {
        // Back to plain writable memory before the allocator takes it again.
        env_->set_protection(m.core.base, m.core.size, page_protection::read_write);
        env_->module_free(m.core.base, m.core.size);
    }
    env_->kfree(&m);
}

// Takes over the image and frees it on every path, also when the flags are refused. Pointers in
// load_info lead into the image, so whatever must outlast the load is copied into the entry or the
// module's memory.
int module_loader::load_module(u8 *image, size_t len, const char *args, int flags)
{
    load_info info;
    info.image = image;
    info.file_len = len;
    info.len = len;
    int rc;
    if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC |
                  MODULE_INIT_COMPRESSED_FILE))
        rc = -err::inval;
    else if (flags & MODULE_INIT_COMPRESSED_FILE)
        rc = -err::opnotsupp; // this kernel core carries no decompressor for module files
    else
        rc = load_module_checked(info, args ? args : "", flags);
    env_->free_image(image, len);
    return rc;
}

int module_loader::load_module_checked(load_info &info, const char *args, int flags)
{
    // 1. Signature.
    int rc = module_sig_check(info, flags);
    if (rc)
        return rc;
    // 2. ELF header and sections.
    rc = elf_validity_cache_copy(*this, info);
    if (rc)
        return rc;
    // 3. Version records.
    if (!(flags & MODULE_INIT_IGNORE_MODVERSIONS))
        info.vers_idx = info.find_sec("__versions");

    // Failures up to here simply return. Once the entry exists they go to the labels at the end,
    // so that free_module releases it.
    auto *m = static_cast<module_entry *>(env_->kzalloc(sizeof(module_entry)));
    if (!m)
        return -err::nomem;
    *m = module_entry{};
    // The name may point into the image, so the entry gets its own copy. Longer names are cut to
    // module_name_len - 1 characters, and all later lookups use the cut form.
    size_t namelen = strnlen(info.name, module_name_len - 1);
    memcpy(m->name, info.name, namelen);
    m->name[namelen] = 0;
    m->sig_ok = info.sig_ok;
    // Declared before the first goto, because C++ does not allow a jump past an initialised
    // variable into its scope. The braces around some of the steps below keep their own variables
    // out of the way for the same reason.
    char *argcopy = nullptr;

    // 4. The command line's list of refused names.
    if (blacklisted(module_blacklist_, m->name)) {
        printk("\0013Module %s is blacklisted\n", m->name);
        rc = -err::perm;
        goto fail;
    }
    // 5. Neither the version records nor the information strings are loaded.
    if (info.vers_idx)
        info.sec(info.vers_idx).flags &= ~elf::shf_alloc;
    // Without the alloc flag, layout_and_allocate gives the section no memory. The strings remain
    // readable through info_idx, which get_modinfo uses instead of find_sec.
    if (info.info_idx)
        info.sec(info.info_idx).flags &= ~elf::shf_alloc;
    // 6. The layout of the records the module shares with the kernel core.
    {
        env_->module_mutex_lock();
        find_symbol_result layout = find_symbol_locked("module_layout");
        env_->module_mutex_unlock();
        // The symbol must come from the kernel core itself: a result with an owner belongs to a
        // module and is refused.
        if (!layout.sym || layout.owner || !check_version(info, "module_layout", *m, layout.crc)) {
            rc = noexec;
            goto fail;
        }
    }
    // 7. Version magic.
    {
        const char *modmagic = info.get_modinfo("vermagic");
        if (flags & MODULE_INIT_IGNORE_VERMAGIC)
            modmagic = nullptr;
        // A missing magic and one ignored by flag take the same way, and try_to_force_load decides
        // whether the load may go on.
        if (!modmagic) {
            rc = try_to_force_load(*m, "bad vermagic");
            if (rc)
                goto fail;
        } else if (!same_magic(modmagic, config_.version_magic, info.vers_idx != 0)) {
            printk("\0013%s: version magic '%s' should be '%s'\n", m->name, modmagic,
                   config_.version_magic);
            rc = noexec;
            goto fail;
        }
    }
    // 8. Live patches.
    if (info.get_modinfo("livepatch"))
        m->klp = true;
    // 9. A module of that name already here.
    rc = module_patient_check_exists(*this, *m, false, &module_loader::list_add_locked);
    if (rc)
        goto fail;
    // 10. No section may be both writable and executable.
    for (unsigned i = 1; i < info.shnum(); i++) {
        const elf::section_header &s = info.sec(i);
        if ((s.flags & (elfv::shf_write | elfv::shf_execinstr)) == (elfv::shf_write | elfv::shf_execinstr)) {
            printk("\0013%s: section %s (index %d) has invalid WRITE|EXEC flags\n", m->name,
                   info.secname(i), int(i));
            rc = noexec;
            goto fail;
        }
    }
    // 11. Memory, the record, and the list (state unformed).
    info.percpu_idx = info.find_sec(".data..percpu");
    if (info.percpu_idx)
        info.sec(info.percpu_idx).flags &= ~elf::shf_alloc;
    rc = layout_and_allocate(*this, info, *m);
    if (rc)
        goto fail;
    // The name may have come from .modinfo and differ from the one in the record, so the record is
    // made to agree with the entry.
    memcpy(m->mod->name, m->name, module_name_len);
    // Once listed, the entry makes other loads of this name wait until it turns live or going or
    // is removed.
    rc = module_patient_check_exists(*this, *m, true, &module_loader::list_add_locked);
    if (rc)
        goto fail;
    // 12. Information keys and taints.
    if (!info.get_modinfo("intree")) {
        // The message appears only if the kernel does not have this taint yet, so the test must
        // come before the taint is added. The module itself is marked each time.
        if (!test_taint(TAINT_OOT_MODULE))
            printk("\0014%s: loading out-of-tree module taints kernel.\n", m->name);
        add_taint_module(*m, TAINT_OOT_MODULE);
    }
    if (config_.kernel_uses_retpolines && !info.get_modinfo("retpoline"))
        printk("\0014%s: loading module not compiled with retpoline compiler.\n", m->name);
    if (info.get_modinfo("staging")) {
        add_taint_module(*m, TAINT_CRAP);
        printk("\0014%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
               m->name);
    }
    if (m->klp) {
        add_taint_module(*m, TAINT_LIVEPATCH);
        if (notice_once(livepatch_notice_done_))
            printk("\0015%s: tainting kernel with TAINT_LIVEPATCH\n", m->name);
    }
    if (info.get_modinfo("test")) {
        if (!test_taint(TAINT_TEST))
            printk("\0014%s: loading test module taints kernel.\n", m->name);
        add_taint_module(*m, TAINT_TEST);
    }
    if (!m->sig_ok) {
        if (notice_once(unsigned_notice_done_))
            printk("\0015%s: module verification failed: signature and/or required key missing - tainting kernel\n",
                   m->name);
        add_taint_module(*m, TAINT_UNSIGNED_MODULE);
    }
    // 13. Per-processor data.
    if (info.percpu_idx) {
        elf::section_header &s = info.sec(info.percpu_idx);
        u64 align = s.addralign;
        // Too large an alignment is not a refusal: the load goes on with a page.
        if (align > page_size) {
            printk("\0014%s: per-cpu alignment %li > %li\n", m->name, (long)align, (long)page_size);
            align = page_size;
        }
        m->percpu = env_->percpu_alloc(s.size, align);
        m->percpu_size = s.size;
        if (!m->percpu) {
            printk("\0014%s: Could not allocate %lu bytes percpu data\n", m->name,
                   (unsigned long)s.size);
            rc = -err::nomem;
            goto fail;
        }
        s.addr = reinterpret_cast<u64>(m->percpu);
    }
    // 14. References, and the sections the loader reads.
    m->refcount = 1;
    rc = find_records(*this, info, "__param", m->kp, m->num_kp);
    if (rc)
        goto fail;
    {
        const kernel_symbol *syms;
        const u32 *crcs;
        size_t nsyms, ncrcs;
        rc = find_records(*this, info, "__ksymtab", syms, nsyms);
        if (!rc)
            rc = find_records(*this, info, "__kcrctab", crcs, ncrcs);
        // There must be one checksum for each symbol, as both arrays share an index. crcs and
        // ncrcs are set only if the first search succeeded, so rc is tested before them.
        if (!rc && crcs && ncrcs != nsyms) {
            printk("\0013%s: section __kcrctab has an invalid size\n", m->name);
            rc = noexec;
        }
        if (rc)
            goto fail;
        m->exports = export_table{syms, crcs, nsyms};
        if (nsyms && !crcs)
            try_to_force_load(*m, "no versions for exported symbols");
    }
    // 15. Imports.
    rc = simplify_symbols(*this, info, *m);
    if (rc)
        goto fail;
    // 16. Relocations, then the patch lists.
    rc = apply_relocations(*this, info, *m);
    if (!rc)
        rc = check_records(*this, info, *m);
    if (!rc)
        rc = module_finalize(*this, info, *m);
    if (rc)
        goto fail;
    if (m->percpu && info.sec_file_data(info.percpu_idx))
        memcpy(m->percpu, info.sec_file_data(info.percpu_idx), info.sec(info.percpu_idx).size);
    // 17. Exports may not clash; the module's memory gets its permissions and it is coming.
    env_->module_mutex_lock();
    for (size_t i = 0; i < m->exports.count && !rc; i++) {
        const char *name = kernel_symbol_name(&m->exports.symbols[i]);
        find_symbol_result r = find_symbol_locked(name);
        if (r.sym) {
            printk("\0013%s: exports duplicate symbol %s (owned by %s)\n", m->name, name,
                   r.owner ? r.owner->name : "kernel");
            rc = noexec;
        }
    }
    if (!rc) {
        set_permissions(*this, info, *m);
        // From here the entry can be found by name, but delete_module and try_module_get still
        // refuse it until it is live. Failures must now leave through fail_going.
        m->state = MODULE_STATE_COMING;
    }
    env_->module_mutex_unlock();
    if (rc)
        goto fail;
    // 18. Parameters.
    {
        size_t n = strlen(args);
        argcopy = static_cast<char *>(env_->kzalloc(n + 1));
        if (!argcopy) {
            rc = -err::nomem;
            goto fail_going;
        }
        memcpy(argcopy, args, n + 1);
        rc = parse_module_args(*this, *m, argcopy);
        env_->kfree(argcopy);
        if (rc)
            goto fail_going;
    }
    // 19. Init.
    m->refcount++;
    if (m->init_fn) {
        int ret = env_->call_init(m->init_fn);
        // Only a negative result fails the load, and the exit routine is not called then. A
        // positive one brings a warning and a stack dump, and the module goes live all the same.
        if (ret < 0) {
            rc = ret;
            goto fail_going;
        }
        if (ret > 0) {
            printk("\0014%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n%s: loading module anyway...\n",
                   "do_init_module", m->name, ret, "do_init_module");
            env_->dump_stack();
        }
    }
    env_->module_mutex_lock();
    m->state = MODULE_STATE_LIVE;
    env_->module_mutex_unlock();
    if (m->init.base) {
        // The init text is read-execute at this point; the pages become writable again before the
        // allocator gets them back.
        env_->set_protection(m->init.base, m->init.size, page_protection::read_write);
        env_->module_free(m->init.base, m->init.size);
        // Clears the base so that free_module does not free the region a second time at unload.
        m->init = {};
    }
    m->refcount--;
    // Loads waiting for this name now see a live module and end with -EEXIST.
    env_->wake_up_all();
    return 0;

fail_going:
    env_->module_mutex_lock();
    // Ends the wait of other loads of this name, which only a live, going or missing entry does.
    // They get -EBUSY if they look before free_module has unlinked it.
    m->state = MODULE_STATE_GOING;
    env_->module_mutex_unlock();
    env_->wake_up_all();
fail:
    free_module(*m);
    return rc;
}

// Makes all its decisions under one hold of the mutex, then runs exit and frees the module without
// it. A refusal leaves the module loaded and its reference count unchanged.
int module_loader::delete_module(const char *name, unsigned flags)
{
    if (!env_->capable_sys_module())
        return -err::perm;
    // Stored names have at most module_name_len - 1 characters, so an empty or longer one cannot
    // match.
    size_t n = strnlen(name, module_name_len);
    if (n == 0 || n >= module_name_len)
        return -err::noent;
    env_->module_mutex_lock();
    module_entry *m = find_module_all_locked(name, false);
    int rc = 0;
    const bool force = flags & O_TRUNC_FORCE;
    if (!m) {
        rc = -err::noent;
    } else if (m->users) {
        // Other modules are linked against this one's exports. Force does not override this.
        rc = -err::wouldblock;
    } else if (m->state != MODULE_STATE_LIVE) {
        rc = -err::busy;
    } else if (m->init_fn && !m->exit_fn) {
        // Without an exit routine nothing can undo what init did: only a forced unload.
        if (force)
            add_taint(TAINT_FORCED_RMMOD);
        else
            rc = -err::busy;
    }
    if (!rc) {
        // Drop the base reference; what remains is held by others.
        if (--m->refcount != 0) {
            // An idle module has a count of 1, which drops to 0 here. With one reference from
            // try_module_get it is 2, drops to 1, and the unload is refused unless forced.
            if (force) {
                add_taint(TAINT_FORCED_RMMOD);
            } else {
                m->refcount++; // a refused unload leaves the count as it was
                rc = -err::wouldblock;
            }
        }
    }
    if (rc) {
        env_->module_mutex_unlock();
        return rc;
    }
    // Set before the mutex is released, so that a second unload gets -EBUSY and try_module_get
    // hands out no new reference while exit runs.
    m->state = MODULE_STATE_GOING;
    env_->module_mutex_unlock();
    if (m->exit_fn)
        env_->call_exit(m->exit_fn);
    env_->wake_up_all();
    free_module(*m);
    return 0;
}

// Calls fn for each entry in list order, unformed ones included, until it returns false. The mutex
// is held during the calls, which keeps the entries from being unlinked meanwhile, so fn should be
// short and must not wait for a load or unload.
void module_loader::for_each_module(bool (*fn)(void *arg, const module_entry &m), void *arg)
{
    env_->module_mutex_lock();
    for (module_entry *m = head_; m; m = m->next)
        if (!fn(arg, *m))
            break;
    env_->module_mutex_unlock();
}

// Gives the result of the parameter's get operation, or -ENOENT if the module or parameter is not
// found. A parameter with permission 0 or without a get operation is treated as if it did not
// exist.
int module_loader::read_module_param(const char *module_name, const char *param, char *buffer,
                                     size_t size)
{
    int rc = -err::noent;
    env_->module_mutex_lock();
    module_entry *m = find_module_all_locked(module_name, false);
    for (size_t i = 0; m && i < m->num_kp; i++) {
        ::kernel_param &kp = m->kp[i];
        if (kp.perm == 0 || strcmp(kp.name, param) != 0 || !kp.ops->get)
            continue;
        // The get operations write into a page-sized buffer.
        if (size < 4096) {
            rc = -err::nospc;
            break;
        }
        rc = kp.ops->get(buffer, &kp);
        break;
    }
    env_->module_mutex_unlock();
    return rc;
}

// Succeeds only for a live module, since one that is coming may still fail and one that is going
// is about to be freed. Each success should be paired with a module_put.
bool module_loader::try_module_get(const char *name)
{
    env_->module_mutex_lock();
    module_entry *m = find_module_all_locked(name, false);
    bool ok = m && m->state == MODULE_STATE_LIVE;
    if (ok)
        m->refcount++;
    env_->module_mutex_unlock();
    return ok;
}

// Looks the module up by name, so an unknown name is ignored, and the count does not go below 0.
void module_loader::module_put(const char *name)
{
    env_->module_mutex_lock();
    module_entry *m = find_module_all_locked(name, false);
    if (m && m->refcount > 0)
        m->refcount--;
    env_->module_mutex_unlock();
}

} // namespace kavon::modload
