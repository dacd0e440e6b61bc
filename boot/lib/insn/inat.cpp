// Lookups over the opcode attribute tables. The pointer arrays live in zeroed memory and are filled
// by decoder_tables_init() (generated with the tables): the boot path runs before relocations, so
// no initialised pointer may sit in the image's data.
#include <kavon/insn/inat.h>

// Turns opcode bytes into attribute words by indexing tables of tables. The first index picks the
// escape, group or VEX map, the second the selecting prefix, with column 0 standing for none.
// Lookups start in column 0 and move to the prefix's column only when the entry found there allows
// it. A null table pointer means that there are no entries for that combination.
const insn_attr_t *escape_attr_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1];
const insn_attr_t *vex_attr_tables[INAT_VEXM_MAX + 1][INAT_VEXP_MAX + 1];
const insn_attr_t *group_attr_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1];

static bool last_prefix_in_range(int lpfx_id)
{
    return lpfx_id >= 0 && lpfx_id <= static_cast<int>(INAT_LSTPFX_MAX);
}

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode) { return opcode_attr_table[opcode]; }

int inat_get_last_prefix_id(insn_byte_t last_pfx)
{
    insn_attr_t id = inat_prefix_id(opcode_attr_table[last_pfx]);
    // Prefixes that select no variant, such as a segment override, count as 0 and so use the
    // no-prefix column.
    return id <= INAT_LSTPFX_MAX ? static_cast<int>(id) : 0;
}

insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr)
{
    insn_attr_t id = inat_escape_id(esc_attr);
    if (!last_prefix_in_range(lpfx_id))
        return 0;
    const insn_attr_t *table = escape_attr_tables[id][0];
    if (!table)
        return 0;
    insn_attr_t attr = table[opcode];
    if (inat_has_variant(attr) && lpfx_id) {
        table = escape_attr_tables[id][lpfx_id];
        if (!table)
            return 0;
        attr = table[opcode];
    }
    return attr;
}

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr)
{
    insn_attr_t id = inat_group_id(grp_attr);
    // The group number is removed here, so the result carries the opcode's own flags merged with
    // those of the ModRM reg entry.
    insn_attr_t base = grp_attr & ~INAT_GRP_MASK;
    if (!last_prefix_in_range(lpfx_id))
        return base;
    int reg = (modrm >> 3) & 7;
    const insn_attr_t *table = group_attr_tables[id][0];
    if (!table)
        return base;
    insn_attr_t entry = table[reg];
    if (inat_has_variant(entry) && lpfx_id) {
        table = group_attr_tables[id][lpfx_id];
        if (!table)
            return base;
        entry = table[reg];
    }
    return base | entry;
}

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p)
{
    if (vex_m > INAT_VEXM_MAX || vex_p > INAT_VEXP_MAX)
        return 0;
    const insn_attr_t *table = vex_attr_tables[vex_m][0];
    if (!table)
        return 0;
    insn_attr_t attr = table[opcode];
    // A group entry is kept despite the prefix: insn_get_modrm picks the group's variant later,
    // from the same pp bits.
    if (!inat_group_id(attr) && vex_p) {
        table = vex_attr_tables[vex_m][vex_p];
        if (!table)
            return 0;
        attr = table[opcode];
    }
    return attr;
}
