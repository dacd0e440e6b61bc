// Symbol binding, x86-64 RELA relocation (System V x86-64 psABI, chapter 4.4) and the patch
// lists. Every index, offset and size taken from the file is checked before it is followed;
// a module that fails is refused with -ENOEXEC.
#include "relocate.h"

#include <kavon/bootlib/string.h>
#include <kavon/error_numbers.h>

namespace kavon::modload {

namespace {
constexpr int noexec = -err::noexec;

// The binding is the upper four bits of st_info: 0x21 gives 2, a weak symbol.
u8 st_bind(u8 info) { return info >> 4; }
} // namespace

// Rewrites the symbol table in place so that defined symbols of sections and resolved imports hold
// run-time addresses, which apply_relocate_add then uses directly. It must run once per load and
// after section addresses are set, as a second run would add each section's address again.
int simplify_symbols(module_loader &l, load_info &info, module_entry &m)
{
    // Entry 0 is ELF's reserved null symbol and is left alone.
    for (size_t i = 1; i < info.num_syms; i++) {
        elf::symbol &sym = info.symtab[i];
        const char *name = info.strtab + sym.name;
        switch (sym.shndx) {
        case elfv::shn_common:
            // A common symbol has a size but no section behind it, and no storage is set aside for
            // one here.
            l.printk("\0014%s: please compile with -fno-common\n", m.name);
            return noexec;
        case elfv::shn_abs:
        case elfv::shn_livepatch:
            break;
        case elfv::shn_undef: {
            u64 value = 0;
            int rc = l.resolve_symbol_wait(m, info, name, value);
            if (rc == 0) {
                sym.value = value;
                break;
            }
            // A weak symbol may stay unresolved and keeps the value it had in the file. Only
            // -ENOENT is excused: any other lookup error refuses the module, weak or not.
            if (rc == -err::noent && st_bind(sym.info) == elfv::stb_weak)
                break;
            l.printk("\0014%s: Unknown symbol %s (err %d)\n", m.name, name, rc);
            return rc;
        }
        default: {
            if (sym.shndx >= info.shnum()) {
                l.printk("\0013%s: Symbol %s has an invalid section index %u (max %u)\n", m.name,
                         name, sym.shndx, info.shnum() - 1);
                return noexec;
            }
            const elf::section_header &s = info.sec(sym.shndx);
            // The per-CPU section counts as loaded by its index, whatever its flags say.
            bool loaded = (s.flags & elf::shf_alloc) || sym.shndx == info.percpu_idx;
            // A value equal to the size is allowed, since a label may mark the end of a section:
            // with size 0x40, 0x40 passes and 0x41 is refused.
            if (loaded && sym.value > s.size) {
                l.printk("\0013%s: Symbol %s lies outside its section\n", m.name, name);
                return noexec;
            }
            // The value was an offset into the section and becomes an address: 0x20 in a section
            // at 0x1000 gives 0x1020.
            sym.value += s.addr;
            break;
        }
        }
    }
    return 0;
}

namespace {

bool fits_s32(s64 v) { return v >= -(s64(1) << 31) && v < (s64(1) << 31); }

// Runs in two steps per record: the first switch finds the field's width, so that its place can be
// checked, and the second computes the value. Records before a failing one have already been
// written, so after an error the module's memory must not be used.
int apply_relocate_add(module_loader &l, load_info &info, module_entry &m, unsigned relsec)
{
    const elf::section_header &rs = info.sec(relsec);
    const elf::section_header &target = info.sec(rs.info);
    const char *who = m.name;
    // The section must refer to the symbol table that simplify_symbols has rewritten; indices into
    // another table would select the wrong values. The size must be a whole number of records, so
    // no partial record is dropped from the count.
    if (rs.link != info.sym_idx || rs.entsize != sizeof(elf::rela) || rs.size % sizeof(elf::rela)) {
        l.printk("\0013%s: relocation section %s is invalid\n", who, info.secname(relsec));
        return noexec;
    }
    const elf::rela *rel = info.file.at<const elf::rela>(rs.offset, rs.size / sizeof(elf::rela));
    size_t count = rs.size / sizeof(elf::rela);
    u8 *base = reinterpret_cast<u8 *>(target.addr);
    for (size_t i = 0; i < count; i++) {
        u32 type = elf::rela_type(rel[i].info);
        u32 symidx = elf::rela_symbol(rel[i].info);
        unsigned width;
        switch (type) {
        case elf::r_x86_64_none:
            // A record of this type changes nothing, so it is skipped before its symbol and offset
            // are checked.
            continue;
        case elf::r_x86_64_64:
        case elf::r_x86_64_pc64:
            width = 8;
            break;
        case elf::r_x86_64_pc32:
        case elf::r_x86_64_plt32:
        case elf::r_x86_64_32:
        case elf::r_x86_64_32s:
            width = 4;
            break;
        default:
            l.printk("\0013%s: Unknown rela relocation: %u\n", who, type);
            return noexec;
        }
        // The offset is compared with the size first, so the subtraction can't wrap. In a section
        // of 0x10 bytes a 4-byte field fits at 0xc, while at 0xd only 3 bytes remain and it is
        // refused.
        if (symidx >= info.num_syms || rel[i].offset > target.size ||
            target.size - rel[i].offset < width) {
            l.printk("\0013%s: relocation %lu in %s is out of range\n", who, (unsigned long)i,
                     info.secname(relsec));
            return noexec;
        }
        u8 *loc = base + rel[i].offset;
        // The signed addend is added modulo 2^64, so an addend of -4 subtracts 4.
        u64 s_plus_a = info.symtab[symidx].value + u64(rel[i].addend);
        u64 p = reinterpret_cast<u64>(loc);
        u64 v64 = 0;
        u32 v32 = 0;
        bool ok = true;
        switch (type) {
        case elf::r_x86_64_64:
            v64 = s_plus_a;
            break;
        case elf::r_x86_64_pc64:
            v64 = s_plus_a - p;
            break;
        case elf::r_x86_64_pc32:
        case elf::r_x86_64_plt32:
            // The distance is taken from the field itself. With S = 0x2000, A = -4 and P = 0x1000
            // the result is 0xffc; the processor adds it to the next instruction's address,
            // 0x1004, and reaches 0x2000. PLT32 is treated the same way: the branch goes straight
            // to the symbol.
            ok = fits_s32(s64(s_plus_a - p));
            v32 = u32(s_plus_a - p);
            break;
        case elf::r_x86_64_32:
            // The processor zero-extends this field but sign-extends the 32S one, hence the two
            // range checks: 0xffffffff80000000 fails here and passes as 32S, where it is -2^31.
            ok = s_plus_a <= 0xffffffffu;
            v32 = u32(s_plus_a);
            break;
        case elf::r_x86_64_32s:
            ok = fits_s32(s64(s_plus_a));
            v32 = u32(s_plus_a);
            break;
        }
        if (!ok) {
            l.printk("\0013%s: relocation %lu in %s overflows (type %u)\n", who, (unsigned long)i,
                     info.secname(relsec), type);
            return noexec;
        }
        // The field need not be aligned, so it is written with memcpy rather than through a wider
        // pointer.
        if (width == 8)
            memcpy(loc, &v64, 8);
        else
            memcpy(loc, &v32, 4);
    }
    return 0;
}

} // namespace

// Walks all sections and applies those that relocate a loaded section. simplify_symbols has to
// come first, because the values added here are read from the table it rewrites.
int apply_relocations(module_loader &l, load_info &info, module_entry &m)
{
    for (unsigned i = 1; i < info.shnum(); i++) {
        const elf::section_header &s = info.sec(i);
        if (s.type != elf::sht_rela && s.type != elfv::sht_rel)
            continue;
        unsigned infosec = s.info;
        // Relocations for a section that isn't loaded, such as debug data, are skipped without an
        // error. The index is tested first because info.sec is called with it next.
        if (infosec >= info.shnum() || !(info.sec(infosec).flags & elf::shf_alloc))
            continue;
        // Such a section has no contents in the file, so there is nothing a relocation could
        // belong to.
        if (info.sec(infosec).type == elf::sht_nobits) {
            l.printk("\0013%s: relocation section %s is invalid\n", m.name, info.secname(i));
            return noexec;
        }
        // REL records keep their addend in the field being relocated, which apply_relocate_add
        // doesn't read. The test comes after the skips above, so REL sections for data that isn't
        // loaded are tolerated.
        if (s.type == elfv::sht_rel) {
            l.printk("\0013module %s: REL relocation unsupported\n", m.name);
            return noexec;
        }
        int rc = apply_relocate_add(l, info, m, i);
        if (rc)
            return rc;
    }
    return 0;
}

// ---- Patch lists --------------------------------------------------------------------------

namespace {

// Policy bits of alt_instr::flags as this kernel core's patching code reads them.
constexpr u16 ALT_FLAG_NOT = 1;         // apply when the feature is absent
constexpr u16 ALT_FLAG_DIRECT_CALL = 2; // turn an indirect call through a slot into a direct one
constexpr u8 nop5[] = {0x0f, 0x1f, 0x44, 0x00, 0x00};

struct list_section {
    u8 *data = nullptr;
    u64 size = 0;
};

// Index 0 stands for a section that isn't there. The empty result makes the loops below run zero
// times, so each list is optional. The data is the loaded copy, not the file image, as
// self-relative offsets only make sense at the final address.
list_section section_of(const load_info &info, const char *name)
{
    unsigned i = info.find_sec(name);
    if (!i)
        return {};
    return {reinterpret_cast<u8 *>(info.sec(i).addr), info.sec(i).size};
}

// The field pointer must be the entry's place in the loaded section, never a stack copy, because
// the address itself is part of the sum: a field at 0x5000 holding -0x1000 names 0x4000.
u64 self_relative(const void *field, s64 offset) { return reinterpret_cast<u64>(field) + u64(offset); }

int bad_list(module_loader &l, module_entry &m, const char *list)
{
    l.printk("\0013%s: invalid patch site in %s\n", m.name, list);
    return noexec;
}

// s32 self-relative site lists whose every site must lie in the module's text.
int check_site_list(module_loader &l, load_info &info, module_entry &m, const char *name, u64 len)
{
    // Used for lists that are only validated; nothing is written to the sites. len is the number
    // of bytes from each site that must lie in the text.
    list_section s = section_of(info, name);
    if (s.size % 4)
        return bad_list(l, m, name);
    for (u64 off = 0; off < s.size; off += 4) {
        s32 rel;
        memcpy(&rel, s.data + off, 4);
        if (!info.in_text(m, self_relative(s.data + off, rel), len))
            return bad_list(l, m, name);
    }
    return 0;
}

// u64 absolute site lists.
int check_address_list(module_loader &l, load_info &info, module_entry &m, const char *name, u64 len)
{
    list_section s = section_of(info, name);
    if (s.size % 8)
        return bad_list(l, m, name);
    for (u64 off = 0; off < s.size; off += 8) {
        u64 addr;
        memcpy(&addr, s.data + off, 8);
        if (!info.in_text(m, addr, len))
            return bad_list(l, m, name);
    }
    return 0;
}

int apply_alternatives(module_loader &l, load_info &info, module_entry &m)
{
    const char *name = ".altinstructions";
    list_section s = section_of(info, name);
    list_section repl = section_of(info, ".altinstr_replacement");
    if (s.size % sizeof(alt_instr))
        return bad_list(l, m, name);
    // Validate every record first, then patch: a refused module is never half patched.
    for (int pass = 0; pass < 2; pass++) {
        for (u64 off = 0; off < s.size; off += sizeof(alt_instr)) {
            alt_instr a;
            memcpy(&a, s.data + off, sizeof a);
            // a is a copy for reading the fields; rec is kept only for the addresses of the two
            // offset fields, from which site and source are computed.
            auto *rec = reinterpret_cast<alt_instr *>(s.data + off);
            u64 site = self_relative(&rec->instr_offset, a.instr_offset);
            u64 rsrc = self_relative(&rec->repl_offset, a.repl_offset);
            u64 rbase = reinterpret_cast<u64>(repl.data);
            if (pass == 0) {
                // Both bounds are tested without a sum that could wrap: with 0x20 bytes of
                // replacements and a length of 5, the source may start at 0x1b at the latest. A
                // length of 0 needs no source at all.
                bool repl_ok = a.replacementlen == 0 ||
                               (repl.data && rsrc >= rbase && a.replacementlen <= repl.size &&
                                rsrc - rbase <= repl.size - a.replacementlen);
                // A replacement longer than the original would overwrite the following
                // instructions; a shorter one is padded below.
                if (!info.in_text(m, site, a.instrlen) || a.instrlen == 0 || !repl_ok ||
                    a.replacementlen > a.instrlen)
                    return bad_list(l, m, name);
                continue;
            }
            bool has = l.env().cpu_has_feature(a.cpuid);
            // Normally a record applies when the feature is present, and ALT_FLAG_NOT turns the
            // condition round. A skipped record leaves the original instructions in place.
            if ((a.flags & ALT_FLAG_NOT) ? has : !has)
                continue;
            u8 buf[255];
            memcpy(buf, reinterpret_cast<const u8 *>(rsrc), a.replacementlen);
            u8 *p = reinterpret_cast<u8 *>(site);
            if (a.flags & ALT_FLAG_DIRECT_CALL) {
                // The original is "call *disp32(%rip)" (ff 15): call what its slot holds.
                if (a.instrlen < 6 || p[0] != 0xff || p[1] != 0x15 || a.replacementlen < 5)
                    return bad_list(l, m, name);
                s32 disp;
                memcpy(&disp, p + 2, 4);
                // The displacement counts from the end of the 6-byte call: a site at 0x1000 with
                // disp 0x10 has its slot at 0x1016.
                u64 slot = site + 6 + u64(s64(disp));
                // The slot may belong to the module or to the kernel, and must be known to be
                // readable before the 8-byte load below.
                if (!info.in_module(m, slot, 8) && !l.env().kernel_address_readable(slot, 8))
                    return bad_list(l, m, name);
                u64 target;
                memcpy(&target, reinterpret_cast<const void *>(slot), 8);
                // A direct call is 5 bytes long and relative to its own end: from 0x1000 to 0x3000
                // the distance is 0x3000 - 0x1005 = 0x1ffb. A target beyond the signed 32-bit
                // range can't be encoded.
                s64 rel = s64(target - (site + 5));
                if (!fits_s32(rel))
                    return bad_list(l, m, name);
                s32 rel32 = s32(rel);
                buf[0] = 0xe8;
                memcpy(buf + 1, &rel32, 4);
            }
            memcpy(p, buf, a.replacementlen);
            // Pad with single-byte no-operations.
            for (unsigned i = a.replacementlen; i < a.instrlen; i++)
                p[i] = 0x90;
        }
    }
    return 0;
}

// Patchable branches: each site a 5-byte no-operation in the text whose target is text too.
// Every key starts switched off, so the sites stay as they are.
int check_jump_table(module_loader &l, load_info &info, module_entry &m)
{
    const char *name = "__jump_table";
    list_section s = section_of(info, name);
    if (s.size % sizeof(jump_entry))
        return bad_list(l, m, name);
    for (u64 off = 0; off < s.size; off += sizeof(jump_entry)) {
        auto *e = reinterpret_cast<jump_entry *>(s.data + off);
        jump_entry j;
        memcpy(&j, e, sizeof j);
        u64 code = self_relative(&e->code, j.code);
        u64 target = self_relative(&e->target, j.target);
        // The low bits of the key's address carry flags and must be masked off before it is used
        // as an address.
        u64 key = self_relative(&e->key, j.key) & ~kavon::module_abi::JUMP_ENTRY_KEY_FLAGS_MASK;
        // The text check comes before the memcmp in this condition, so the bytes are read only
        // once the site is known to lie in the module. The key must be the module's own.
        if (!info.in_text(m, code, 5) || !info.in_text(m, target, 1) ||
            !info.in_module(m, key, sizeof(static_key)) ||
            memcmp(reinterpret_cast<const void *>(code), nop5, 5) != 0)
            return bad_list(l, m, name);
    }
    return 0;
}

// Lock prefixes stay: correct on any number of processors.
int check_smp_locks(module_loader &l, load_info &info, module_entry &m)
{
    const char *name = ".smp_locks";
    list_section s = section_of(info, name);
    if (s.size % 4)
        return bad_list(l, m, name);
    for (u64 off = 0; off < s.size; off += 4) {
        s32 rel;
        memcpy(&rel, s.data + off, 4);
        u64 site = self_relative(s.data + off, rel);
        // A listed site must really hold a lock prefix, byte 0xf0; it is read only after the range
        // check has passed.
        if (!info.in_text(m, site, 1) || *reinterpret_cast<const u8 *>(site) != 0xf0)
            return bad_list(l, m, name);
    }
    return 0;
}

// Static calls stay direct calls to their trampolines.
int check_static_calls(module_loader &l, load_info &info, module_entry &m)
{
    const char *name = ".static_call_sites";
    list_section s = section_of(info, name);
    if (s.size % sizeof(static_call_site))
        return bad_list(l, m, name);
    for (u64 off = 0; off < s.size; off += sizeof(static_call_site)) {
        auto *e = reinterpret_cast<static_call_site *>(s.data + off);
        static_call_site c;
        memcpy(&c, e, sizeof c);
        // Five bytes are the length of a direct call or jump with a 32-bit displacement.
        if (!info.in_text(m, self_relative(&e->addr, c.addr), 5))
            return bad_list(l, m, name);
    }
    return 0;
}

int check_orc(module_loader &l, load_info &info, module_entry &m)
{
    list_section ip = section_of(info, ".orc_unwind_ip");
    list_section orc = section_of(info, ".orc_unwind");
    // The two tables run in parallel, one orc_entry per 4-byte address: 12 bytes of addresses
    // require exactly three entries. A mismatch would pair addresses with the wrong unwind data or
    // run past the table.
    if (ip.size % 4 || orc.size != ip.size / 4 * sizeof(orc_entry))
        return bad_list(l, m, ".orc_unwind");
    return check_site_list(l, info, m, ".orc_unwind_ip", 0);
}

} // namespace

// Runs after apply_relocations, since the lists' offsets and addresses are themselves filled in by
// relocations. The first error skips all later steps. apply_alternatives comes last because it is
// the one step that rewrites text: check_jump_table and check_smp_locks compare instruction bytes
// and must see them as they were loaded.
int module_finalize(module_loader &l, load_info &info, module_entry &m)
{
    int rc = check_site_list(l, info, m, ".retpoline_sites", 1);
    if (!rc)
        rc = check_site_list(l, info, m, ".return_sites", 1);
    if (!rc)
        rc = check_site_list(l, info, m, ".call_sites", 1);
    if (!rc)
        rc = check_address_list(l, info, m, "__mcount_loc", 5);
    if (!rc)
        rc = check_address_list(l, info, m, "__patchable_function_entries", 16);
    if (!rc)
        rc = check_jump_table(l, info, m);
    if (!rc)
        rc = check_smp_locks(l, info, m);
    if (!rc)
        rc = check_static_calls(l, info, m);
    if (!rc)
        rc = check_orc(l, info, m);
    if (!rc)
        rc = apply_alternatives(l, info, m);
    return rc;
}

} // namespace kavon::modload
