/*
 * Rewrites a relocatable module object in memory, deriving extra symbols and tables from its
 * relocations and call-frame records. postprocess runs the steps: it names the padding before
 * functions, defines the init and exit aliases, lists thunk and call sites, and converts .eh_frame
 * to compact unwind rows. Only then does it drop .eh_frame and the debug sections, since the
 * conversion reads the former. Code positions travel as a section index and offset and leave as
 * relocations against section symbols, so the linker fills in the final distances. The first
 * failing step ends the run with its message and leaves the object partly changed.
 */
#include "postprocess.h"

#include "sha1.h"

#include <kavon/module/records.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <functional>
#include <map>
#include <tuple>

namespace kavon::modtools {
namespace mabi = kavon::module_abi;
namespace {

// Bytes of padding in front of a function. A patchable-entry record points at the start of the
// padding, so the function itself lies 16 bytes further on.
constexpr uint32_t kPfxBytes = 16;

// A position inside the object, before any address is assigned. Ordering by section first and
// offset second lets the tables below be sorted and equal places be found.
struct Place {
    uint16_t section;
    uint64_t offset;
    bool operator<(const Place &o) const { return std::tie(section, offset) < std::tie(o.section, o.offset); }
    bool operator==(const Place &o) const { return section == o.section && offset == o.offset; }
};

// Returns false in every case, so a caller can report and leave in one statement; a null error
// just drops the text.
bool fail(std::string *error, const std::string &why)
{
    if (error)
        *error = why;
    return false;
}

// Where a relocation points: the defining section and offset of its symbol plus the addend.
bool target_of(const ElfObject &obj, const Rela &r, int64_t bias, Place *out)
{
    const Symbol &s = obj.symbols[r.sym];
    // Undefined symbols have no section, and indexes from SHN_LORESERVE up are markers such as
    // absolute or common, not sections that could be looked up.
    if (s.shndx == SHN_UNDEF || s.shndx >= SHN_LORESERVE)
        return false;
    *out = {s.shndx, uint64_t(int64_t(s.value) + r.addend + bias)};
    return true;
}

// The function symbol starting at a place, or -1.
int function_at(const ElfObject &obj, Place p)
{
    // A linear scan in which the first match wins, so of several function symbols at one address
    // the earliest in the table supplies the name.
    for (size_t i = 1; i < obj.symbols.size(); i++) {
        const auto &s = obj.symbols[i];
        if (s.type() == STT_FUNC && s.shndx == p.section && s.value == p.offset)
            return int(i);
    }
    return -1;
}

// Gives each recorded padding area a symbol of its own. With padding at 0x30 and function foo at
// 0x40, it adds __pfx_foo with value 0x30 and size 16. An object without the entries section
// passes unchanged.
bool add_prefix_symbols(ElfObject &obj, size_t *count, std::string *error)
{
    int pfe = obj.find_section("__patchable_function_entries");
    if (pfe < 0)
        return true;
    for (const auto &r : obj.relocations(obj.rela_for(pfe))) {
        Place pad;
        if (r.type != R_X86_64_64 || !target_of(obj, r, 0, &pad))
            return fail(error, "__patchable_function_entries holds an entry that is not an address");
        int fn = function_at(obj, {pad.section, pad.offset + kPfxBytes});
        if (fn < 0)
            return fail(error, "padding at " + obj.sections[pad.section].name + "+" +
                                   std::to_string(pad.offset) + " precedes no function");
        const auto &code = obj.sections[pad.section].data;
        if (pad.offset + kPfxBytes > code.size())
            return fail(error, "function padding outside its section");
        // Starts from a copy, so the new symbol keeps the function's section, type and binding and
        // the function's own entry stays as it was.
        Symbol pfx = obj.symbols[fn];
        pfx.name = "__pfx_" + pfx.name;
        pfx.value = pad.offset;
        pfx.size = kPfxBytes;
        // A name that is already present is neither added nor counted.
        if (obj.find_symbol(pfx.name) >= 0)
            continue;
        obj.add_symbol(pfx);
        (*count)++;
    }
    return true;
}

// init_module / cleanup_module: defines the symbol (which __this_module refers to) at the routine
// that the 8-byte record in `record_section` points at.
bool add_routine_alias(ElfObject &obj, const std::string &record_section, const std::string &alias,
                       std::string *error)
{
    int sec = obj.find_section(record_section);
    if (sec < 0)
        return fail(error, "no " + record_section + " section: the module lacks its routine");
    auto relas = obj.relocations(obj.rela_for(sec));
    // The address itself is in the relocation, not in the 8 data bytes, so exactly one absolute
    // 64-bit relocation is required.
    if (obj.sections[sec].data.size() != 8 || relas.size() != 1 || relas[0].type != R_X86_64_64)
        return fail(error, record_section + " must hold exactly one routine address");
    Place p;
    if (!target_of(obj, relas[0], 0, &p))
        return fail(error, record_section + " points at an undefined routine");
    // The target must be the exact start of a function symbol; an address in the middle of one is
    // refused.
    int fn = function_at(obj, p);
    if (fn < 0)
        return fail(error, record_section + " points at no function");
    Symbol s = obj.symbols[fn];
    s.name = alias;
    // Made global with default visibility even if the routine is static, since the reference comes
    // from another object.
    s.info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    s.other = STV_DEFAULT;
    int existing = obj.find_symbol(alias);
    if (existing >= 0) {
        if (obj.symbols[existing].shndx != SHN_UNDEF)
            return fail(error, alias + " is defined by the module itself");
        // The undefined entry is overwritten in place, so relocations that use its index now
        // resolve to the routine. Adding a second symbol would leave them undefined.
        obj.symbols[existing] = s;
    } else {
        obj.add_symbol(s);
    }
    return true;
}

// The lists found by collect_sites. A static call is held in calls and in static_calls; the thunk
// lists do not overlap with calls.
struct Sites {
    std::vector<Place> retpoline, returns, calls;
    std::vector<std::pair<Place, uint32_t>> static_calls; // site, trampoline symbol
};

// Finds sites through relocations instead of decoding instructions: the relocated 32-bit
// displacement follows the opcode directly, so the byte before it tells a call (e8) from a jump
// (e9). The target symbol's name then picks the list.
bool collect_sites(const ElfObject &obj, Sites *sites)
{
    for (size_t t = 1; t < obj.sections.size(); t++) {
        const auto &sec = obj.sections[t];
        if (!(sec.flags & SHF_EXECINSTR) || sec.name == ".altinstr_replacement")
            continue;
        for (const auto &r : obj.relocations(obj.rela_for(int(t)))) {
            if (r.type != R_X86_64_PLT32 && r.type != R_X86_64_PC32)
                continue;
            // The opcode lies one byte before the relocation, so offset 0 has none, and an offset
            // past the data would read outside it.
            if (r.offset < 1 || r.offset > sec.data.size())
                continue;
            uint8_t op = sec.data[r.offset - 1];
            bool is_call = op == 0xe8;
            bool is_jump = op == 0xe9;
            uint64_t site = r.offset - 1;
            // Conditional jumps are 0f 80 to 0f 8f. With 0f 84 at 0x10 the relocation is at 0x12,
            // and the site must be 0x10, where the instruction begins.
            if (!is_call && !is_jump && r.offset >= 2 && sec.data[r.offset - 2] == 0x0f &&
                (op & 0xf0) == 0x80) {
                is_jump = true; // conditional jump, two opcode bytes
                site = r.offset - 2;
            }
            if (!(is_call || is_jump))
                continue;
            const std::string &name = obj.symbols[r.sym].name;
            Place p{uint16_t(t), site};
            if (name.rfind("__x86_indirect_thunk_", 0) == 0)
                sites->retpoline.push_back(p);
            else if (name == "__x86_return_thunk")
                sites->returns.push_back(p);
            else if (is_call && name != "__fentry__") {
                sites->calls.push_back(p);
                if (name.rfind("__SCT__", 0) == 0)
                    sites->static_calls.push_back({p, r.sym});
            }
        }
    }
    return true;
}

// A section of s32 self-relative addresses, one PC32 relocation per entry.
void add_site_section(ElfObject &obj, const std::string &name, std::vector<Place> places)
{
    // Without sites no section is added, not even an empty one.
    if (places.empty())
        return;
    std::sort(places.begin(), places.end());
    Section s;
    s.name = name;
    s.type = SHT_PROGBITS;
    s.flags = SHF_ALLOC;
    s.addralign = 4;
    // The data stays zero because a RELA relocation carries its value in the addend.
    s.data.assign(places.size() * 4, 0);
    std::vector<Rela> relas;
    // Entry i sits at byte i*4. PC32 computes symbol plus addend minus the entry's own place,
    // which is the distance from the entry to the site.
    for (size_t i = 0; i < places.size(); i++)
        relas.push_back({i * 4, obj.section_symbol(places[i].section), R_X86_64_PC32,
                         int64_t(places[i].offset)});
    obj.add_section(std::move(s), relas);
}

// ---- Call-frame information (.eh_frame) to unwind entries.

class Cursor {
public:
    // A bounded little-endian reader over d. It keeps a reference, so the vector must outlive the
    // cursor and not be resized meanwhile. A failure is sticky: callers can read a run of fields
    // and test ok() once at the end.
    Cursor(const std::vector<uint8_t> &d, uint64_t at, uint64_t end) : d_(d), at_(at), end_(end) {}
    bool ok() const { return ok_; }
    uint64_t at() const { return at_; }
    bool done() const { return at_ >= end_; }
    uint64_t u(int bytes)
    {
        // A read that does not fit moves to the end and returns 0, so loops on done() stop instead
        // of turning on the same byte.
        if (end_ - at_ < uint64_t(bytes) || at_ > end_) {
            ok_ = false;
            at_ = end_;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; i++)
            v |= uint64_t(d_[at_ + i]) << (8 * i);
        at_ += bytes;
        return v;
    }
    // Takes seven bits per byte, lowest group first, until a byte without the top bit: 90 01 gives
    // 0x10 + (1 << 7) = 144. Ten bytes that all have the top bit set count as a failure.
    uint64_t uleb()
    {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            uint64_t b = u(1);
            v |= (b & 0x7f) << shift;
            if (!(b & 0x80))
                return v;
        }
        ok_ = false;
        return v;
    }
    int64_t sleb()
    {
        int64_t v = 0;
        int shift = 0;
        uint64_t b;
        do {
            b = u(1);
            v |= int64_t(b & 0x7f) << shift;
            shift += 7;
        } while ((b & 0x80) && shift < 64 && ok_);
        // Bit 0x40 of the last byte is the sign. The single byte 78 gives 120 with shift 7, and
        // setting all bits from 7 up makes it -8.
        if (shift < 64 && (b & 0x40))
            v |= -(int64_t(1) << shift);
        return v;
    }
    // The terminating NUL is consumed but not returned; reaching the end without one is a failure.
    std::string cstr()
    {
        std::string s;
        while (ok_ && at_ < end_) {
            char c = char(u(1));
            if (!c)
                return s;
            s.push_back(c);
        }
        ok_ = false;
        return s;
    }
    // Going past the end marks the cursor as failed.
    void skip(uint64_t n)
    {
        if (end_ - at_ < n)
            ok_ = false;
        at_ = std::min(at_ + n, end_);
    }

private:
    const std::vector<uint8_t> &d_;
    uint64_t at_, end_;
    bool ok_ = true;
};

// The parts of a common record that its FDEs need. The alignments are factors for the code
// advances and the saved-register offsets; the insns bounds are offsets in .eh_frame, because the
// initial instructions are run again for each FDE.
struct Cie {
    uint64_t code_align = 1;
    int64_t data_align = -8;
    uint8_t fde_encoding = 0;
    uint64_t insns_begin = 0, insns_end = 0;
};

// DWARF's register numbers on x86-64, which differ from the hardware encoding.
constexpr int kDwarfRbp = 6, kDwarfRsp = 7;

// The unwind state at one code position. The defaults describe function entry, where only the
// return address has been pushed and the caller's stack pointer (the CFA) is rsp + 8. bp_offset is
// relative to the CFA and counts only while bp_saved is set.
struct Row {
    int cfa_reg = kDwarfRsp;
    int64_t cfa_offset = 8;
    bool bp_saved = false;
    int64_t bp_offset = 0;
    bool cfa_known = true;
};

// An entry that holds from its place up to the next row.
struct OrcRow {
    Place at;
    orc_entry entry;
};

// Translates a state into the 6-byte form. With the CFA at rbp + 16 and rbp saved at CFA - 16, the
// result is sp_offset 16 on the BP base and bp_offset -16 on PREV_SP. A CFA that is unknown or
// based on another register becomes an undefined entry.
orc_entry entry_for(const Row &row)
{
    orc_entry e{};
    if (!row.cfa_known || (row.cfa_reg != kDwarfRsp && row.cfa_reg != kDwarfRbp)) {
        e.regs = mabi::orc_regs(mabi::ORC_REG_UNDEFINED, mabi::ORC_REG_UNDEFINED);
        e.type_signal = mabi::orc_type_signal(mabi::ORC_TYPE_UNDEFINED, false);
        return e;
    }
    e.sp_offset = int16_t(row.cfa_offset);
    e.bp_offset = row.bp_saved ? int16_t(row.bp_offset) : 0;
    e.regs = mabi::orc_regs(row.cfa_reg == kDwarfRsp ? mabi::ORC_REG_SP : mabi::ORC_REG_BP,
                            row.bp_saved ? mabi::ORC_REG_PREV_SP : mabi::ORC_REG_UNDEFINED);
    e.type_signal = mabi::orc_type_signal(mabi::ORC_TYPE_CALL, false);
    return e;
}

// Runs a call-frame program over row. An advance first emits the state that holds at *loc and then
// moves on, so the state after the last advance is left for the caller to emit. Only the CFA and
// rbp are tracked, but operands for other registers must still be read to stay in step with the
// stream.
bool run_cfa(const std::vector<uint8_t> &d, uint64_t begin, uint64_t end, const Cie &cie,
             Row *row, std::vector<Row> *stack, const Row &initial, uint64_t *loc,
             const std::function<void(uint64_t, const Row &)> &emit, std::string *error)
{
    Cursor c(d, begin, end);
    while (!c.done() && c.ok()) {
        uint8_t op = uint8_t(c.u(1));
        // The top two bits select the three short forms, which hold their operand in the low six;
        // with both clear, the whole byte is the opcode.
        uint8_t hi = op & 0xc0, lo = op & 0x3f;
        auto advance = [&](uint64_t delta) {
            emit(*loc, *row);
            *loc += delta * cie.code_align;
        };
        if (hi == 0x40) {
            advance(lo);
        } else if (hi == 0x80) {
            // Offsets are stored divided by data_align: an operand of 2 with a factor of -8 means
            // CFA - 16.
            int64_t off = int64_t(c.uleb()) * cie.data_align;
            if (lo == kDwarfRbp) {
                row->bp_saved = true;
                row->bp_offset = off;
            }
        } else if (hi == 0xc0) {
            if (lo == kDwarfRbp)
                row->bp_saved = initial.bp_saved;
        } else {
            switch (op) {
            case 0x00: break;                          // nop
            case 0x02: advance(c.u(1)); break;         // advance_loc1
            case 0x03: advance(c.u(2)); break;         // advance_loc2
            case 0x04: advance(c.u(4)); break;         // advance_loc4
            case 0x05: {                               // offset_extended
                uint64_t reg = c.uleb();
                int64_t off = int64_t(c.uleb()) * cie.data_align;
                if (reg == kDwarfRbp) { row->bp_saved = true; row->bp_offset = off; }
                break;
            }
            case 0x06: case 0x07: case 0x08: {         // restore_extended, undefined, same_value
                uint64_t reg = c.uleb();
                // Undefined and same_value both leave no saved slot for rbp, while restore returns
                // to what the CIE's instructions set.
                if (reg == kDwarfRbp) row->bp_saved = op == 0x06 ? initial.bp_saved : false;
                break;
            }
            case 0x09: c.uleb(); c.uleb(); break;      // register
            // Saves the whole row, CFA included, so code after an early return can take up the
            // frame state again.
            case 0x0a: stack->push_back(*row); break;  // remember_state
            case 0x0b:                                 // restore_state
                if (stack->empty())
                    return fail(error, "call-frame restore without remember");
                *row = stack->back();
                stack->pop_back();
                break;
            case 0x0c:                                 // def_cfa
                row->cfa_reg = int(c.uleb());
                row->cfa_offset = int64_t(c.uleb());
                row->cfa_known = true;
                break;
            case 0x0d: row->cfa_reg = int(c.uleb()); row->cfa_known = true; break;
            // Changes the offset and keeps the register, as after a push.
            case 0x0e: row->cfa_offset = int64_t(c.uleb()); break;
            // Expressions are skipped, not evaluated; rows are undefined until an instruction
            // names a CFA register again.
            case 0x0f: c.skip(c.uleb()); row->cfa_known = false; break; // def_cfa_expression
            case 0x10: case 0x16: {                    // expression, val_expression
                uint64_t reg = c.uleb();
                c.skip(c.uleb());
                if (reg == kDwarfRbp) row->bp_saved = false;
                break;
            }
            case 0x11: {                               // offset_extended_sf
                uint64_t reg = c.uleb();
                int64_t off = c.sleb() * cie.data_align;
                if (reg == kDwarfRbp) { row->bp_saved = true; row->bp_offset = off; }
                break;
            }
            case 0x12:                                 // def_cfa_sf
                row->cfa_reg = int(c.uleb());
                row->cfa_offset = c.sleb() * cie.data_align;
                row->cfa_known = true;
                break;
            case 0x13: row->cfa_offset = c.sleb() * cie.data_align; break;
            case 0x2e: c.uleb(); break;                // GNU_args_size
            default:
                return fail(error, "unsupported call-frame instruction 0x" + std::to_string(op));
            }
        }
    }
    // A short read inside any operand shows up here, because the cursor keeps its failure.
    if (!c.ok())
        return fail(error, "truncated call-frame instructions");
    return true;
}

// Walks .eh_frame record by record, runs each FDE's instructions into rows, then sorts and merges
// them into three sections. The address and entry tables are parallel: row i of one belongs to row
// i of the other.
bool build_orc(ElfObject &obj, size_t *count, std::string *error)
{
    int eh = obj.find_section(".eh_frame");
    if (eh < 0)
        return fail(error, "no .eh_frame: the module was compiled without call-frame information");
    const auto &d = obj.sections[eh].data;
    // Keyed by position in .eh_frame, so an FDE can look up the relocation on its start-address
    // field.
    std::map<uint64_t, Rela> relocs;
    for (const auto &r : obj.relocations(obj.rela_for(eh)))
        relocs[r.offset] = r;

    std::map<uint64_t, Cie> cies;
    std::vector<OrcRow> rows;
    uint64_t at = 0;
    while (at + 4 <= d.size()) {
        Cursor c(d, at, d.size());
        uint64_t len = c.u(4);
        // A zero length is the end marker of .eh_frame.
        if (len == 0)
            break;
        if (len == 0xffffffff)
            return fail(error, "64-bit call-frame records are not supported");
        // The length does not count its own 4 bytes: a record at 0 with length 0x14 has its body
        // at 4 and ends at 0x18.
        uint64_t body = c.at();
        uint64_t end = body + len;
        if (end > d.size())
            return fail(error, "call-frame record runs past .eh_frame");
        Cursor b(d, body, end);
        uint32_t id = uint32_t(b.u(4));
        if (id == 0) {
            Cie cie;
            uint8_t version = uint8_t(b.u(1));
            std::string aug = b.cstr();
            cie.code_align = b.uleb();
            cie.data_align = b.sleb();
            // The return-address register is one byte in version 1 and a ULEB128 number after
            // that. Its value is not needed, only its size.
            if (version == 1)
                b.u(1);
            else
                b.uleb();
            // The z form states the length of its data, so letters after the first one other than
            // R can stay unread: skip goes to the stated end.
            if (!aug.empty() && aug[0] == 'z') {
                uint64_t aug_len = b.uleb();
                uint64_t aug_end = b.at() + aug_len;
                for (size_t k = 1; k < aug.size(); k++) {
                    if (aug[k] == 'R')
                        cie.fde_encoding = uint8_t(b.u(1));
                    else
                        break;
                }
                b.skip(aug_end - b.at());
            }
            cie.insns_begin = b.at();
            cie.insns_end = end;
            if (!b.ok())
                return fail(error, "malformed call-frame CIE");
            cies[at] = cie;
        } else {
            // The id is the distance back from its own field. An FDE at 0x18 has the field at
            // 0x1c, so id 0x1c leads to the CIE at 0. The CIE must come earlier in the section to
            // be found.
            uint64_t cie_at = body - id;
            auto it = cies.find(cie_at);
            if (it == cies.end())
                return fail(error, "call-frame FDE without its CIE");
            const Cie &cie = it->second;
            // Both the start address and the range are read as 4 bytes below, so no other size is
            // accepted.
            if ((cie.fde_encoding & 0x0f) != 0x0b) // sdata4
                return fail(error, "unexpected FDE address encoding");
            uint64_t pc_field = b.at();
            // Read only to step over it: in a relocatable object the start address comes from the
            // relocation.
            b.u(4);
            uint64_t range = b.u(4);
            // fde_encoding is set only for a CIE with z augmentation, so an FDE that passed the
            // test above has a length here to skip by.
            b.skip(b.uleb());
            auto rel = relocs.find(pc_field);
            if (rel == relocs.end() || rel->second.type != R_X86_64_PC32)
                return fail(error, "FDE without a code relocation");
            Place start;
            if (!target_of(obj, rel->second, 0, &start))
                return fail(error, "FDE for undefined code");
            Row initial, row;
            std::vector<Row> stack;
            uint64_t loc = start.offset;
            std::vector<OrcRow> fn_rows;
            // Keeps the rows of one function short. A second state at the same offset replaces the
            // first, and a state equal to the previous row adds nothing.
            auto emit = [&](uint64_t where, const Row &r) {
                orc_entry e = entry_for(r);
                if (!fn_rows.empty() && fn_rows.back().at.offset == where)
                    fn_rows.back().entry = e;
                else if (fn_rows.empty() || std::memcmp(&fn_rows.back().entry, &e, sizeof e) != 0)
                    fn_rows.push_back({{start.section, where}, e});
            };
            // The CIE's instructions run first with an emitter that drops its rows; they only set
            // the state at function entry.
            if (!run_cfa(d, cie.insns_begin, cie.insns_end, cie, &row, &stack, row, &loc,
                         [](uint64_t, const Row &) {}, error))
                return false;
            // Restore instructions in the FDE go back to this state, so it is taken before they
            // run.
            initial = row;
            loc = start.offset;
            if (!run_cfa(d, b.at(), end, cie, &row, &stack, initial, &loc, emit, error))
                return false;
            // run_cfa emits on an advance only, so the last state has to be added here.
            emit(loc, row);
            // The end of the function: nothing is known about the bytes after it.
            Row undefined;
            undefined.cfa_known = false;
            // For a start of 0x40 and a range of 0x25 this places an undefined row at 0x65.
            emit(start.offset + range, undefined);
            rows.insert(rows.end(), fn_rows.begin(), fn_rows.end());
        }
        at = end;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const OrcRow &a, const OrcRow &b) { return a.at < b.at; });
    // Two functions back to back: the terminator of the first yields to the second's first row.
    std::vector<OrcRow> merged;
    for (const auto &r : rows) {
        if (!merged.empty() && merged.back().at == r.at)
            merged.back() = r;
        else
            merged.push_back(r);
    }
    // With no rows, no unwind sections are added.
    if (merged.empty())
        return true;

    Section ip;
    ip.name = ".orc_unwind_ip";
    ip.type = SHT_PROGBITS;
    ip.flags = SHF_ALLOC;
    ip.addralign = 4;
    ip.data.assign(merged.size() * 4, 0);
    std::vector<Rela> relas;
    for (size_t i = 0; i < merged.size(); i++)
        relas.push_back({i * 4, obj.section_symbol(merged[i].at.section), R_X86_64_PC32,
                         int64_t(merged[i].at.offset)});
    Section un;
    un.name = ".orc_unwind";
    un.type = SHT_PROGBITS;
    un.flags = SHF_ALLOC;
    un.addralign = 2;
    // Copies the entries as raw bytes. Three rows give 18 bytes here and 12 in .orc_unwind_ip.
    for (const auto &r : merged) {
        const auto *p = reinterpret_cast<const uint8_t *>(&r.entry);
        un.data.insert(un.data.end(), p, p + sizeof(orc_entry));
    }
    Section hdr;
    hdr.name = ".orc_header";
    hdr.type = SHT_PROGBITS;
    hdr.flags = SHF_ALLOC;
    hdr.addralign = 4;
    auto hash = orc_header_hash();
    hdr.data.assign(hash.begin(), hash.end());
    // Sections are added after the last use of d, which refers into obj.sections.
    obj.add_section(std::move(ip), relas);
    obj.add_section(std::move(un));
    obj.add_section(std::move(hdr));
    *count = merged.size();
    return true;
}

} // namespace

// Hashes a description of the entry layout, so a different layout shows as a different header. The
// assertion notices a change of size only; moving fields or renumbering values needs the text
// edited by hand. The final NUL is left out of the hash.
std::array<uint8_t, 20> orc_header_hash()
{
    static const char text[] =
        "orc_entry[6]{sp_offset@0:s16,bp_offset@2:s16,sp_reg@4:4,bp_reg@4.4:4,type@5:3,signal@5.3:1};"
        "reg{undefined=0,sp=1,bp=2,prev_sp=3};type{undefined=0,end_of_stack=1,call=2}";
    static_assert(sizeof(orc_entry) == 6, "the text above describes a 6-byte entry");
    return sha1({reinterpret_cast<const uint8_t *>(text), sizeof(text) - 1});
}

// The order matters at the end: build_orc needs .eh_frame, which the last step removes. A null
// counts is allowed and is replaced by a local.
bool postprocess(ElfObject &obj, PostprocessCounts *counts, std::string *error)
{
    PostprocessCounts local;
    if (!counts)
        counts = &local;
    if (obj.symtab_index() < 0)
        return fail(error, "the object has no symbol table");
    if (!add_prefix_symbols(obj, &counts->prefixes, error))
        return false;
    if (!add_routine_alias(obj, ".init.data", "init_module", error) ||
        !add_routine_alias(obj, ".exit.data", "cleanup_module", error))
        return false;
    Sites sites;
    collect_sites(obj, &sites);
    counts->retpoline_sites = sites.retpoline.size();
    counts->return_sites = sites.returns.size();
    counts->call_sites = sites.calls.size();
    counts->static_call_sites = sites.static_calls.size();
    add_site_section(obj, ".retpoline_sites", sites.retpoline);
    add_site_section(obj, ".return_sites", sites.returns);
    add_site_section(obj, ".call_sites", sites.calls);
    if (!sites.static_calls.empty()) {
        // Sorts by place first, the symbol index deciding between equal places.
        std::sort(sites.static_calls.begin(), sites.static_calls.end());
        Section s;
        s.name = ".static_call_sites";
        s.type = SHT_PROGBITS;
        s.flags = SHF_ALLOC;
        s.addralign = 4;
        // Each record is two 32-bit distances: the site at i*8 and the trampoline at i*8 + 4. The
        // fixed 8 and 4 must agree with static_call_site.
        s.data.assign(sites.static_calls.size() * sizeof(static_call_site), 0);
        std::vector<Rela> relas;
        for (size_t i = 0; i < sites.static_calls.size(); i++) {
            const auto &[place, tramp] = sites.static_calls[i];
            relas.push_back({i * 8, obj.section_symbol(place.section), R_X86_64_PC32, int64_t(place.offset)});
            // The trampoline is reached through its own symbol, which may be undefined here, so no
            // section offset is used.
            relas.push_back({i * 8 + 4, tramp, R_X86_64_PC32, 0});
        }
        obj.add_section(std::move(s), relas);
    }
    if (!build_orc(obj, &counts->orc_entries, error))
        return false;
    return obj.remove_sections(
        [](const Section &s) {
            return s.name == ".eh_frame" || s.name.rfind(".debug_", 0) == 0;
        },
        error);
}

} // namespace kavon::modtools
