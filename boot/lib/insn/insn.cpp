// The decoding steps. Every read is preceded by a check that the field ends at or before end_kaddr,
// so a short buffer yields -61 and never a read beyond it.
#include <kavon/error_numbers.h>
#include <kavon/insn/insn.h>

namespace {

constexpr int no_data = -kavon::err::nodata;
constexpr int invalid = -kavon::err::inval;

// The hypervisors' "emulate the next instruction" markers: UD2 followed by a signature.
constexpr insn_byte_t xen_emulate_prefix[5] = {0x0F, 0x0B, 'x', 'e', 'n'};
constexpr insn_byte_t kvm_emulate_prefix[5] = {0x0F, 0x0B, 'k', 'v', 'm'};

// Comparing the remaining distance avoids forming a pointer beyond the buffer, which next_byte + n
// could be.
bool available(const insn *insn, long n) { return insn->end_kaddr - insn->next_byte >= n; }

// Does no check of its own: the caller must have established with available() that byte n exists.
insn_byte_t peek(const insn *insn, int n) { return insn->next_byte[n]; }

// Little-endian field of 1, 2 or 4 bytes at next_byte; 1- and 2-byte fields are sign-extended.
insn_value_t read_field(const insn *insn, int size)
{
    const insn_byte_t *p = insn->next_byte;
    switch (size) {
    case 1: return static_cast<s8>(p[0]);
    // The u16 step keeps just the two bytes, and the s16 step then spreads the sign: F0 FF reads
    // as -16.
    case 2: return static_cast<s16>(static_cast<u16>(p[0] | p[1] << 8));
    default:
        // Each byte is widened to u32 first, since a byte of 0x80 or more shifted by 24 does not
        // fit a signed int.
        return static_cast<insn_value_t>(static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 |
                                         static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[3]) << 24);
    }
}

// Advances next_byte only on success and leaves the field's got flag to the caller, which sets it
// once its whole step is complete.
int take_field(insn *insn, insn_field *field, int size)
{
    if (!available(insn, size))
        return no_data;
    field->value = read_field(insn, size);
    field->nbytes = static_cast<u8>(size);
    insn->next_byte += size;
    return 0;
}

bool matches(const insn *insn, const insn_byte_t (&pattern)[5])
{
    if (!available(insn, 5))
        return false;
    for (int i = 0; i < 5; i++)
        if (peek(insn, i) != pattern[i])
            return false;
    return true;
}

bool has_vex(const insn *insn) { return insn->vex_prefix.nbytes != 0; }
bool has_rex2(const insn *insn) { return insn->rex_prefix.nbytes == 2; }

insn_attr_t vex_kind(const insn *insn)
{
    return inat_prefix_id(inat_get_opcode_attribute(insn->vex_prefix.bytes[0]));
}

// The two pp bits stand in for a 66, F3 or F2 prefix. They are the lowest bits of the second byte
// in the two-byte form and of the third byte in the longer ones.
int vex_pp(const insn *insn)
{
    if (vex_kind(insn) == INAT_PFX_VEX2)
        return insn->vex_prefix.bytes[1] & 3;
    return insn->vex_prefix.bytes[2] & 3;
}

int vex_map(const insn *insn)
{
    // The two-byte form has no map field and implies map 1, the 0F map. The three-byte form has
    // five map bits, EVEX three.
    switch (vex_kind(insn)) {
    case INAT_PFX_VEX2: return 1;
    case INAT_PFX_VEX3: return insn->vex_prefix.bytes[1] & 0x1F;
    default: return insn->vex_prefix.bytes[1] & 0x07;
    }
}

bool vex_w(const insn *insn) { return vex_kind(insn) != INAT_PFX_VEX2 && (insn->vex_prefix.bytes[2] & 0x80); }

int last_prefix_id(const insn *insn)
{
    // With VEX the pp bits alone select the variant, whatever legacy prefixes came before.
    // Otherwise the choice rests on bytes[3], where get_legacy_prefixes leaves the deciding
    // prefix.
    if (has_vex(insn))
        return vex_pp(insn);
    insn_byte_t last = insn->prefixes.bytes[3];
    return last ? inat_get_last_prefix_id(last) : 0;
}

int get_legacy_prefixes(insn *insn)
{
    insn_field *prefixes = &insn->prefixes;
    int recorded = 0;
    insn_byte_t last = 0, last_rep = 0;
    bool operand_size = false;
    if (!available(insn, 1))
        return no_data;
    insn_byte_t b = peek(insn, 0);
    insn_attr_t attr = inat_get_opcode_attribute(b);
    while (inat_is_legacy_prefix(attr)) {
        bool seen = false;
        for (int i = 0; i < recorded; i++)
            seen |= prefixes->bytes[i] == b;
        // A repeated prefix still counts towards nbytes and is stepped over, but it must not
        // toggle a size again: 66 66 leaves opnd_bytes at 2, where a second XOR would return it to
        // 4.
        if (!seen) {
            // A fifth distinct prefix is not a prefix any more: it is decoded as the opcode.
            if (recorded == 4)
                break;
            prefixes->bytes[recorded++] = b;
            // The XOR switches between the two sizes of the mode: 8 ^ 12 = 4 in 64-bit code, 4 ^ 6
            // = 2 otherwise.
            if (inat_prefix_id(attr) == INAT_PFX_ADDRSZ)
                insn->addr_bytes ^= insn->x86_64 ? 12 : 6;
            else if (inat_prefix_id(attr) == INAT_PFX_OPNDSZ)
                insn->opnd_bytes ^= 6;
        }
        prefixes->nbytes++;
        insn->next_byte++;
        last = b;
        if (inat_prefix_id(attr) == INAT_PFX_REPE || inat_prefix_id(attr) == INAT_PFX_REPNE)
            last_rep = b;
        operand_size |= inat_prefix_id(attr) == INAT_PFX_OPNDSZ;
        if (!available(insn, 1))
            return no_data;
        b = peek(insn, 0);
        attr = inat_get_opcode_attribute(b);
    }
    // The last prefix decides the table variant, so it always sits in bytes[3]. Only 0x66, 0xF3 and
    // 0xF2 select a variant, and the processor lets 0xF3/0xF2 win over 0x66 wherever they stand: the
    // one that selects is kept there, so that another prefix after it does not hide it (66 67 0F 38 00
    // is PSHUFB, F3 66 0F B8 is POPCNT).
    if (last_rep)
        last = last_rep;
    else if (operand_size)
        last = 0x66;
    // With four distinct prefixes recorded, the one in bytes[3] trades places with the deciding
    // one, so none is lost. With fewer, bytes[3] is empty and receives a copy: 66 67 ends up as
    // 66, 67, 0, 66.
    if (last && last != prefixes->bytes[3]) {
        if (prefixes->bytes[3]) {
            for (int i = 0; i < 4; i++)
                if (prefixes->bytes[i] == last)
                    prefixes->bytes[i] = prefixes->bytes[3];
        }
        prefixes->bytes[3] = last;
    }
    return 0;
}

// REX or REX2 (64-bit code only). Returns 1 when REX2 was taken: no VEX can follow it.
int get_rex_prefix(insn *insn)
{
    // Needs no check, because get_legacy_prefixes returns 0 only while a byte is left at
    // next_byte.
    insn_attr_t attr = inat_get_opcode_attribute(peek(insn, 0));
    insn_field *rex = &insn->rex_prefix;
    int taken = 0;
    if (inat_is_rex_prefix(attr)) {
        rex->value = peek(insn, 0);
        rex->nbytes = 1;
        insn->next_byte++;
        // REX.W outranks an operand-size prefix, so this overwrites the 2 that 66 may have set.
        if (rex->value & 0x08)
            insn->opnd_bytes = 8;
    } else if (inat_is_rex2_prefix(attr)) {
        if (!available(insn, 2))
            return no_data;
        rex->bytes[0] = peek(insn, 0);
        rex->bytes[1] = peek(insn, 1);
        rex->nbytes = 2;
        insn->next_byte += 2;
        if (rex->bytes[1] & 0x08)
            insn->opnd_bytes = 8;
        taken = 1;
    }
    // Set even when no REX was found: got means that the question is settled, while nbytes tells
    // whether a prefix is there.
    rex->got = 1;
    return taken;
}

int get_vex_prefix(insn *insn)
{
    // Must be checked again, as a REX prefix may have used up the last byte.
    if (!available(insn, 1))
        return no_data;
    insn_attr_t attr = inat_get_opcode_attribute(peek(insn, 0));
    if (!inat_is_vex_prefix(attr))
        return 0;
    if (!available(insn, 2))
        return no_data;
    insn_byte_t second = peek(insn, 1);
    // Outside 64-bit code C4, C5 and 62 are LES, LDS and BOUND unless their ModRM would be a
    // register form, which those instructions cannot take.
    if (!insn->x86_64 && (second & 0xC0) != 0xC0)
        return 0;
    insn_field *vex = &insn->vex_prefix;
    int size = inat_is_evex_prefix(attr) ? 4 : inat_is_vex3_prefix(attr) ? 3 : 2;
    if (!available(insn, size))
        return no_data;
    vex->bytes[0] = peek(insn, 0);
    vex->bytes[1] = second;
    if (size == 2) {
        // The two-byte form has R in the top bit, where the third byte of the longer form has W.
        // Clearing it gives bytes[2] that same layout with W = 0: C5 F8 stores 78.
        vex->bytes[2] = second & 0x7F;
    } else {
        vex->bytes[2] = peek(insn, 2);
        if (size == 4)
            vex->bytes[3] = peek(insn, 3);
        if (insn->x86_64 && (vex->bytes[2] & 0x80))
            insn->opnd_bytes = 8;
    }
    // nbytes is what has_vex tests, so it is set only after the whole prefix has been read.
    vex->nbytes = static_cast<u8>(size);
    insn->next_byte += size;
    return 0;
}

} // namespace

// Must run before any getter: clearing the structure resets every got flag. It is also the way to
// start over after a failed step, since next_byte may already have moved. A negative length
// becomes an empty buffer, for which decoding returns no_data.
void insn_init(insn *insn, const void *kaddr, int buf_len, int x86_64)
{
    *insn = {};
    if (buf_len > MAX_INSN_SIZE)
        buf_len = MAX_INSN_SIZE;
    if (buf_len < 0)
        buf_len = 0;
    insn->kaddr = static_cast<const insn_byte_t *>(kaddr);
    insn->end_kaddr = insn->kaddr + buf_len;
    insn->next_byte = insn->kaddr;
    insn->x86_64 = x86_64 ? 1 : 0;
    // The default operand size is 4 in 64-bit code too; prefixes and the opcode's attributes
    // change it later. The address size starts at the mode's full width.
    insn->opnd_bytes = 4;
    insn->addr_bytes = x86_64 ? 8 : 4;
}

int insn_get_prefixes(insn *insn)
{
    if (insn->prefixes.got)
        return 0;
    // The marker is stepped over so that the instruction behind it gets decoded, but kaddr stays
    // in front of it, so the final length includes these 5 bytes.
    if (matches(insn, xen_emulate_prefix) || matches(insn, kvm_emulate_prefix)) {
        insn->emulate_prefix_size = 5;
        insn->next_byte += 5;
    }
    int ret = get_legacy_prefixes(insn);
    if (ret)
        return ret;
    if (insn->x86_64) {
        ret = get_rex_prefix(insn);
        if (ret < 0)
            return ret;
        // A result of 1 means REX2, and the next byte is then the opcode even if it looks like a
        // VEX prefix.
        if (ret == 0)
            ret = get_vex_prefix(insn);
    } else {
        ret = get_vex_prefix(insn);
    }
    if (ret < 0)
        return ret;
    insn->vex_prefix.got = 1;
    insn->prefixes.got = 1;
    return 0;
}

int insn_get_opcode(insn *insn)
{
    if (insn->opcode.got)
        return 0;
    int ret = insn_get_prefixes(insn);
    if (ret)
        return ret;
    insn_field *opcode = &insn->opcode;
    if (!available(insn, 1))
        return no_data;
    insn_byte_t op = peek(insn, 0);
    opcode->bytes[0] = op;
    opcode->nbytes = 1;
    insn->next_byte++;

    if (has_vex(insn)) {
        int pp = vex_pp(insn);
        insn->attr =
            inat_get_avx_attribute(op, static_cast<insn_byte_t>(vex_map(insn)), static_cast<insn_byte_t>(pp));
        // pp = 1 is the VEX form of the 66 prefix; it narrows the operand only for opcodes marked
        // for it and only while W is clear.
        if ((insn->attr & INAT_OSZ16) && !vex_w(insn) && pp == 1)
            insn->opnd_bytes = 2;
        // An opcode that leads to a group is let through without the VEX flag, because only the
        // group entry can tell; insn_get_modrm makes that check once the reg bits are known.
        if ((inat_must_evex(insn->attr) && vex_kind(insn) != INAT_PFX_EVEX) ||
            (!inat_accept_vex(insn->attr) && !inat_group_id(insn->attr))) {
            insn->attr = 0;
            return invalid;
        }
    } else if (has_rex2(insn)) {
        // REX2 names its map in payload bit 7 (M0): the one-byte map or the 0x0F map, no escapes.
        if (insn->rex_prefix.bytes[1] & 0x80)
            insn->attr = inat_get_escape_attribute(op, last_prefix_id(insn), 1u << INAT_ESC_OFFS);
        else
            insn->attr = inat_get_opcode_attribute(op);
    } else {
        insn->attr = inat_get_opcode_attribute(op);
        // Each escape byte names the table for the byte after it. 0F 38 00 takes two rounds: 0F
        // leads to one table, 38 in that table leads to the next, and the entry for 00 ends the
        // loop.
        while (inat_escape_id(insn->attr)) {
            if (!available(insn, 1))
                return no_data;
            op = peek(insn, 0);
            opcode->bytes[opcode->nbytes++] = op;
            insn->next_byte++;
            insn->attr = inat_get_escape_attribute(op, last_prefix_id(insn), insn->attr);
        }
        // The opcode exists only in VEX form, and no such prefix was found.
        if (inat_must_vex(insn->attr)) {
            insn->attr = 0;
            return invalid;
        }
    }
    opcode->got = 1;
    return 0;
}

int insn_get_modrm(insn *insn)
{
    if (insn->modrm.got)
        return 0;
    int ret = insn_get_opcode(insn);
    if (ret)
        return ret;
    if (inat_has_modrm(insn->attr)) {
        ret = take_field(insn, &insn->modrm, 1);
        if (ret)
            return ret;
        // Undoes the sign extension of read_field: a ModRM of C0 arrives as -64 and becomes 0xC0
        // again.
        insn->modrm.value &= 0xFF;
        if (inat_group_id(insn->attr)) {
            insn->attr = inat_get_group_attribute(insn->modrm.bytes[0], last_prefix_id(insn), insn->attr);
            if (has_vex(insn) && !inat_accept_vex(insn->attr)) {
                insn->attr = 0;
                return invalid;
            }
        }
    }
    // Tested after the group lookup, because the group entry may be what brings the flag in.
    if (insn->x86_64 && inat_is_force64(insn->attr))
        insn->opnd_bytes = 8;
    insn->modrm.got = 1;
    return 0;
}

int insn_rip_relative(insn *insn)
{
    if (!insn->x86_64)
        return 0;
    if (insn_get_modrm(insn))
        return 0;
    // The mask drops the reg bits and keeps mod = 0 with rm = 5. A ModRM of 0D, with reg = 1,
    // gives 0D & C7 = 05 and matches. An instruction that fails to decode answers 0.
    return insn->modrm.nbytes && (insn->modrm.bytes[0] & 0xC7) == 0x05;
}

bool insn_has_rep_prefix(insn *insn)
{
    for (int i = 0; i < 4; i++) {
        insn_byte_t b = insn->prefixes.bytes[i];
        // Slots fill from the front, and a prefix copied into an otherwise empty bytes[3] also
        // stands in an earlier slot, so stopping at the first gap misses nothing. Prefixes must
        // have been decoded before the call.
        if (!b)
            break;
        if (b == 0xF2 || b == 0xF3)
            return true;
    }
    return false;
}

int insn_get_sib(insn *insn)
{
    if (insn->sib.got)
        return 0;
    int ret = insn_get_modrm(insn);
    if (ret)
        return ret;
    insn_byte_t modrm = insn->modrm.bytes[0];
    // rm = 4 announces a SIB byte only for memory operands, and 16-bit addressing has none.
    if (insn->modrm.nbytes && insn->addr_bytes != 2 && (modrm >> 6) != 3 && (modrm & 7) == 4) {
        ret = take_field(insn, &insn->sib, 1);
        if (ret)
            return ret;
        insn->sib.value &= 0xFF;
    }
    insn->sib.got = 1;
    return 0;
}

int insn_get_displacement(insn *insn)
{
    if (insn->displacement.got)
        return 0;
    int ret = insn_get_sib(insn);
    if (ret)
        return ret;
    if (insn->modrm.nbytes) {
        int mod = insn->modrm.bytes[0] >> 6;
        int rm = insn->modrm.bytes[0] & 7;
        int size = 0;
        // The size follows from mod, rm and the address size. In 16-bit addressing, mod 0 with rm
        // 6 is a bare two-byte address. Otherwise mod 0 has four bytes when rm is 5 or the SIB
        // base is 5: ModRM 04 with SIB 25 is followed by a 32-bit displacement.
        if (mod == 1)
            size = 1;
        else if (mod == 3)
            size = 0;
        else if (insn->addr_bytes == 2)
            size = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else if (mod == 2 || (mod == 0 && rm == 5) ||
                 (mod == 0 && insn->sib.nbytes && (insn->sib.bytes[0] & 7) == 5))
            size = 4;
        if (size) {
            ret = take_field(insn, &insn->displacement, size);
            if (ret)
                return ret;
        }
    }
    insn->displacement.got = 1;
    return 0;
}

namespace {

// An immediate of `size` bytes: 2 (sign-extended) or 4 in the first field; 8 goes four and four.
int take_sized(insn *insn, int size)
{
    switch (size) {
    case 2: return take_field(insn, &insn->immediate1, 2);
    case 4: return take_field(insn, &insn->immediate1, 4);
    // The low half goes to immediate1 and the high half to immediate2, each read as a separate
    // four-byte field.
    case 8: {
        int ret = take_field(insn, &insn->immediate1, 4);
        if (ret)
            return ret;
        ret = take_field(insn, &insn->immediate2, 4);
        insn->immediate2.got = 1;
        return ret;
    }
    default: return no_data;
    }
}

int take_immediate(insn *insn)
{
    // The operand is a bare memory address here, so its width follows the address size and not the
    // operand size: 8 bytes in 64-bit code, or 4 after an address-size prefix.
    if (inat_has_moffset(insn->attr))
        return take_sized(insn, insn->addr_bytes);
    switch (inat_immediate_size(insn->attr)) {
    case 0: return 0;
    case INAT_IMM_BYTE: return take_field(insn, &insn->immediate1, 1);
    case INAT_IMM_WORD: return take_field(insn, &insn->immediate1, 2);
    case INAT_IMM_DWORD: return take_field(insn, &insn->immediate1, 4);
    case INAT_IMM_QWORD: return take_sized(insn, 8);
    case INAT_IMM_PTR: {
        // The offset of a far pointer is 2 or 4 bytes wide, with the selector after it; an operand
        // size of 8 is refused.
        if (insn->opnd_bytes != 2 && insn->opnd_bytes != 4)
            return no_data;
        int ret = take_field(insn, &insn->immediate1, insn->opnd_bytes);
        if (ret)
            return ret;
        ret = take_field(insn, &insn->immediate2, 2);
        insn->immediate2.value &= 0xFFFF; // the selector is not a signed quantity
        insn->immediate2.got = 1;
        return ret;
    }
    // An 8-byte operand still has a 4-byte immediate here, whereas the default case reads all 8
    // bytes.
    case INAT_IMM_VWORD32: return take_sized(insn, insn->opnd_bytes == 2 ? 2 : 4);
    default: return take_sized(insn, insn->opnd_bytes);
    }
}

} // namespace

int insn_get_immediate(insn *insn)
{
    if (insn->immediate.got)
        return 0;
    int ret = insn_get_displacement(insn);
    if (ret)
        return ret;
    ret = take_immediate(insn);
    if (ret)
        return ret;
    // Some instructions carry a further byte after the first immediate, as ENTER does with its
    // 16-bit size and 8-bit nesting level.
    if (!inat_has_moffset(insn->attr) && inat_has_second_immediate(insn->attr)) {
        ret = take_field(insn, &insn->immediate2, 1);
        if (ret)
            return ret;
        insn->immediate2.got = 1;
    }
    insn->immediate.got = 1;
    return 0;
}

// Each getter first calls the one for the preceding field, from the immediate back through
// displacement, SIB, ModRM and opcode to the prefixes, so asking for the length decodes
// everything. A nonzero length marks the work as done, since a decoded instruction has at least
// its opcode byte.
int insn_get_length(insn *insn)
{
    if (insn->length)
        return 0;
    int ret = insn_get_immediate(insn);
    if (ret)
        return ret;
    insn->length = static_cast<u8>(insn->next_byte - insn->kaddr);
    return 0;
}

int insn_decode(insn *insn, const void *kaddr, int buf_len, insn_mode m)
{
    // Kernel mode is decoded as 64-bit code; a mode other than these two is taken as 32-bit.
    insn_init(insn, kaddr, buf_len, m == INSN_MODE_64 || m == INSN_MODE_KERN);
    int ret = insn_get_length(insn);
    if (ret)
        return ret;
    if (!insn->opcode.got || !insn->modrm.got || !insn->sib.got || !insn->displacement.got ||
        !insn->immediate.got)
        return invalid;
    return 0;
}
